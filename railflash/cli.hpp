#pragma once

// The command line of railflash:
//   railflash oam|ubb INDEX FOLDER UPDATE_ENABLED SMC_RESET READ_CYCLES_ONLY

#include "source_place.hpp"

#include <optional>
#include <string>
#include <vector>

namespace rf
{

struct Options
{
    std::string boardType; // "OAM" or "UBB"
    int index = 0;
    std::string indexText; // argument 2 as given
    std::string folder;
    std::string updateEnabled;
    std::string smcReset;
    bool readCycles = false;
    std::string mode;        // "update" / "read remaining write cycles"
    std::string modeCapital; // the same, capitalised
};

struct ParsedArgs
{
    std::optional<Options> options;
    std::string error;   // the line of a refused command line
    SourcePlace errorAt; // the check that refused it
};

// args: the arguments after the program name.
ParsedArgs parseArgs(const std::vector<std::string>& args);

} // namespace rf
