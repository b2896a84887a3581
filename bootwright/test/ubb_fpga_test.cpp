// The UBB FPGA flash on the simulated board: read-back of both partitions
// through the SPI controller and its MTD device, the eROT's verification
// of the active one (busdock and the eROT model), the programming of
// staged images through the script stand-in, and the UBB SPI path lock.

#include "board_test.hpp"
#include "control_client.hpp"
#include "erot_endpoint.hpp"
#include "imagestore/image_store.hpp"
#include "imagestore/version_texts.hpp"
#include "process.hpp"
#include "secureboot/ubb_fpga_device.hpp"
#include "secureboot/ubb_spi_path.hpp"
#include "standby_board.hpp"
#include "ubb_spi_board.hpp"

#include <semaphore.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using standby_board::consoleTexts;
using standby_board::ctl;
using standby_board::journalCountWithId;
using namespace ubb_spi_board;
using ::testing::Contains;
using ::testing::Not;

const std::string store = imageStoreRoot;

// Takes the side in upper case, as the image store names it. The simulated flash names its
// partitions in lower case, so callers convert between the two.
std::string flashImage(const std::string& side)
{
    return store + "/ubb-fpga-" + side + ".flash";
}

// Returns what the simulated flash holds right now, so a comparison after programming sees the new
// content.
std::string partition(const std::string& side, size_t length)
{
    return flashBytes("fpga-" + side, length);
}

// One text with the binds, unbinds, overlaps and transfers since the counters were last cleared,
// so a single comparison checks them all.
std::string counts()
{
    return ctl("spi counts");
}

// "Both store sides generated, each partition of the UBB FPGA's flash
// holding its side's image, the driver unbound, busdock serving the eROT."
class UbbFpgaFlash : public ::testing::Test
{
  protected:
    // One busdock serves the whole suite. SetUp starts another if a test has left it no longer
    // serving, so the tests don't depend on their order.
    static void SetUpTestSuite()
    {
        busdock = std::make_unique<erot_endpoint::Busdock>();
    }
    static void TearDownTestSuite()
    {
        busdock.reset();
    }

    void SetUp() override
    {
        if (!busdock->serving())
        {
            busdock = std::make_unique<erot_endpoint::Busdock>();
        }
        erot_endpoint::factoryErot();
        ASSERT_TRUE(PrepareScratchArea());
        for (const char* side : {"a", "b"})
        {
            // The store wants A and B where the flash wants a and b. The seed is the letter's
            // character code, 97 or 98, so the two partitions differ and a read of the wrong one
            // is noticed.
            const std::string upper = side[0] == 'a' ? "A" : "B";
            generate(upper,
                     {"--set", "ubb-fpga.seed=" + std::to_string(side[0])});
            ctl(std::string("spi load fpga-") + side + " " + flashImage(upper));
        }
        idlePath();
        sem_init(&section, 0, 0);
    }

    void TearDown() override
    {
        // Every read gives the flash back.
        EXPECT_FALSE(SpiControllerBound());
        // This holds after failed reads too: the FailingRead cases end here as well, so an error
        // path that keeps the driver bound or the select line high fails its test.
        EXPECT_EQ(standby_board::line("SMC_UBB_FPGA_SPI_SEL"), 0);
        EXPECT_EQ(ctl("spi overlaps"), "0");
    }

    // The header has to be fetched before use, because it fills activeAhdr, from which the payload
    // size is taken. A strategy for side 0 has partition A as the active one and B as the inactive
    // one.
    std::shared_ptr<ImageProcessStrategy> strategy(uint8_t side)
    {
        auto s = CreateImageProcessStrategy(handle, side, 0x400);
        EXPECT_TRUE(s && s->FetchAHDR());
        return s;
    }

    static inline std::unique_ptr<erot_endpoint::Busdock> busdock;
    // Declared before handle, which stores its address. SetUp initialises it with a count of 0, so
    // a wait on it blocks until someone posts.
    sem_t section{};
    BootSectionHandle handle{&section, true};
};

