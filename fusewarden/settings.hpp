#pragma once

// The RM passwords, read from a root-only settings file.  The values are
// secrets: nothing here ever puts them into a message.

#include "areas.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace fusewarden
{

inline constexpr const char* rmPasswordsPath = "/etc/fusewarden/rm-passwords";

struct RmPasswords
{
    std::optional<Password> unlock; // rmUnlockPassword
    std::optional<Password> update; // rmUpdatePassword
    std::string problem;            // why one is missing; empty when none
};

// Lines "unlock=VALUE" and "update=VALUE", VALUE exactly 8 bytes sent as is;
// blank lines and lines starting with '#' are skipped.
RmPasswords parseRmPasswords(std::string_view text);

// Reads and parses the file (a regular file, not followed through a link,
// owned by root and open to no one else).
RmPasswords loadRmPasswords(const std::string& path = rmPasswordsPath);

} // namespace fusewarden
