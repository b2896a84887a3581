#pragma once

// The root of trust through busdock: wellnessd's transport for the command
// library, the health poll, the reset-to-defaults marker in the SMC persist
// record, and the failure report every eROT user writes.

#include <string>

namespace wellnessd
{

// One persistent critical line with the self-test-failed message entry;
// `line` is the line's own text.
void ReportErotFailure(const std::string& call, int code,
                       const std::string& line);

// One health poll: the health value as decimal text, "" when the poll
// failed (after the failure report).  The eROT watch's worker calls it.
std::string PollErotHealthStatus();

// The Status property: the last poll's text as the eROT watch keeps it, ""
// before the first poll has ended.
std::string GetErotHealthStatus();

// Clears the reset-to-defaults marker (start-up, before the bus name).
void SMC_Clean_Persist();

// Sets the marker, then requests the hard reboot; 0 when the reboot request
// was accepted.
int SMC_Reset_To_Default();

} // namespace wellnessd
