// trustprobe: runs one test of the eROT command set (or all), or serves
// the validation suite over TCP.

#include "options.hpp"
#include "probe_tests.hpp"
#include "server.hpp"

#include <cstdio>
#include <new>

int main(int argc, char** argv)
{
    // Lines in order with the library's standard-error lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    trustprobe::CommandLine cl;
    int status = 0;
    if (!trustprobe::parseCommandLine(argc, argv, cl, &status))
    {
        return status;
    }
    if (cl.server)
    {
        auto* context = new (std::nothrow) trustprobe::ServerContext;
        if (context == nullptr)
        {
            return -1;
        }
        trustprobe::runServer(context, cl.address, cl.port);
        std::printf("destroy_context\n");
        delete context;
        return 0;
    }
    if (cl.test.empty())
    {
        trustprobe::printUsage();
        return trustprobe::exitUsage;
    }
    return trustprobe::runNamedTest(cl.test, cl.options);
}
