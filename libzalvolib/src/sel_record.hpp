#pragma once

#include <string>

namespace zalvolib
{

constexpr unsigned int noSelRecordId = 0xFFFF;

// Record id of a SEL log line: its second field (split at runs of blanks and
// commas) as a decimal number, or noSelRecordId for fewer than four fields.
// Throws std::invalid_argument or std::out_of_range ("stoul") for a bad
// number.
unsigned int selRecordIdOfLine(const std::string& line);

} // namespace zalvolib
