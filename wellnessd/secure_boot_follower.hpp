#pragma once

// Follows bootwright's secure-boot status into secureBootHealth, the
// override of the consolidated baseboard health, and reads the status on
// demand for the certificate gate.

#include <sdbus-c++/TypeTraits.h>

namespace sdbus
{
class IConnection;
} // namespace sdbus

namespace wellnessd
{

// Adds the change match to bus (empty slot when that fails), then reads
// the status once so that a result published earlier is not missed.
sdbus::Slot StartSecureBootStatusMatch(sdbus::IConnection& bus);
void OnSecureBootStatusChanged(sdbus::Message& message);
// 1 success states, 0 in progress or an error reply, 2 halted, 3 failed,
// -1 otherwise.
int GetSecureBootStatus();

} // namespace wellnessd
