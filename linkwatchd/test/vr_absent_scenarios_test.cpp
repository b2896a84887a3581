// linkwatchd's VR temperature maximum while sensorwatchd, which serves the
// six VR readings, is not on the bus.

#include "board_fixture.hpp"

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using namespace linkwatchd_board;

const std::string fetchError = "Error fetching property: ";
const std::string valueInterface = "xyz.openbmc_project.Sensor.Value";

std::vector<std::string> fetchErrorLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
    {
        if (line.rfind(fetchError, 0) == 0)
        {
            lines.push_back(line);
        }
    }
    return lines;
}

// The retimer VR maximum alone, read once every 500 s (10 s scaled), so
// that one read's lines can be told from the next one's.
class BoardWithoutSensorwatchd : public PoweredBoard
{
  protected:
    void SetUp() override
    {
        PoweredBoard::SetUp();
        const std::string vorel = "xyz.openbmc_project.VorelMon";
        ASSERT_NE(testing_board::busctl({"status", vorel}).exitCode, 0)
            << vorel << " has an owner: this suite needs sensorwatchd out";
        writeConfig(configOf({member("RETIMER_MAX_VR_TEMP", 0, 8, "{}", 100)}));
    }
};

TEST_F(BoardWithoutSensorwatchd, EachReadLogsSixFetchErrorsAndPublishesNaN)
{
    const std::string path = temperature + "RETIMER_MAX_VR_TEMP";
    startAndSetUp();
    ASSERT_TRUE(waitFor(fetchError, 6, 60s)) << output();
    // The reply is answered by the loop that ran the read, so it already
    // holds what that read published.
    EXPECT_EQ(get(path, valueInterface, "Value"), "d nan\n");
    // Nothing more until the next period.
    std::this_thread::sleep_for(1s);
    const auto lines = fetchErrorLines(output());
    ASSERT_EQ(lines.size(), 6U) << output();
    for (const auto& line : lines)
    {
        EXPECT_EQ(line, lines.front());
    }
    // The bus's own reason follows the prefix.
    EXPECT_NE(lines.front().find("xyz.openbmc_project.VorelMon"),
              std::string::npos)
        << lines.front();
    // The next read fails the same way and keeps NaN, not 0.
    ASSERT_TRUE(waitFor(fetchError, 12, 60s)) << output();
    EXPECT_EQ(get(path, valueInterface, "Value"), "d nan\n");
}

} // namespace
