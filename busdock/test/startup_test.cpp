// busdock's command line and start-up failures, as the service manager
// sees them (run in the board environment without a board).

#include <board_test.hpp>

#include <gtest/gtest.h>

namespace
{

using testing_board::buildPath;
using testing_board::Daemon;

// Ends in the bus number that the missing-bus test passes with -b; change the two together.
const std::string serviceName = "xyz.openbmc_project.MCTP.SMBus15";

std::string busdock()
{
    return buildPath("busdock/busdock");
}

TEST(Startup, HelpPrintsUsageAndCreatesNothing)
{
    Daemon d({busdock(), "-h"});
    EXPECT_EQ(d.waitExit(), 0);
    EXPECT_NE(d.output().find("busdock [-b bus] [-a address] [-v] [-h]"),
              std::string::npos);
    EXPECT_NE(d.output().find("\t-a\tDevice I2C address. Default is 0x57"),
              std::string::npos);
    // Help has to end the run before a device is created.
    EXPECT_EQ(d.output().find("New I2C device"), std::string::npos);
}

TEST(Startup, UnknownOptionIsAFailure)
{
    Daemon d({busdock(), "--frobnicate"});
    // Status 2 keeps a usage error apart from status 1, a failed start.
    EXPECT_EQ(d.waitExit(), 2);
    EXPECT_NE(d.output().find("Options"), std::string::npos);
}

TEST(Startup, MissingBusFailsWithNonZeroStatus)
{
    // 0x80 is 128, one past the highest 7-bit address, 0x7f. Both the address message and the
    // failed open are expected, so a refused address alone does not end the start-up.
    Daemon d({busdock(), "-b", "15", "-a", "0x80"});
    EXPECT_EQ(d.waitExit(), 1);
    const auto out = d.output();
    EXPECT_NE(out.find("Invalid I2C address 0x80 from arguments"),
              std::string::npos);
    EXPECT_NE(out.find("Failed to open /dev/i2c-15"), std::string::npos);
    EXPECT_NE(out.find("MCTP SMBus endpoint service has exited"),
              std::string::npos);
    EXPECT_EQ(out.find("Delete I2C device"), std::string::npos);
    EXPECT_FALSE(testing_board::nameHasOwner(serviceName));
}

} // namespace
