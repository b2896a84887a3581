// ubbsim-ctl ARGS...: one control request; prints the reply's value, exits
// 0 on ok and 1 on error (the error text on stderr).
// ubbsim-ctl --batch: one request per line of standard input, each sent
// as above, up to the first error (exit 1); a start-up that sets many
// devices pays for one program start.

#include "control_client.hpp"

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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: ubbsim-ctl REQUEST... | --batch\n");
        return 2;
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
