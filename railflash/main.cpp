// railflash: checks and programs the voltage regulators of one OAM or of
// the UBB from a VR configuration folder.  The exit value is the verdict.

#include "cli.hpp"
#include "flow.hpp"
#include "log.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    rf::ParsedArgs parsed = rf::parseArgs(args);
    if (!parsed.options)
    {
        rf::line(rf::lvlErr, parsed.errorAt) << parsed.error;
        return -1;
    }
    try
    {
        return rf::runUpdate(*parsed.options);
    }
    catch (const std::exception& e)
    {
        rf::line(rf::lvlErr) << "VR update aborted: " << e.what();
        return -1;
    }
}
