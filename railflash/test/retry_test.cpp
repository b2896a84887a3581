// The framework's retried transfers against a simulated regulator that
// stops answering.

#include "board_fixture.hpp"
#include "i2c.hpp"
#include "railflash.hpp"
#include "time.hpp"

#include <array>

namespace
{

using namespace rftest;

// The PMBus regulator of OAM 3, behind the OAM multiplexer.
constexpr const char* device = "2:3 0x40";

// Gives each test an open job on the regulator at 0x40, to call I2cRetryOperation() directly. The
// tests set a fault on the simulated device, capture standard output around the call and compare
// the messages with the returned value.
class RetryOperation : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        board("reg set 3 0x56 0x10 0x02");
        // Bit 3 selects channel 3 of the multiplexer, the "2:3" of the device name. Without it the
        // job's transfers would not reach the regulator.
        ASSERT_EQ(rf::I2CWrite(2, 0x70, uint8_t{0x08}), 0);
        // The tests make transfers only and read no configuration, so the path need not exist.
        job = ::railflash::CreateVRFrameworkObject(
            true, "RAA229620", 0x40, 0, "OAM3", "/nonexistent", "CONFIG");
        ASSERT_TRUE(job);
        ASSERT_TRUE(job->openI2cDevice("OAM"));
    }
    void TearDown() override
    {
        job->closeI2cDevice();
        // Clears the fault each time, so the next test starts with a device that answers.
        board(std::string("fault ") + device + " clear");
    }

    std::unique_ptr<::railflash> job;
};

TEST_F(RetryOperation, GivesUpAfterFiveAttempts100msApart)
{
    board(std::string("fault ") + device + " nack");
    std::array<uint8_t, 2> data{};
    ::testing::internal::CaptureStdout();
    auto start = common::time::steadyNow();
    int result = job->I2cRetryOperation(I2cOperation::ReadWordData, 0x8B, 2,
                                        data.data());
    auto elapsed = common::time::steadyNow() - start;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_LT(result, 0);
    // One wait of 100 ms for each of the five attempts; waits only between attempts would come to
    // 400 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
    for (int k = 1; k <= 5; ++k)
    {
        EXPECT_TRUE(contains(out, "Read word data Failed: Reg 0x8b, return " +
                                      std::to_string(result)))
            << out;
        EXPECT_TRUE(contains(out, "(RETRY " + std::to_string(k) + " times)"));
    }
    EXPECT_TRUE(contains(out, ". RETRIES exhausted")) << out;
}

TEST_F(RetryOperation, ShortBlockReadIsAFailedAttempt)
{
    std::array<uint8_t, 4> data{};
    // The full read works first, which ties the failure below to the shortened answer and not to
    // the command or length.
    EXPECT_EQ(job->I2cRetryOperation(I2cOperation::ReadBlockData, 0x99, 4,
                                     data.data()),
              0);
    board(std::string("fault ") + device + " short-read");
    ::testing::internal::CaptureStdout();
    int result = job->I2cRetryOperation(I2cOperation::ReadBlockData, 0x99, 4,
                                        data.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_LT(result, 0);
    EXPECT_TRUE(contains(out, "RETRIES exhausted")) << out;
}

TEST_F(RetryOperation, RecoversWhenTheDeviceAnswersAgain)
{
    // Two attempts fail and the third succeeds, so the second retry message is the last one and
    // the result is 0.
    board(std::string("fault ") + device + " fail-next 2");
    std::array<uint8_t, 1> data{};
    ::testing::internal::CaptureStdout();
    int result = job->I2cRetryOperation(I2cOperation::ReadByteData, 0x79, 1,
                                        data.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(contains(out, "(RETRY 2 times)")) << out;
    EXPECT_FALSE(contains(out, "(RETRY 3 times)")) << out;
}

TEST_F(RetryOperation, UnknownOperationIsNotTried)
{
    ::testing::internal::CaptureStdout();
    // The value 7 is rejected before the first attempt, so the null buffer is not used and no
    // retry is reported.
    int result =
        job->I2cRetryOperation(static_cast<I2cOperation>(7), 0, 0, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(contains(out, "Error: Invalid I2C operation"));
    EXPECT_FALSE(contains(out, "RETRY"));
}

} // namespace
