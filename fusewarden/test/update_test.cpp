/*
 * Runs programRemoteUpdate against an in-memory RM and checks what was sent, in which order, and
 * which errors were noted. A test sets the fake's public switches, program() builds a patterned
 * image and runs the update, and the test then compares the commands, blocks and CRCs that the
 * fake recorded. The fake answers from state left by earlier writes: the password write sets the
 * password status, a command starts the busy count, and a commit judges the data and CRC written
 * before it.
 */
#include "crc16.hpp"
#include "update.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace fusewarden
{
namespace
{

using namespace remote;
using namespace std::chrono_literals;

const Password updatePw{'L', 'm', '5', '=', 'T', 'x', '2', '%'};

// The REMOTE_UPDATE window of an RM as the update sees it.
class FakeWindow : public RegisterSpace
{
  public:
    uint16_t base = 0x0B08;
    uint8_t passwordStatus = 0;
    // How many busy reads answer 1 after a command: with 2, the update reads 1, 1 and then 0.
    unsigned busyReadsAfterCommand = 2;
    bool stuckBusy = false;
    bool busyUnreadable = false;
    uint8_t authResult = 0;
    // Counts from zero: 2 rejects the third block.
    std::optional<size_t> rejectBlock; // error log 0x1c after this block
    std::vector<uint8_t> commands;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::array<uint8_t, 2>> crcs;
    std::vector<uint16_t> writeOffsets;

    bool read(uint16_t offset, std::span<uint8_t> out) override
    {
        if (out.size() != 1)
        {
            return false;
        }
        // Taking the base off in 16 bits undoes the wrap at 64 KiB: with base 0xFFF0, offset
        // 0x012E gives register 0x013E.
        switch (static_cast<uint16_t>(offset - base))
        {
            case REG_PASSWORD_STATUS:
                out[0] = passwordStatus;
                return true;
            case REG_BUSY:
                if (busyUnreadable)
                {
                    return false;
                }
                out[0] = (stuckBusy || busy > 0) ? 0x01 : 0x00;
                // The device becomes ready by being polled, not by time passing. The check for
                // zero keeps the unsigned count from wrapping round to a huge value.
                busy -= busy > 0 ? 1 : 0;
                return true;
            case REG_ERROR_LOG:
                out[0] = errorLog;
                return true;
            case REG_AUTH_STATUS:
                out[0] = authStatus;
                return true;
        }
        return false;
    }

    bool write(uint16_t offset, std::span<const uint8_t> data) override
    {
        writeOffsets.push_back(offset);
        std::vector<uint8_t> bytes(data.begin(), data.end());
        switch (static_cast<uint16_t>(offset - base))
        {
            case REG_PASSWORD:
                passwordStatus = bytes == std::vector<uint8_t>(updatePw.begin(),
                                                               updatePw.end())
                                     ? 0x01
                                     : 0x00;
                return true;
            case REG_COMMAND:
                commands.push_back(bytes.at(0));
                busy = busyReadsAfterCommand;
                if (bytes[0] == CMD_AUTHENTICATE)
                {
                    authStatus = authResult;
                }
                return true;
            case REG_DATA:
                window = bytes;
                // A block of the wrong size shows up to the update as a failed write.
                return bytes.size() == blockSize;
            case REG_DATA_CRC:
                crcs.push_back({bytes.at(0), bytes.at(1)});
                return true;
            case REG_COMMIT:
                commit();
                return true;
        }
        return false;
    }

  private:
    // Judges the block in window against the last CRC sent, so a CRC must have been written before
    // the first commit: back() needs a non-empty vector. A mismatch logs 0x05, and rejectBlock
    // overrides either result with 0x1C. blocks.size() is read before the push, so it is the index
    // of the current block. A rejected block is recorded too, which is why rejecting index 2
    // leaves three blocks.
    void commit()
    {
        const uint16_t crc = blockCrc(window);
        const auto& sent = crcs.back();
        errorLog =
            (sent[0] == (crc & 0xFF) && sent[1] == (crc >> 8)) ? 0 : 0x05;
        if (rejectBlock && *rejectBlock == blocks.size())
        {
            errorLog = 0x1C;
        }
        blocks.push_back(window);
    }

    unsigned busy = 0;
    uint8_t errorLog = 0;
    // Starts non-zero, so an update that read the status without sending the authenticate command
    // would fail.
    uint8_t authStatus = 0xFF;
    std::vector<uint8_t> window;
};

struct Run
{
    bool ok;
    std::vector<std::string> errors;
};

Run program(FakeWindow& rm, size_t imageSize, const Password& pw = updatePw,
            BusyLimit limit = {})
{
    std::vector<uint8_t> image(imageSize);
    for (size_t i = 0; i < image.size(); ++i)
    {
        // i * 7 repeats every 256 bytes, and i / 256 adds one per block, so neighbouring blocks
        // differ: byte 0 is 0 and byte 256 is 1. A block sent twice or out of order would not look
        // like the right one.
        image[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    Run run{};
    run.ok = programRemoteUpdate(
        rm, rm.base, pw, image,
        [&](unsigned l, const std::string& t) {
            // Progress notes are dropped; the tests compare errors only.
            if (l == level::error)
            {
                run.errors.push_back(t);
            }
        },
        limit);
    return run;
}

struct UpdateCase
{
    const char* situation;
    size_t imageSize;
    std::function<void(FakeWindow&)> arrange;
    bool ok;
    size_t blocks;
    std::vector<uint8_t> commands;
    const char* error; // nullptr: none
};

TEST(RemoteUpdate, FollowsTheProtocolAndFailsOnWhatTheDeviceRejects)
{
    const std::vector<uint8_t> full{CMD_ERASE, CMD_AUTHENTICATE, CMD_POST_AUTH};
    // With blocks of 256 bytes, 1000 bytes make three blocks and the 232 left over are not sent,
    // while 200 bytes make none. The failing cases also pin down where the run stops: no
    // post-authentication command after a bad status, and no authentication after a rejected
    // block.
    const UpdateCase cases[] = {
        {"1000 bytes: three whole blocks", 1000, [](FakeWindow&) {}, true, 3,
         full, nullptr},
        {"200 bytes: no block, still erased and authenticated", 200,
         [](FakeWindow&) {}, true, 0, full, nullptr},
        {"authentication status non-zero",
         512,
         [](FakeWindow& rm) { rm.authResult = 0x01; },
         false,
         2,
         {CMD_ERASE, CMD_AUTHENTICATE},
         "The RM rejected the image: authentication status 0x1"},
        {"block 3 rejected: block 4 never sent",
         1024,
         [](FakeWindow& rm) { rm.rejectBlock = 2; },
         false,
         3,
         {CMD_ERASE},
         "Error Code: 0x1c"},
        {"busy bit unreadable after erase",
         512,
         [](FakeWindow& rm) { rm.busyUnreadable = true; },
         false,
         0,
         {CMD_ERASE},
         "Erase fail"},
    };
    for (const auto& c : cases)
    {
        FakeWindow rm;
        c.arrange(rm);
        auto run = program(rm, c.imageSize);
        EXPECT_EQ(run.ok, c.ok) << c.situation;
        EXPECT_EQ(rm.blocks.size(), c.blocks) << c.situation;
        EXPECT_EQ(rm.commands, c.commands) << c.situation;
        if (c.error != nullptr)
        {
            // Comparing the whole vector also catches a second message for the same failure.
            EXPECT_EQ(run.errors, std::vector<std::string>{c.error})
                << c.situation;
        }
        else
        {
            EXPECT_TRUE(run.errors.empty()) << c.situation;
        }
    }
}

TEST(RemoteUpdate, SendsEachBlockWithItsCrcLowByteFirst)
{
    FakeWindow rm;
    ASSERT_TRUE(program(rm, 768).ok);
    ASSERT_EQ(rm.blocks.size(), 3U);
    for (size_t k = 0; k < rm.blocks.size(); ++k)
    {
        const uint16_t crc = blockCrc(rm.blocks[k]);
        EXPECT_EQ(rm.crcs[k][0], crc & 0xFF);
        EXPECT_EQ(rm.crcs[k][1], crc >> 8);
    }
}

TEST(RemoteUpdate, WrongPasswordStopsBeforeTheErase)
{
    FakeWindow rm;
    auto run = program(rm, 512, Password{'w', 'r', 'o', 'n', 'g', '!', '!'});
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.errors, std::vector<std::string>{"Password incorrect"});
    // No command at all means that the erase was not sent either, so the device keeps what it
    // held.
    EXPECT_TRUE(rm.commands.empty());
}

TEST(RemoteUpdate, ADeviceThatStaysBusyFailsWithinTheLimit)
{
    FakeWindow rm;
    rm.stuckBusy = true;
    auto start = std::chrono::steady_clock::now();
    auto run = program(rm, 512, updatePw, BusyLimit{50ms, 1ms});
    // The busy limit is 50 ms; two seconds leave room for a slow machine and still catch a wait
    // that ignores the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.errors,
              std::vector<std::string>{"Erase fail: the RM stays busy"});
    EXPECT_TRUE(rm.blocks.empty());
}

TEST(RemoteUpdate, OffsetsWrapAt64KiB)
{
    FakeWindow rm;
    rm.base = 0xFFF0;
    ASSERT_TRUE(program(rm, 256).ok);
    // 0xFFF0 + 0x013E is 0x1012E, which is 0x012E in 16 bits.
    EXPECT_NE(std::find(rm.writeOffsets.begin(), rm.writeOffsets.end(), 0x012E),
              rm.writeOffsets.end());
}

} // namespace
} // namespace fusewarden
