#pragma once

// Models register themselves by name; board.json names them.  A model file
// ends with
//     UBBSIM_MODEL("my-model", MyModel);
// where MyModel has a constructor taking const ModelOptions&.

#include "device.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ubbsim
{

// The "options" object of a board.json entry, kept as JSON text so that
// this header stays free of the JSON library; options.hpp reads it.
struct ModelOptions
{
    std::string json = "{}";
};

using ModelFactory =
    std::function<std::unique_ptr<Device>(const ModelOptions&)>;

bool registerModel(const std::string& name, ModelFactory factory);
std::unique_ptr<Device> makeModel(const std::string& name,
                                  const ModelOptions& options);
std::vector<std::string> modelNames();

} // namespace ubbsim

#define UBBSIM_MODEL_CAT2(a, b) a##b
#define UBBSIM_MODEL_CAT(a, b) UBBSIM_MODEL_CAT2(a, b)
#define UBBSIM_MODEL(name, Class)                                              \
    [[maybe_unused]] static const bool UBBSIM_MODEL_CAT(registered_,           \
                                                        __LINE__) =            \
        ::ubbsim::registerModel(name, [](const ::ubbsim::ModelOptions& o) {    \
            return std::unique_ptr<::ubbsim::Device>(new Class(o));            \
        })
