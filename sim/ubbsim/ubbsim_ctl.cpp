// ubbsim-ctl ARGS...: one control request; prints the reply's value, exits
// 0 on ok and 1 on error (the error text on stderr).
// ubbsim-ctl --batch: one request per line of standard input, each sent
// as above, up to the first error (exit 1); a start-up that sets many
// devices pays for one program start.
// ubbsim-ctl help | --help: every request, from the table the server
// dispatches by.

#include "control_client.hpp"
#include "control_table.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace
{

bool send(const std::string& line)
{
    try
    {
        const std::string reply = ubbsim::controlReply(line);
        if (reply == "ok" || reply.rfind("ok ", 0) == 0)
        {
            if (reply.size() > 3)
            {
                std::printf("%s\n", reply.c_str() + 3);
            }
            return true;
        }
        std::fprintf(stderr, "ubbsim-ctl: %s\n", reply.c_str());
        return false;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "ubbsim-ctl: %s\n", e.what());
        return false;
    }
}

void help()
{
    std::printf(
        "usage: ubbsim-ctl REQUEST...  send one request to the simulated "
        "board\n"
        "       ubbsim-ctl --batch     one request per line of standard "
        "input\n"
        "       ubbsim-ctl help        this list (also --help)\n"
        "BUS is a bus number or BUS:CHANNEL (behind a mux channel); numbers "
        "are\ndecimal or 0x..; words in capitals stand for values.  "
        "Requests:\n");
    for (const ubbsim::RequestForm& form : ubbsim::requestForms)
    {
        const std::string synopsis = ubbsim::formSynopsis(form);
        std::printf("  %-44s  %.*s\n", synopsis.c_str(),
                    static_cast<int>(form.meaning.size()), form.meaning.data());
    }
    std::printf("Each is described in sim/ubbsim/CONTROLS.md.\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: ubbsim-ctl REQUEST... | --batch | "
                             "help\n");
        return 2;
    }
    if (argc == 2 &&
        (std::string(argv[1]) == "help" || std::string(argv[1]) == "--help"))
    {
        help();
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--batch")
    {
        for (std::string line; std::getline(std::cin, line);)
        {
            if (!line.empty() && !send(line))
            {
                return 1;
            }
        }
        return 0;
    }
    std::string line;
    for (int i = 1; i < argc; ++i)
    {
        line += i > 1 ? " " : "";
        line += argv[i];
    }
    return send(line) ? 0 : 1;
}
