// fusewarden: with no argument the daemon of the OAMs' power-manager
// devices; with an image path (and a version text) the tool that programs
// their firmware.

#include "log.hpp"
#include "monitor.hpp"
#include "rm.hpp"
#include "settings.hpp"
#include "tool.hpp"

using namespace fusewarden;

int main(int argc, char** argv)
{
    if (argc > 3)
    {
        console(level::error, srcMain) << "Command Invalide";
        return 0;
    }
    RmPasswords passwords = loadRmPasswords();
    const bool complete = passwords.unlock && passwords.update;
    if (!complete)
    {
        console(level::error, srcMain)
            << "RM password settings unusable: " << passwords.problem;
    }
    RMhandle::setPasswords(std::move(passwords));
    if (argc == 1)
    {
        runDaemon();
    }
    if (!complete)
    {
        // Without both passwords no RM can be programmed.
        return 1;
    }
    return runTool(argv[1], argc == 3 ? argv[2] : "");
}
