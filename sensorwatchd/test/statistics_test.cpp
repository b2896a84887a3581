// The sideband statistics round and the CTF register read against the
// simulated board, in process.

#include "control_client.hpp"
#include "gpu_temp_log.hpp"
#include "read_tables.hpp"
#include "reading_store.hpp"

#include <string>

#include <gtest/gtest.h>

namespace sensorwatchd
{
namespace
{

// Finds the reader filed under this name in sensorFields and calls it for the given OAM. An
// unknown name is a test failure, not a crash: the 0 returned only lets the rest of the case run.
int32_t field(const std::string& name, unsigned oam)
{
    for (const auto& [key, reader] : sensorFields)
    {
        if (key == name)
        {
            return reader(oam);
        }
    }
    ADD_FAILURE() << "no field " << name;
    return 0;
}

std::string callsOf(unsigned oam)
{
    return ubbsim::control("gpu " + std::to_string(oam) + " calls");
}

// Every OAM powered and booted; GPU 2 reports a socket power of 612 W.
class PoweredBoard : public testing::Test
{
  protected:
    void SetUp() override
    {
        ubbsim::control("reg force 3 0x56 0x61 0xff 0xff");
        for (unsigned oam = 0; oam < oamCount; ++oam)
        {
            const std::string gpu = "gpu " + std::to_string(oam);
            ubbsim::control(gpu + " fault clear");
            ubbsim::control(gpu + " set boot_delay_ms 0");
        }
        ubbsim::control("gpu 2 set power 612");
        ubbsim::control("gpu 2 set die 71");
        // A first round clears what earlier cases left in the maxima.
        updateVorelStatistics();
        // The call records are cleared after the warm-up round, so the counts the cases compare
        // come from the rounds they run themselves.
        for (unsigned oam = 0; oam < oamCount; ++oam)
        {
            ubbsim::control("gpu " + std::to_string(oam) + " calls clear");
        }
    }
    void TearDown() override
    {
        // The forced register belongs to the simulated board and not to the fixture, so it would
        // otherwise stay forced for later cases.
        ubbsim::control("reg release 3 0x56 0x61");
    }
};

TEST_F(PoweredBoard, EachRoundReadsEightAndClearsOnce)
{
    updateVorelStatistics();
    for (unsigned oam = 0; oam < oamCount; ++oam)
    {
        const std::string calls = callsOf(oam);
        EXPECT_NE(calls.find("get_statistics=8"), std::string::npos) << calls;
        EXPECT_NE(calls.find("clear_statistics=1"), std::string::npos) << calls;
    }
    EXPECT_EQ(field("VOREL_STAT_Max_SocketPower", 2), 612);
    EXPECT_EQ(field("VOREL_STAT_Max_Temperature_GFX", 2), 71);
}

TEST_F(PoweredBoard, FailedStatisticShowsMinusOne)
{
    // The third read of OAM 2 (statistic 3) fails, the rest answer.
    ubbsim::control("gpu 2 fault fail get_statistics 1");
    updateVorelStatistics();
    EXPECT_EQ(field("VOREL_STAT_Max_SocketPower", 2), -1);
    EXPECT_EQ(field("VOREL_STAT_Max_Temperature_GFX", 2), 71);
    // One failed read must not stop the round short of its clear.
    EXPECT_NE(callsOf(2).find("clear_statistics=1"), std::string::npos);

    // Every read failing: every field -1, the clears still sent.
    for (unsigned oam = 0; oam < oamCount; ++oam)
    {
        ubbsim::control("gpu " + std::to_string(oam) +
                        " fault fail get_statistics");
    }
    updateVorelStatistics();
    for (unsigned oam = 0; oam < oamCount; ++oam)
    {
        EXPECT_EQ(field("VOREL_STAT_Max_PCCResidency_GFX", oam), -1);
        // The count runs on from the round above, as nothing cleared the calls in between: one
        // clear from each of the two rounds.
        EXPECT_NE(callsOf(oam).find("clear_statistics=2"), std::string::npos);
    }
}

TEST(CtfRegister, ReadsTheBoardFpga)
{
    ubbsim::control("reg set 3 0x56 0xC0 0xDB");
    uint8_t value = 0;
    // The return value tells success (1) from failure (0), and the byte itself comes back through
    // the pointer.
    EXPECT_EQ(i2cReadByteData("/dev/i2c-3", 0x56, 0xC0, &value), 1);
    EXPECT_EQ(value, 0xDB);
    ubbsim::control("reg set 3 0x56 0xC0 0xFF");

    // A marker value: both failing reads, one on another bus and one at another address, must
    // return 0 and leave the caller's byte as it was.
    value = 0x5A;
    EXPECT_EQ(i2cReadByteData("/dev/i2c-99", 0x56, 0xC0, &value), 0);
    EXPECT_EQ(i2cReadByteData("/dev/i2c-3", 0x27, 0xC0, &value), 0);
    EXPECT_EQ(value, 0x5A);
}

} // namespace
} // namespace sensorwatchd
