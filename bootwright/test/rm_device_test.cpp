// The OAMs' power-manager devices on the simulated board: their hashes
// read through the real fusewarden against the stored rm.bin, their
// programming with fusewarden's tool at /usr/bin/fusewarden, and the
// replies fusewarden never gives from a small service in its place.

#include "board_test.hpp"
#include "imagestore/image_store.hpp"
#include "imagestore/version_texts.hpp"
#include "process.hpp"
#include "secureboot/rm_device.hpp"
#include "secureboot/secure_boot.hpp"
#include "standby_board.hpp"
#include "ubb_spi_board.hpp"

#include <nlohmann/json.hpp>

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using standby_board::consoleTexts;
using standby_board::ctl;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Strings in one source file are built from top to bottom, so store has to stay above the two
// paths made from it.
const std::string store = imageStoreRoot;
const std::string imageA = store + "/A/rm.bin";
const std::string imageB = store + "/B/rm.bin";
constexpr const char* rmBusName = "xyz.openbmc_project.rm";
// The SHA-256 of empty input, which the check is expected to print for an image it cannot read.
constexpr const char* emptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The OAMs' buses, OAM 0 to 7.
constexpr unsigned oamBus[8] = {5, 6, 7, 8, 9, 10, 11, 0};

// Gets the expected digest from the sha256sum tool, independently of the code under test. The tool
// prints the digest first and the file name after it, so the first 64 characters are the 32 bytes
// in hex. A failed run is recorded but does not stop the caller.
std::string sha256Of(const std::string& path)
{
    const auto run = common::process::run({"sha256sum", path});
    EXPECT_TRUE(run.ok()) << run.output;
    return run.output.substr(0, 64);
}

// Puts the same image into the device at 0x56 on each of the eight buses, so one digest is right
// for all channels.
void loadDevices(const std::string& image)
{
    for (unsigned bus : oamBus)
    {
        ctl("rm load " + std::to_string(bus) + " 0x56 " + image);
    }
}

// Both ends are included: passLines(0, 2) gives the lines of OAM0, OAM1 and OAM2.
std::vector<std::string> passLines(unsigned from, unsigned to)
{
    std::vector<std::string> lines;
    for (unsigned n = from; n <= to; ++n)
    {
        lines.push_back("OAM" + std::to_string(n) + " RM sha256 pass");
    }
    return lines;
}

// The lines among texts that name a channel's verdict or a failure.
std::vector<std::string> verdicts(const std::vector<std::string>& texts)
{
    std::vector<std::string> picked;
    for (const auto& t : texts)
    {
        // The search is case-sensitive, which is why "Failed" and "failed to make" are both
        // listed, and why the informational "Calculate RM image Sha256" line is not picked up.
        if (t.find("RM sha256") != std::string::npos ||
            t.find("Failed") != std::string::npos ||
            t.find("failed to make") != std::string::npos)
        {
            picked.push_back(t);
        }
    }
    return picked;
}

// "Eight OAMs whose power-manager devices hold side A's rm.bin, fusewarden
// serving, store sides A (version 258) and B (another image, version
// 0x0304)."
class RmDevicesHoldTheStoreImage : public ::testing::Test
{
  protected:
    // Runs once per suite, and RmUpdate is a suite of its own, so it starts its own daemon. The
    // pointer is released from its owner so that the suite's end, not the program's, decides when
    // the daemon goes.
    static void SetUpTestSuite()
    {
        fusewarden =
            standby_board::startOwner(
                {testing_board::buildPath("fusewarden/fusewarden")}, rmBusName)
                .release();
    }
    static void TearDownTestSuite()
    {
        delete fusewarden;
        fusewarden = nullptr;
    }

    void SetUp() override
    {
        ubb_spi_board::generate("A", {"--set", "rm.version=258"});
        // The different seed gives side B other content than side A; RmUpdate relies on this when
        // it loads one image and expects the check against the other to fail.
        ubb_spi_board::generate(
            "B", {"--set", "rm.seed=91", "--set", "rm.version=0x0304"});
        for (unsigned n = 0; n < 8; ++n)
        {
            ctl("oam plug " + std::to_string(n));
        }
        loadDevices(imageA);
    }
    void TearDown() override
    {
        // A test may have unplugged an OAM, so all eight are plugged again before anything else
        // uses the board.
        for (unsigned n = 0; n < 8; ++n)
        {
            ctl("oam plug " + std::to_string(n));
        }
    }

    // Runs CheckRMHash while its console output is captured, and hands the lines over when the
    // caller asks for them. Image is the file that the devices' hashes are compared with.
    static bool check(const std::string& image,
                      std::vector<std::string>* texts = nullptr)
    {
        bool result = false;
        auto lines = consoleTexts([&] { result = CheckRMHash(image); });
        if (texts != nullptr)
        {
            *texts = std::move(lines);
        }
        return result;
    }

