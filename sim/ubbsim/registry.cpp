/*
 * Holds the table from model name to factory that UBBSIM_MODEL fills and makeModel looks up when a
 * device is built.
 */
#include "registry.hpp"

#include <map>
#include <stdexcept>

namespace ubbsim
{

namespace
{

std::map<std::string, ModelFactory>& models()
{
    // Built on first use, because registrations run during static initialisation, whose order
    // across source files is not fixed.
    static std::map<std::string, ModelFactory> table;
    return table;
}

} // namespace

bool registerModel(const std::string& name, ModelFactory factory)
{
    // A second registration of a name returns false and leaves the first factory in place.
    return models().emplace(name, std::move(factory)).second;
}

std::unique_ptr<Device> makeModel(const std::string& name,
                                  const ModelOptions& options)
{
    auto it = models().find(name);
    if (it == models().end())
    {
        throw std::runtime_error("unknown model \"" + name + "\"");
    }
    return it->second(options);
}

std::vector<std::string> modelNames()
{
    std::vector<std::string> names;
    for (const auto& [name, factory] : models())
    {
        names.push_back(name);
    }
    return names;
}

} // namespace ubbsim
