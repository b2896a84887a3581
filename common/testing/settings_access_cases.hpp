#pragma once

// Owner and mode cases of a settings file, for the tests of each reader:
// whether a shared settings file and a secret one are taken as root's.
// Root runs the tests, so each case can give its file any owner.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace settings_testing
{

struct AccessCase
{
    const char* what;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool shared;        // a shared settings file is taken
    bool secret;        // a secret one is taken
    const char* reason; // in the refusal's line
};

inline constexpr uid_t nobody = 65534;

inline const std::vector<AccessCase> accessCases = {
    {"root 0644, shared ones as installed", 0, 0, 0644, true, false,
     "readable by group"},
    {"root 0600, secret ones as installed", 0, 0, 0600, true, true, ""},
    {"root 0400", 0, 0, 0400, true, true, ""},
    {"root 0640", 0, 0, 0640, true, false, "readable by group"},
    {"root 0604", 0, 0, 0604, true, false, "readable by group or others"},
    {"root, group nobody, 0640", 0, nobody, 0640, true, false, "(mode 0640)"},
    {"root, group nobody, 0600", 0, nobody, 0600, true, true, ""},
    {"root 0660", 0, 0, 0660, false, false, "writable by group"},
    {"root, group nobody, 0620", 0, nobody, 0620, false, false, "(mode 0620)"},
    {"root 0602", 0, 0, 0602, false, false, "writable by group or others"},
    {"root 0666", 0, 0, 0666, false, false, "(mode 0666)"},
    {"nobody 0600", nobody, 0, 0600, false, false,
     "owned by uid 65534, not by root"},
    {"nobody 0644", nobody, nobody, 0644, false, false, "owned by uid 65534"},
    {"nobody 0666", nobody, nobody, 0666, false, false, "owned by uid 65534"},
};

// path made anew with text and the case's owner and mode.
inline void placeSettings(const std::string& path, const std::string& text,
                          const AccessCase& c)
{
    ::unlink(path.c_str());
    {
        std::ofstream out(path);
        out << text;
    }
    ASSERT_EQ(0, ::chown(path.c_str(), c.uid, c.gid)) << std::strerror(errno);
    ASSERT_EQ(0, ::chmod(path.c_str(), c.mode)) << std::strerror(errno);
}

} // namespace settings_testing
