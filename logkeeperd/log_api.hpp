#pragma once

// The translation of the log service's method arguments into the library's
// log calls.  Free of D-Bus so that it reads like the service's contract.

#include <cstdint>
#include <map>
#include <string>

namespace logkeeper
{

using AdditionalData = std::map<std::string, std::string>;

// A non-volatile and a volatile entry.
void addNVLog(const std::string& message, const std::string& severity,
              const std::string& messageId, const AdditionalData& data);

// A volatile entry only.
void addVolatileLog(const std::string& message, const std::string& severity,
                    const std::string& messageId, const AdditionalData& data);

// An SPI event record; low four bits of flags name the failure, the high
// four the level.  Returns the record's result, or 8 for bad flags.
int32_t addSpiLog(const std::string& message, const std::string& spiBus,
                  const std::string& target, uint8_t flags);

} // namespace logkeeper
