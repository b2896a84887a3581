#pragma once

// Runs of railflash for the VR jobs: through the process runner, with an
// argument vector and no shell.

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* railflashPath = "/usr/sbin/railflash";

struct RailflashRun
{
    // Ended by exit (not by a signal, and it could be started).
    bool normalEnd = false;
    // The exit byte as railflash means it: 255 is -1, 254 is -2.
    int8_t exitValue = 0;
    // As wait() gives it; -1 when it could not be started.
    int waitStatus = -1;
    std::string output;
};

// Runs railflash with args (after the program name) and waits for it,
// reading its standard output to the end.
RailflashRun RunRailflash(const std::vector<std::string>& args);

// railflash's verdicts as the update runs act on them.
enum class RailflashVerdict
{
    abnormalEnd, // killed, or not started
    programmed,  // 0
    crcMatch,    // 1
    smcReset,    // 14
    disabled,    // 15
    outOfCycles, // -2
    failed,      // -1
    unknown,     // any other exit value
};
RailflashVerdict VerdictOf(const RailflashRun& run);

// "true" or "false".
const char* BoolWord(bool value);
// value in lower-case hexadecimal, at least two digits.
std::string HexRevision(int value);
// True when folder holds a vr_config.json.
bool HasVrConfig(const std::string& folder);
// "ConfigVersion" of the folder's vr_config.json; current (with an error
// line) when the file is no object with a string "ConfigVersion".
std::string ReadConfigVersion(const std::string& folder,
                              const std::string& current);

// Whether a revision folder can be run, given whether its restore
// succeeded; logs the lines of a missing configuration or of a revision
// without a folder (board: "OAM" or "UBB").
bool ConfigFolderUsable(const char* board, int32_t vrRev,
                        const std::string& folderName, const std::string& dir,
                        bool restored);
