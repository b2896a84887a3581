/*
 * Parses a model's JSON options once and looks them up by key, returning the caller's fallback
 * only when the key is absent; a present value of the wrong kind throws.
 */
#include "options.hpp"

#include "parse.hpp"

#include <stdexcept>

namespace ubbsim
{

Options::Options(const ModelOptions& options) :
    json_(nlohmann::json::parse(options.json))
{}

unsigned Options::number(const std::string& key, unsigned fallback) const
{
    auto it = json_.find(key);
    return it == json_.end() ? fallback : toNumber(*it);
}

std::string Options::text(const std::string& key,
                          const std::string& fallback) const
{
    auto it = json_.find(key);
    return it == json_.end() ? fallback : it->get<std::string>();
}

unsigned toNumber(const nlohmann::json& value)
{
    // Negative and fractional JSON numbers match neither branch and throw, as 40.0 does.
    if (value.is_number_unsigned())
    {
        return value.get<unsigned>();
    }
    if (value.is_string())
    {
        if (auto n = parseNumber(value.get<std::string>()))
        {
            return *n;
        }
    }
    throw std::runtime_error("not a number: " + value.dump());
}

} // namespace ubbsim