// Both sides take a turn as the active one, since the order of the reads, the dump files and the
// choice of the verified image all depend on it.
TEST_F(UbbFpgaFlash, BothPartitionsAreReadAndTheActiveOneVerified)
{
    for (uint8_t active : {0, 1})
    {
        SCOPED_TRACE(int{active});
        auto s = strategy(active);
        const uint32_t vs = s->activeAhdr.verifiablePayloadSize;
        const size_t verifying =
            journalCountWithId("Update.1.0.1.VerifyingAtComponent");
        bool ok = false;
        const auto lines = consoleTexts([&] { ok = VerifyUBBFPGAImage(*s); });
        EXPECT_TRUE(ok);
        const std::string first = active == 0 ? "A" : "B";
        const std::string second = active == 0 ? "B" : "A";
        // The active partition is read before the inactive one, and both reads use the payload
        // size of the active header.
        EXPECT_TRUE(standby_board::inOrder(
            lines,
            {"ReadUBBFPGAAHDR, vs = " + std::to_string(vs) + " ",
             "UBB-FPGA active verifiable payload size " + std::to_string(vs),
             "ReadUBBFPGA Flashing partition " + first,
             "Load UBB-FPGA image from device to [" + s->activeDumpPath + "]",
             "Load UBB-FPGA image from /dev/mtd5",
             "ReadUBBFPGA Flashing partition " + second,
             "Load UBB-FPGA image from device to [" + s->inactiveDumpPath +
                 "]"}));
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole binary images.
        EXPECT_TRUE(fileBytes(s->activeDumpPath) ==
                    partition(first == "A" ? "a" : "b", vs));
        EXPECT_TRUE(fileBytes(s->inactiveDumpPath) ==
                    partition(second == "A" ? "a" : "b", vs));
        // Two partitions are read, but one verification is announced, because the inactive image
        // is just dumped.
        EXPECT_EQ(journalCountWithId("Update.1.0.1.VerifyingAtComponent"),
                  verifying + 1);
        // Each read binds the driver, copies once and unbinds it again, which makes two of each
        // for two partitions. Clearing the counters afterwards lets the second pass expect the
        // same numbers.
        EXPECT_EQ(counts(), "binds=2 unbinds=2 overlaps=0 transfers=2");
        ctl("spi clear");
    }
}

// The strategy can still be created after the erase, so the failure comes from the content of the
// partition and not from a header that can't be read.
TEST_F(UbbFpgaFlash, PartitionDifferingFromTheStoreFailsVerification)
{
    ctl("spi erase fpga-a");
    auto s = strategy(0);
    const size_t failed = journalCountWithId("Update.1.0.1.VerificationFailed",
                                             "Verify UBB-FPGA image failed!!!");
    EXPECT_FALSE(VerifyUBBFPGAImage(*s));
    EXPECT_EQ(journalCountWithId("Update.1.0.1.VerificationFailed",
                                 "Verify UBB-FPGA image failed!!!"),
              failed + 1);
}

TEST_F(UbbFpgaFlash, DumpHoldsExactlyTheRequestedBytes)
{
    auto s = strategy(0);
    // The sizes cover a round block, one with four bytes more, less than a block, and nothing.
    // From 4100 on they shrink, so a dump that isn't truncated keeps old bytes and fails the size
    // check. Size 0 succeeds with an empty file.
    for (uint32_t size : {4096U, 4100U, 300U, 0U})
    {
        SCOPED_TRACE(size);
        // Partition 1 is the inactive one for side 0, which is why the inactive dump is read
        // below.
        ASSERT_TRUE(ReadUBBFPGA(*s, 1, size));
        const std::string dump = fileBytes(s->inactiveDumpPath);
        EXPECT_EQ(dump.size(), size);
        EXPECT_TRUE(dump == partition("b", size));
    }
}

TEST_F(UbbFpgaFlash, BoundDriverIsUnboundFirst)
{
    ASSERT_TRUE(BindSpiController());
    // The counters are cleared after the manual bind, so that bind doesn't count. The read then
    // shows one bind but two unbinds: the first removes the driver that was left bound, the second
    // ends the read.
    ctl("spi clear");
    auto s = strategy(0);
    EXPECT_TRUE(ReadUBBFPGA(*s, 0, 512));
    EXPECT_EQ(counts(), "binds=1 unbinds=2 overlaps=0 transfers=1");
}

struct ReadFault
{
    const char* name;
    const char* inject;
    const char* line; // the console line the failure writes
    bool copied;      // the copy started (and left no complete dump)
};

class FailingRead :
    public UbbFpgaFlash,
    public ::testing::WithParamInterface<ReadFault>
{};