    static inline testing_board::Daemon* fusewarden = nullptr;
};

TEST_F(RmDevicesHoldTheStoreImage, AllEightMatchingPassInChannelOrder)
{
    std::vector<std::string> texts;
    EXPECT_TRUE(check(imageA, &texts));
    EXPECT_EQ(verdicts(texts), passLines(0, 7));
    EXPECT_THAT(texts, Contains("RM image size = 5120"));
    EXPECT_THAT(texts,
                Contains("Calculate RM image Sha256 = " + sha256Of(imageA)));
    EXPECT_THAT(texts, Contains("OAM5 i2c_output_str =" + sha256Of(imageA)));
}

TEST_F(RmDevicesHoldTheStoreImage, AnAbsentOamFailsItsChannelOnly)
{
    ctl("oam unplug 3");
    std::vector<std::string> texts;
    EXPECT_FALSE(check(imageA, &texts));
    auto wanted = passLines(0, 2);
    // This line does not name its channel; its place between OAM2 and OAM4 is what ties it to the
    // unplugged OAM 3. The check is expected to go on with the remaining four.
    wanted.push_back("Failed to get RM HASH, eStatus=false");
    for (const auto& line : passLines(4, 7))
    {
        wanted.push_back(line);
    }
    EXPECT_EQ(verdicts(texts), wanted);
}

TEST_F(RmDevicesHoldTheStoreImage, AMissingImageMismatchesEveryChannel)
{
    std::vector<std::string> texts;
    // The check does not stop at a missing file: it reports size -1, hashes empty input and still
    // compares all eight channels, which therefore mismatch instead of failing to read.
    EXPECT_FALSE(check(store + "/A/none.bin", &texts));
    EXPECT_THAT(texts, Contains("RM image size = -1"));
    EXPECT_THAT(texts, Contains(std::string("Calculate RM image Sha256 = ") +
                                emptyDigest));
    std::vector<std::string> wanted;
    for (unsigned n = 0; n < 8; ++n)
    {
        wanted.push_back("OAM" + std::to_string(n) +
                         " RM sha256 hash does not match");
    }
    EXPECT_EQ(verdicts(texts), wanted);
}

// UpdateRMC takes the version of the header of the component's boot side:
// the active one when the boot partition record names the side in use.
struct UpdateCase
{
    const char* what;
    uint32_t rmSide; // the boot partition record's side of 0x800
    const char* image;
    // The version as eight hex digits: side A was generated with 258, which is 0x102, so
    // 0x00000102 is expected, and side B's 0x0304 gives 0x00000304.
    const char* version;
};

class RmUpdate :
    public RmDevicesHoldTheStoreImage,
    public ::testing::WithParamInterface<UpdateCase>
{};

