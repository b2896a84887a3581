// ubbsim: the simulated board.  Serves /dev/i2c-N files through FUSE and
// the control socket, from a board description.
//   ubbsim --board FILE [--mount DIR] [--control SOCKET] [--mem FILE]
//          [--sysfs DIR]

#include "board.hpp"
#include "board_config.hpp"
#include "control_server.hpp"
#include "fuse_fs.hpp"
#include "platform.hpp"
#include "sideband_server.hpp"
#include "sysfs_fs.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace
{

struct Args
{
    std::string board;
    std::string mount = "/run/ubbsim/dev";
    std::string control = "/run/ubbsim/control.sock";
    std::string sideband = "/run/ubbsim/sideband.sock";
    std::string mem; // the SoC memory file served as /dev/mem
    std::string sysfs; // the I2C core's sysfs files, bound over /sys
};

// Takes the arguments two at a time as a flag and its value, so a value may itself begin with
// dashes and a repeated flag keeps the last value. Returns false on an unknown flag.
bool parse(int argc, char** argv, Args& args)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        if (key == "--board")
            args.board = argv[i + 1];
        else if (key == "--mount")
            args.mount = argv[i + 1];
        else if (key == "--control")
            args.control = argv[i + 1];
        else if (key == "--sideband")
            args.sideband = argv[i + 1];
        else if (key == "--mem")
            args.mem = argv[i + 1];
        else if (key == "--sysfs")
            args.sysfs = argv[i + 1];
        else
            return false;
    }
    // The loop stops before a last flag that has no value, and this parity test rejects it:
    // "--board f" makes argc 3, "--board f --mem" makes it 4.
    return argc % 2 == 1 && !args.board.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Args args;
    if (!parse(argc, argv, args))
    {
        std::fprintf(stderr, "usage: ubbsim --board FILE [--mount DIR] "
                             "[--control SOCKET] [--sideband SOCKET] [--mem FILE] [--sysfs DIR]\n");
        return 2;
    }
    try
    {
        ubbsim::Board board;
        ubbsim::loadBoardFile(board, args.board);
        if (!args.mem.empty())
        {
            ubbsim::openSocMemory(args.mem);
        }
        // One mutex is handed to the three servers and to FUSE along with the board. Both are
        // declared ahead of the servers, so they are destroyed after them.
        std::mutex lock;
        ubbsim::ControlServer control(board, lock, args.control);
        control.start();
        ubbsim::SidebandServer sideband(board, lock, args.sideband);
        sideband.start();
        ubbsim::SysfsServer sysfs(board, lock, args.sysfs);
        // An empty path skips the start, leaving the rest of the simulator to run without sysfs.
        if (!args.sysfs.empty() && !sysfs.start())
        {
            std::fprintf(stderr, "ubbsim: cannot mount %s\n",
                         args.sysfs.c_str());
            return 1;
        }
        // The stops wait for serveFuse to return and go in reverse order of the starts; its result
        // becomes the exit status.
        const int rc = ubbsim::serveFuse(board, lock, args.mount);
        sysfs.stop();
        sideband.stop();
        control.stop();
        return rc;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "ubbsim: %s\n", e.what());
        return 1;
    }
}