// A failed read answers false; a copy that fails leaves no earlier
// read-back that could be hashed as the device's image.
TEST_P(FailingRead, AnswersFalseAndLeavesNoStaleDump)
{
    auto s = strategy(0);
    // A good read of the same partition and size comes first, so that a complete dump exists which
    // the failing read could wrongly leave behind.
    ASSERT_TRUE(ReadUBBFPGA(*s, 0, 8192));
    ctl(GetParam().inject);
    bool ok = true;
    const auto lines = consoleTexts([&] { ok = ReadUBBFPGA(*s, 0, 8192); });
    EXPECT_FALSE(ok);
    EXPECT_THAT(lines, Contains(GetParam().line));
    // The other faults strike before the copy begins, and for them nothing is claimed about the
    // earlier dump.
    if (GetParam().copied)
    {
        EXPECT_FALSE(fileBytes(s->activeDumpPath) == partition("a", 8192));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingRead,
    ::testing::Values(
        ReadFault{"NoMtdAfterTheBind", "spi mtd missing",
                  "Failed to find the device to load UBB-FPGA image", false},
        ReadFault{"CopyFails", "spi fail-reads 1", "UBB FPGA image dump failed",
                  true},
        ReadFault{"PartitionLineMissing",
                  "line fault SMC_UBB_FLASH_AB_SEL absent",
                  "Fail to Set SMC_UBB_FLASH_AB_SEL to low.", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Staged images ----------------------------------------------------------

struct Staged
{
    const char* name;
    bool a;
    bool b;
    const char* plan; // exit statuses of the script's runs
    bool result;
    std::vector<std::string> programmed; // partitions, in order
    bool aKept;
    bool bKept;
};

class StagedImage :
    public UbbFpgaFlash,
    public ::testing::WithParamInterface<Staged>
{};

TEST_P(StagedImage, IsProgrammedIntoItsPartition)
{
    const Staged& c = GetParam();
    versionTexts().replace("UBB_FPGA", "0x00010203");
    std::map<std::string, std::string> images;
    for (const auto& [side, staged] : {std::pair{"A", c.a}, {"B", c.b}})
    {
        if (staged)
        {
            // Seeds 91 and 92 differ from those used in SetUp, so the staged images differ from
            // what the flash already holds and a run that programs nothing is noticed.
            generate(side, {"--stage-ubb-fpga", "--set",
                            std::string("ubb-fpga.seed=") +
                                (std::string(side) == "A" ? "91" : "92")});
            // Read now, because a successful update removes the staged file and it couldn't be
            // compared later.
            images[side] = fileBytes(store + "/" + side + "/ubb-fpga.bin");
        }
    }
    ctl(std::string("script plan gatearray-burn.sh ") + c.plan);
    const size_t done = journalCountWithId("Update.1.0.1.UpdateSuccessful",
                                           "ubb-fpga update successfully.");
    bool ok = !c.result;
    const auto lines = consoleTexts([&] { ok = PostUpdateUBBFPGA(); });
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(lines.front(), "*** Do Post Update UBB FPGA ***");
    // Failed runs count too, while a partition behind a failure gets no run: in AFails the script
    // runs once although both images are staged.
    EXPECT_EQ(ctl("script runs gatearray-burn.sh"),
              std::to_string(c.programmed.size()));
    for (size_t i = 0; i < c.programmed.size(); ++i)
    {
        const std::string& side = c.programmed[i];
        const std::string path = store + "/" + side + "/ubb-fpga.bin";
        // The script gets the image path, the side and the version text, in this order. The
        // version is the one put into versionTexts at the start of the test.
        EXPECT_EQ(ctl("script args gatearray-burn.sh " + std::to_string(i)),
                  path + " " + side + " 0x00010203");
        EXPECT_THAT(lines, Contains("*** The UBB Image is in " + store + "/" +
                                    side + ", starts programming it. ***"));
    }
    size_t succeeded = 0;
    for (const auto& [side, image] : images)
    {
        const bool kept = side == "A" ? c.aKept : c.bKept;
        EXPECT_EQ(fs::exists(store + "/" + side + "/ubb-fpga.bin"), kept)
            << side;
        // A removed file is the sign of success. It must go together with the image in the right
        // partition and with one journal entry, which is why the successes are counted here.
        if (!kept)
        {
            ++succeeded;
            EXPECT_TRUE(partition(side == "A" ? "a" : "b", image.size()) ==
                        image);
        }
    }
    EXPECT_EQ(journalCountWithId("Update.1.0.1.UpdateSuccessful",
                                 "ubb-fpga update successfully."),
              done + succeeded);
    if (!c.result)
    {
        // The code is the raw wait status, in which the exit status sits in the upper byte: exit 1
        // gives 1 * 256.
        EXPECT_EQ(lines.back(), "ubb-fpga update failed with return code: 256");
    }
}

// A goes before B. In BFails the finished A is removed while B stays staged for another try; in
// AFails both stay, since B isn't started after a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, StagedImage,
    ::testing::Values(
        Staged{"None", false, false, "", true, {}, false, false},
        Staged{"AOnly", true, false, "", true, {"A"}, false, false},
        Staged{"BOnly", false, true, "", true, {"B"}, false, false},
        Staged{"Both", true, true, "", true, {"A", "B"}, false, false},
        Staged{"AFails", true, true, "1", false, {"A"}, true, true},
        Staged{"BFails", true, true, "0 1", false, {"A", "B"}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The path lock
// -----------------------------------------------------------

// Read-backs and programming runs on parallel threads take turns on the
// path: the board sees no overlapping use.
TEST_F(UbbFpgaFlash, ParallelReadsAndProgrammingTakeTurns)
{
    // Both readers share this strategy but read different partitions, so each writes a dump file
    // of its own and they compete for the SPI path alone.
    auto s = strategy(0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        // The loop variable is captured by value, because it changes while the thread is already
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
            {
                failures += !ReadUBBFPGA(*s, static_cast<uint8_t>(t), 4100);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i)
        {
            // Staged anew in each round, since a successful update removes the file. The temporary
            // stream is closed at the end of the statement, so the image is complete before the
            // update reads it.
            std::ofstream(store + "/B/ubb-fpga.bin", std::ios::binary)
                << fileBytes(flashImage("B"));
            failures += !PostUpdateUBBFPGA();
        }
    });
    // All threads must have ended before the counter is read and before the strategy they use by
    // reference is destroyed.
    for (auto& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    // Five rounds with one staged image give five runs, so no update was dropped while the path
    // was busy. That no two uses overlapped is checked in TearDown.
    EXPECT_EQ(ctl("script runs gatearray-burn.sh"), "5");
}

} // namespace