TEST_P(RmUpdate, ProgramsEveryDeviceAndTheNextCheckPasses)
{
    const UpdateCase& c = GetParam();
    const std::string image = store + c.image;
    // The devices start with the other side's image. For rmSide 0 the target is A and they hold B,
    // so the failing check below proves that a later pass comes from the update.
    loadDevices(c.rmSide == 0 ? imageB : imageA);
    ASSERT_FALSE(check(image));

    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    // With side 0 in use, rmSide 0 makes the boot side the one in use and rmSide 1 the other one.
    // That is how the two cases reach different headers.
    service.InUseSide = 0;
    service.bootPartitionRecord.sides[0x800] = c.rmSide;
    service.rmStrategy = CreateImageProcessStrategy(service, 0x800);
    // The headers are loaded before UpdateRMC runs, as it takes its version from them. An ASSERT
    // in here returns from the lambda alone, so after a failure the test is marked failed but goes
    // on.
    consoleTexts([&] {
        ASSERT_TRUE(service.rmStrategy->FetchAHDR());
        ASSERT_TRUE(ProcessInactiveAHDR(service.rmStrategy, 0x800));
    });
    // Stores a version that neither side has, so the text read back after the update must have
    // been written by it.
    versionTexts().replace(rmVersionTextName, "0x0000ffff");
    const size_t before = standby_board::journalCountWithId(
        "Update.1.0.1.UpdateSuccessful",
        "RMC update successfully with image " + image);

    bool result = false;
    // A successful update is expected to leave the console silent; its result shows in the return
    // value, the stored version and the journal.
    EXPECT_THAT(consoleTexts([&] { result = UpdateRMC(service, image); }),
                ::testing::IsEmpty());
    EXPECT_TRUE(result);
    EXPECT_EQ(versionTexts().read(rmVersionTextName), c.version);
    EXPECT_EQ(standby_board::journalCountWithId(
                  "Update.1.0.1.UpdateSuccessful",
                  "RMC update successfully with image " + image),
              before + 1);
    // fusewarden's tool got the version text: its events carry it.
    EXPECT_FALSE(testing_board::journal(
                     {"REDFISH_MESSAGE_ARGS=RM_7," + std::string(c.version)})
                     .empty());
    // Reads the devices again through the running service, so the pass depends on what they now
    // hold and not on what the update reported.
    std::vector<std::string> texts;
    EXPECT_TRUE(check(image, &texts));
    EXPECT_EQ(verdicts(texts), passLines(0, 7));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RmUpdate,
    ::testing::Values(UpdateCase{"BootSideInUse", 0, "/A/rm.bin", "0x00000102"},
                      UpdateCase{"BootSideOther", 1, "/B/rm.bin",
                                 "0x00000304"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(RmDevicesHoldTheStoreImage, AnUnreadableImageFailsWithoutALine)
{
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    service.rmStrategy = CreateImageProcessStrategy(service, 0x800);
    const std::string missing = store + "/A/none.bin";
    // Starts as true, so the false expected below has to come from UpdateRMC itself.
    bool result = true;
    EXPECT_THAT(consoleTexts([&] { result = UpdateRMC(service, missing); }),
                ::testing::IsEmpty());
    EXPECT_FALSE(result);
    EXPECT_EQ(standby_board::journalCountWithId(
                  "Update.1.0.1.UpdateSuccessful",
                  "RMC update successfully with image " + missing),
              0U);
    // The devices keep what they held.
    EXPECT_TRUE(check(imageA));
}

// In fusewarden's place: answers that the real service never gives.
class RmServiceStandIn
{
  public:
    using HashReply = sdbus::Struct<bool, std::vector<uint8_t>>;
    // Per channel: a reply, or nothing for an error reply.
    std::vector<std::optional<HashReply>> hashes;
    // False is sent as an ordinary reply, while an empty value makes the method answer with an
    // error.
    std::optional<bool> refresh = true;
    // Counted on the connection's event loop thread and read on the test's thread, hence atomic.
    std::atomic<int> hashCalls{0};

    // Set hashes and refresh before calling this: once the event loop runs, its thread reads them
    // without a lock. The object is fully registered before the name is requested, so a client
    // that finds the name also finds the methods.
    void serve()
    {
        connection = sdbus::createSystemBusConnection();
        object =
            sdbus::createObject(*connection, "/xyz/openbmc_project/rm/Ctrl");
        const char* iface = "xyz.openbmc_project.rmIntf";
        object->registerMethod("GetSHA256HASH")
            .onInterface(iface)
            .implementedAs([this](uint32_t channel) {
                ++hashCalls;
                // A channel beyond the end of the list is answered like an empty entry, with an
                // error.
                if (channel >= hashes.size() || !hashes[channel])
                {
                    // sdbus-c++ turns an sdbus::Error thrown by a handler into a D-Bus error
                    // reply, so the caller sees a failed call and this program goes on.
                    throw sdbus::Error("xyz.openbmc_project.Error.Failed",
                                       "no hash");
                }
                return *hashes[channel];
            });
        object->registerMethod("UpdateAllFuncAreaAddr")
            .onInterface(iface)
            .implementedAs([this]() {
                if (!refresh)
                {
                    throw sdbus::Error("xyz.openbmc_project.Error.Failed",
                                       "no areas");
                }
                return *refresh;
            });
        object->finishRegistration();
        // An earlier suite's fusewarden may still be leaving the bus, and the name cannot be taken
        // while it has an owner. If the wait fails, the ASSERT leaves serve() without requesting
        // the name.
        ASSERT_TRUE(standby_board::waitFor(
            [] { return !testing_board::nameHasOwner(rmBusName); }));
        connection->requestName(rmBusName);
        connection->enterEventLoopAsync();
    }
    ~RmServiceStandIn()
    {
        // The connection is empty if serve() was not called. Otherwise the loop is stopped first,
        // so that no handler runs while the object goes away, and the name is given back for tests
        // that wait for it to be free.
        if (connection)
        {
            connection->leaveEventLoop();
            object.reset();
            connection->releaseName(rmBusName);
        }
    }

  private:
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> object;
};

// Turns two hex digits into one byte, so "e3b0" becomes 0xe3, 0xb0 and a 64-digit digest becomes
// 32 bytes. Extra appends that many filler bytes, to build a hash that is too long.
std::vector<uint8_t> digestBytes(const std::string& hex, size_t extra = 0)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        bytes.push_back(
            static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    bytes.insert(bytes.end(), extra, 0xA5);
    return bytes;
}

struct StandInCase
{
    const char* what;
    std::optional<bool> refresh;
    // The loop covers channels 0 to 7, so a value such as 9 means that all of them answer
    // correctly.
    unsigned channel; // the channel answering differently
    // A function instead of a fixed value, because the digest is not known until the test has
    // generated its image. An empty result stands for an error reply.
    std::optional<RmServiceStandIn::HashReply> (*reply)(const std::string&);
    bool result;
    std::vector<std::string> lines; // failure lines, in order
    // Shows whether the check went on: 8 when all channels were asked, 1 when it stopped at the
    // first.
    int hashCalls;
};

class RmStandInReplies : public ::testing::TestWithParam<StandInCase>
{};

TEST_P(RmStandInReplies, AsTheCheckReadsThem)
{
    const StandInCase& c = GetParam();
    ubb_spi_board::generate("A");
    const std::string digest = sha256Of(imageA);
    RmServiceStandIn standIn;
    standIn.refresh = c.refresh;
    for (unsigned n = 0; n < 8; ++n)
    {
        standIn.hashes.push_back(
            n == c.channel
                ? c.reply(digest)
                : RmServiceStandIn::HashReply{true, digestBytes(digest)});
    }
    // Comes after the loop that fills hashes, since the handlers read that list from another
    // thread.
    standIn.serve();
    std::vector<std::string> texts;
    // Starts as the opposite of the expected result, so a call that left it untouched would fail
    // the test.
    bool result = !c.result;
    texts = consoleTexts([&] { result = CheckRMHash(imageA); });
    EXPECT_EQ(result, c.result);
    std::vector<std::string> failures;
    for (const auto& t : verdicts(texts))
    {
        // Pass lines are dropped, so the table lists failures alone and the number of calls tells
        // how far the check got.
        if (t.find("pass") == std::string::npos)
        {
            failures.push_back(t);
        }
    }
    EXPECT_EQ(failures, c.lines);
    EXPECT_EQ(standIn.hashCalls.load(), c.hashCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RmStandInReplies,
    ::testing::Values(
        StandInCase{"ShortHashEndsTheCheck",
                    true,
                    0,
                    [](const std::string& d)
                        -> std::optional<RmServiceStandIn::HashReply> {
                        auto bytes = digestBytes(d);
                        // Half a digest. Unlike an error reply, a hash that is too short ends the
                        // whole check, so channels 1 to 7 are not asked and one call is counted.
                        bytes.resize(16);
                        return RmServiceStandIn::HashReply{true, bytes};
                    },
                    false,
                    {"Failed to copy RM HASH, hash.size()=16"},
                    1},
        StandInCase{
            "LongerHashPassesOnItsFirst32Bytes",
            true,
            4,
            [](const std::string& d)
                -> std::optional<RmServiceStandIn::HashReply> {
                // 32 digest bytes and 8 filler bytes make 40; the channel passes because the bytes
                // after the first 32 are not compared.
                return RmServiceStandIn::HashReply{true, digestBytes(d, 8)};
            },
            true,
            {},
            8},
        StandInCase{"RefreshFalseIsOnlyLogged",
                    false,
                    9,
                    [](const std::string&)
                        -> std::optional<RmServiceStandIn::HashReply> {
                        // Not reached, as channel 9 lies outside the loop. The case is about the
                        // refresh reply: false is logged, yet all eight hashes are still read and
                        // the check passes.
                        return std::nullopt;
                    },
                    true,
                    {"Failed to update function area address, eStatus=false"},
                    8},
        StandInCase{"ErrorRepliesFailTheirChannel",
                    std::nullopt,
                    2,
                    [](const std::string&)
                        -> std::optional<RmServiceStandIn::HashReply> {
                        // Channel 2 answers with an error and fails, but the check still asks the
                        // channels after it, so eight calls are counted. The refresh error before
                        // them does not end the check either.
                        return std::nullopt;
                    },
                    false,
                    {"Failed to update function area address, method call "
                     "error.",
                     "Failed to get RM HASH, method call error."},
                    8}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RmWithoutService, EveryCallFailsAsACallThatGotNoReply)
{
    // The case needs the name to have no owner, so it waits for an earlier service to leave the
    // bus.
    ASSERT_TRUE(standby_board::waitFor(
        [] { return !testing_board::nameHasOwner(rmBusName); }));
    ubb_spi_board::generate("A");
    bool result = true;
    const auto texts = consoleTexts([&] { result = CheckRMHash(imageA); });
    EXPECT_FALSE(result);
    const auto failures = verdicts(texts);
    // One line for the refresh and one for each of the eight channels: without a service the check
    // still tries them all. It is an ASSERT because failures[0] is read next.
    ASSERT_EQ(failures.size(), 9U);
    EXPECT_THAT(failures[0],
                HasSubstr("failed to make a d-bus call UpdateAllFuncAreaAddr, "
                          "ERROR= "));
    for (size_t n = 1; n < failures.size(); ++n)
    {
        EXPECT_THAT(failures[n],
                    HasSubstr("failed to make a d-bus call GetSHA256HASH, "
                              "ERROR= "));
    }
}

} // namespace
