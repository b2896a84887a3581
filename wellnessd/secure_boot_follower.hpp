#pragma once

// Follows bootwright's secure-boot status into secureBootHealth, the
// override of the consolidated baseboard health, and keeps the status for
// the certificate gate, so that no getter waits on bootwright.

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
// The status last read or signalled: 1 success states, 0 in progress or an
// error reply to the start-up's read, 2 halted, 3 failed, -1 otherwise or
// not told yet.
int GetSecureBootStatus();

} // namespace wellnessd
