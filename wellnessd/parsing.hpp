#pragma once

// The outside text wellnessd reads, parsed without side effects: the Redfish
// event log index file, the output line of i2cget, the settings file, and
// the secure-boot status texts.

#include <cstdint>
#include <optional>
#include <string>

namespace wellnessd
{

// The start of text as a signed decimal number (leading blanks, a sign,
// digits), clamped to the 32-bit signed range and taken as uint32; 0 when
// there is no number.
uint32_t parseEventLogIndex(const std::string& text);

// A whole line as a hexadecimal number ("0x" allowed); nothing when any
// character is left over or there are no digits.
std::optional<unsigned long> parseHexLine(const std::string& line);

// True when the alert is raised: the clear id below the newest critical id.
constexpr bool logAlertFor(uint32_t clearId, uint32_t newCriticalId)
{
    return clearId < newCriticalId;
}

// The secure-boot status text as the certificate gate reads it: 1 for the
// success states, 0 in progress, 2 halted, 3 failed, -1 otherwise.
int secureBootStatusFromText(const std::string& text);

// The override of the consolidated health for a changed status: 3 after an
// automatic recovery, 4 after a manual one, else 0.
uint32_t secureBootHealthFor(const std::string& status);

struct LinkSettings
{
    std::string peerAddress;  // empty when missing or not an IPv4 literal
    std::string localAddress; // likewise
    std::string problem;      // why a setting is unusable, empty when fine
};

// "key=value" lines; '#' starts a comment line.
LinkSettings parseLinkSettings(const std::string& text);

} // namespace wellnessd
