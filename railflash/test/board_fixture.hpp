#pragma once

// What the board tests of railflash share: the bootwright stand-in, fixture
// folders copied into a scratch folder, runs of the real railflash, and
// the simulated board's control.

#include "board_test.hpp"
#include "control_client.hpp"
#include "process.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rftest
{

struct RfRun
{
    int exitCode; // as bootwright reads it: a signed byte
    std::string output;
};

inline RfRun railflash(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{
        testing_board::buildPath("railflash/railflash")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = common::process::run(argv);
    EXPECT_TRUE(result.exited) << result.output;
    return {static_cast<int8_t>(result.exitCode), result.output};
}

// A copy of a fixture folder of railflash/test/fixtures, for one test.
inline std::string fixture(const std::string& name)
{
    namespace fs = std::filesystem;
    const char* source = std::getenv("UBB_SOURCE_DIR");
    fs::path from =
        fs::path(source ? source : ".") / "railflash/test/fixtures" / name;
    std::string scratch = "/tmp/railflash-test-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed");
    }
    fs::path to = fs::path(scratch) / name;
    fs::copy(from, to, fs::copy_options::recursive);
    return to.string();
}

inline std::string board(const std::string& request)
{
    return ubbsim::control(request);
}

inline std::string vrInfo(const std::string& path, const std::string& iface,
                          const std::string& property)
{
    auto r =
        testing_board::busctl({"get-property", "xyz.openbmc_project.Bootwright",
                               path, iface, property});
    return r.output;
}

// The stand-in of bootwright's service, up for the whole test program.
class BoardTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        standin =
            std::make_unique<testing_board::Daemon>(std::vector<std::string>{
                testing_board::buildPath("railflash/test/bootwright_standin")});
        ASSERT_TRUE(standin->waitForName("xyz.openbmc_project.Bootwright"));
    }
    static void TearDownTestSuite()
    {
        standin.reset();
    }
    void TearDown() override
    {
        board("fault 3 0x56 clear");
    }

    static inline std::unique_ptr<testing_board::Daemon> standin;
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace rftest
