// busdock: MCTP-over-SMBus endpoint.  The main thread reads the I2C slave
// queue and answers control requests; the D-Bus thread serves the methods.

#include "dbus_service.hpp"
#include "endpoint_daemon.hpp"
#include "log.hpp"
#include "options.hpp"

#include <cstdio>

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const auto options = busdock::ParseOptions(argc, argv);
    if (options.help || options.badOption)
    {
        busdock::PrintUsage();
        return options.help ? 0 : 2;
    }
    return busdock::runEndpoint(options);
}
