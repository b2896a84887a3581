/*
 * Runs the railflash program, turns the way it ended into a verdict, and checks the config folder
 * of a board. RunRailflash collects the output and the end state in a RailflashRun, which
 * VerdictOf then maps to a named result. The folder functions work on the vr_config.json inside
 * the folder: whether it exists, which version it states, and whether the board can be programmed
 * from it.
 */
#include "vr/vr_runs.hpp"

#include "json_depth.hpp"
#include "process.hpp"
#include "vr/vr_inventory.hpp"
#include "vr/vr_log.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

RailflashRun RunRailflash(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{railflashPath};
    argv.insert(argv.end(), args.begin(), args.end());
    common::process::Options options;
    options.mergeStderr = false; // as a pipe of its standard output only
    options.searchPath = false;
    const common::process::Result result = common::process::run(argv, options);

    RailflashRun run;
    run.output = result.output;
    // A program that did not start leaves the fields below at their defaults; just the output is
    // copied.
    if (!result.started)
    {
        return run;
    }
    if (result.exited)
    {
        run.normalEnd = true;
        // The exit code is read as a signed byte and also stored the way waitpid lays it out. Code
        // 254 becomes exitValue -2 and waitStatus 0xFE00.
        run.exitValue = static_cast<int8_t>(result.exitCode & 0xFF);
        run.waitStatus = (result.exitCode & 0xFF) << 8;
    }
    else
    {
        // A signal goes in the low seven bits, so signal 9 gives waitStatus 9.
        run.waitStatus = result.signal & 0x7F;
    }
    return run;
}

RailflashVerdict VerdictOf(const RailflashRun& run)
{
    // Has to come first: exitValue is filled in only after a normal end.
    if (!run.normalEnd)
    {
        return RailflashVerdict::abnormalEnd;
    }
    switch (run.exitValue)
    {
        case 0:
            return RailflashVerdict::programmed;
        case 1:
            return RailflashVerdict::crcMatch;
        case 14:
            return RailflashVerdict::smcReset;
        case 15:
            return RailflashVerdict::disabled;
        // The negative cases are exit codes 254 and 255, seen as signed bytes.
        case -2:
            return RailflashVerdict::outOfCycles;
        case -1:
            return RailflashVerdict::failed;
        default:
            return RailflashVerdict::unknown;
    }
}

const char* BoolWord(bool value)
{
    return value ? "true" : "false";
}

std::string HexRevision(int value)
{
    char text[16];
    // Two digits are the minimum, not a limit: 7 gives "07" and 300 gives "12c".
    std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(value));
    return text;
}

bool HasVrConfig(const std::string& folder)
{
    std::error_code ec;
    return std::filesystem::exists(folder + "/vr_config.json", ec);
}

std::string ReadConfigVersion(const std::string& folder,
                              const std::string& current)
{
    // An unreadable file is parsed as empty text. A document that is no object, or whose version
    // is missing or not a string, leads to the log line and the caller's current value.
    const auto text = ReadVRConfigText(folder + "/vr_config.json");
    const auto document = common::json::parseBounded(text.value_or(""));
    if (document.is_object())
    {
        const auto version = document.find("ConfigVersion");
        if (version != document.end() && version->is_string())
        {
            return version->get<std::string>();
        }
    }
    VR_LINE(ERR) << "ConfigVersion not found in vr_config.json\n";
    return current;
}

bool ConfigFolderUsable(const char* board, int32_t vrRev,
                        const std::string& folderName, const std::string& dir,
                        bool restored)
{
    // True needs the file in place, a successful restore and a folder name. With an empty name the
    // revision counts as forbidden; the other failures are reported as a missing folder.
    if (HasVrConfig(dir) && restored)
    {
        if (!folderName.empty())
        {
            return true;
        }
        VR_LINE(CRIT) << board << " Rev(" << vrRev << ") is forbidden.";
        return false;
    }
    if (!HasVrConfig(dir))
    {
        VR_LINE(INFO) << "No vr_config.json file found in VR config folder "
                      << "\n";
    }
    VR_LINE(ERR) << "Config files not found in the following directory:"
                 << folderName;
    VR_LINE(CRIT) << board << " Rev(" << vrRev << ") config file directory "
                  << dir << " not found.";
    return false;
}
