// ubbsim-ctl ARGS...: one control request; prints the reply's value, exits
// 0 on ok and 1 on error (the error text on stderr).

#include "control_client.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: ubbsim-ctl REQUEST...\n");
        return 2;
    }
    std::string line;
    for (int i = 1; i < argc; ++i)
    {
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    try
    {
        const std::string reply = ubbsim::controlReply(line);
        if (reply == "ok" || reply.rfind("ok ", 0) == 0)
        {
            if (reply.size() > 3)
            {
                std::printf("%s\n", reply.c_str() + 3);
            }
            return 0;
        }
        std::fprintf(stderr, "ubbsim-ctl: %s\n", reply.c_str());
        return 1;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "ubbsim-ctl: %s\n", e.what());
        return 1;
    }
}
