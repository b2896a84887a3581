#pragma once

// Pieces of the library shared by its source files and its unit tests; not
// part of the exported interface.

#include "sel_record.hpp"
#include "zalvolib.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zalvolib
{

// "OpenBMC.0.2.0." in front of an id without a ".".
std::string completeMessageId(const std::string& messageId);

// The four Redfish fields: idField (REDFISH_MESSAGE_ID or
// REDFISH_NV_MESSAGE_ID) with the completed id, then the message arguments,
// the origin of condition and the file path.
std::vector<std::string> redfishFields(const char* idField,
                                       const std::string& messageId,
                                       const std::string& args,
                                       const std::string& originOfCondition,
                                       const std::string& filePath);

// Where-text and what-text of an event record; nullopt when the record is
// refused for its flags or lengths (the SPI refusal prints its own line).
using EventTexts = std::pair<std::string, std::string>;
std::optional<EventTexts> i2cTexts(const I2CLogData& data);
std::optional<EventTexts> spiTexts(const SPILogData& data);

// Upper-case hexadecimal without prefix or fill: 0 -> "0", 0x4F -> "4F".
std::string hex(unsigned value);

// Where a journal entry was written from, for its CODE_* fields.
struct CodeLocation
{
    const char* file;
    int line;
    const char* function;
};
#define ZALVOLIB_HERE                                                          \
    zalvolib::CodeLocation                                                     \
    {                                                                          \
        __FILE__, __LINE__, __func__                                           \
    }

// One journal entry.  fields are "NAME=value" texts in order; the code
// location fields go in before fields[locationAt].
void journalSend(const std::vector<std::string>& fields, size_t locationAt,
                 const CodeLocation& where);

// The log call of the two Redfish entry functions and of the event records:
// MESSAGE, PRIORITY, TRANSACTION_ID (an id of this entry), the code
// location, then metadata.
void logAt(phosphor::logging::level level, const std::string& message,
           const std::vector<std::string>& metadata, const CodeLocation& where);

// Writes text and a newline to standard error and flushes.
void complain(const std::string& text);

} // namespace zalvolib
