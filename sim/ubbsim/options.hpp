#pragma once

// Reading a model's board.json options.  Numbers may be JSON numbers or
// strings in 0x hex or decimal.

#include "registry.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace ubbsim
{

class Options
{
  public:
    explicit Options(const ModelOptions& options);

    unsigned number(const std::string& key, unsigned fallback) const;
    std::chrono::milliseconds millis(const std::string& key,
                                     unsigned fallback) const
    {
        return std::chrono::milliseconds(number(key, fallback));
    }
    std::string text(const std::string& key, const std::string& fallback) const;
    const nlohmann::json& json() const
    {
        return json_;
    }

  private:
    nlohmann::json json_;
};

// "0x1f", "31" or a JSON number.
unsigned toNumber(const nlohmann::json& value);

} // namespace ubbsim
