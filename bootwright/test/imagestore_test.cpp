// The image store on the simulated board: stores written by ubb-imagegen
// into /var/lib/images (the environment's own), the header readers and
// digests, the bundle version sent to the OAMs' RMs, the inactive-side
// reader, the scratch area and the mount checks.

#include "board_test.hpp"
#include "secureboot/component_ids.hpp"
#include "control_client.hpp"
#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "process.hpp"
#include "standby_board.hpp"
#include "time.hpp"
#include "imagestore/version_texts.hpp"

#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using standby_board::consoleTexts;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using Digest = std::array<uint8_t, 48>;

// Lowercase hex of n raw bytes, two digits a byte, so a 48-byte digest compares directly with the
// 96-digit text printed by ubb-imagegen.
std::string hex(const uint8_t* bytes, size_t n)
{
    return BytesToHexString(bytes, static_cast<uint32_t>(n));
}

// Computes the expected SHA-384 straight from OpenSSL's one-shot call, which keeps the check
// independent of the store's own hashing code. The 48 bytes of Digest are exactly what EVP_sha384
// writes.
Digest sha384Of(const std::string& bytes)
{
    Digest d{};
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha384(),
               nullptr);
    return d;
}

// A file that cannot be opened reads as an empty string here, so a comparison with non-empty text
// also proves that the file exists.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line of a test reads it. Old contents are cut off, not partly overwritten.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes one side of the store with ubb-imagegen; answers each
// component's digest column (SHA-384 of the whole image file).
std::map<std::string, std::string> generate(
    const std::string& side, const std::vector<std::string>& options = {})
{
    // Clearing the side first means that a file left out by an option such as "bin=none" is really
    // absent, and that a defect set by an earlier call does not carry over into this one.
    fs::remove_all(std::string(imageStoreRoot) + "/" + side);
    std::vector<std::string> argv{
        testing_board::buildPath("sim/imagegen/ubb-imagegen"), "--out",
        std::string(imageStoreRoot) + "/" + side};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto run = common::process::run(argv);
    // The generator's output is attached to the failure text. EXPECT is used because ASSERT cannot
    // return from a function with a result, so the parsing below still runs after a failed start.
    EXPECT_TRUE(run.ok()) << run.output;
    std::map<std::string, std::string> digests;
    std::istringstream lines(run.output);
    std::string name, id, size, digest;
    // Each row has five whitespace-separated columns, and the loop ends at the first row that
    // lacks one of the first four.
    while (lines >> name >> id >> size >> digest)
    {
        std::string inHeader;
        // The fifth column has to be consumed although it is not used; left in the stream it would
        // be taken for the name of the next row.
        lines >> inHeader;
        digests[name] = digest;
    }
    return digests;
}

// Builds the option pair that changes one property of one component: setOf("rm", "magic=RDHA")
// gives "--set" and "rm.magic=RDHA". The rest of the side is generated as usual.
std::vector<std::string> setOf(const std::string& component,
                               const std::string& setting)
{
    return {"--set", component + "." + setting};
}

// ---- Text forms and identifiers -------------------------------------------

TEST(TextForms, HexAndPrintableTexts)
{
    EXPECT_EQ(ToHexString(0x601), "0x601");
    // Three digits are the minimum width: 16 is hex 10 and gets one leading zero, while 0x1234
    // above that width is printed in full.
    EXPECT_EQ(ToHexString(16), "0x010");
    EXPECT_EQ(ToHexString(0x1234), "0x1234");
    const uint8_t bytes[] = {0x41, 0x42, 0x01, 0x43, 0x00, 0x44};
    // A stream built this way starts writing at position 0 without clearing its text, so a plain
    // write of four characters would leave "AB.Ctext". Expecting "AB.C" shows that the old
    // contents are dropped.
    std::ostringstream text("old text");
    // The unprintable 0x01 becomes a dot, and the zero byte ends the text, so the 0x44 after it
    // does not appear although the length given is 6.
    ToPrintableString(bytes, 6, &text);
    EXPECT_EQ(text.str(), "AB.C");
    ToPrintableString(bytes, 6, nullptr); // no stream: nothing to do
    EXPECT_EQ(BytesToHexString(bytes, 3), "414201");
    EXPECT_EQ(BytesToHexString(bytes, 0), "");
    std::string sha = "untouched";
    EXPECT_TRUE(CalculateSha256Hex("abc", sha));
    EXPECT_EQ(sha, "ba7816bf8f01cfea414140de5dae2223"
                   "b00361a396177a9cb410ff61f20015ad");
}

// The four names of one component differ in small ways that their users depend on: 0x800 is "RM"
// but has the suffix "RMC", and 0x300 has a hyphen as a service and an underscore in reports.
// Identifiers without an entry, such as 0x603 just past the last retimer, give empty texts.
TEST(TextForms, IdentifierTables)
{
    struct Row
    {
        uint32_t id;
        const char* retimer;
        const char* service;
        const char* report;
        const char* suffix;
    };
    for (const Row& r : std::vector<Row>{
             {0x600, "retimer", "Retimer", "Retimer", "Retimer"},
             {0x601, "retimer-1", "Retimer_1", "Retimer_1", "Retimer_1"},
             {0x602, "retimer-2", "Retimer_2", "Retimer_2", "Retimer_2"},
             {0x603, "", "", "", ""},
             {0x103, "", "", "", ""},
             {0x800, "", "RM", "RM", "RMC"},
             {0x100, "", "ROT", "EROT", "EROT"},
             {0x300, "", "SMC-FPGA", "SMC_FPGA", "SMC_FPGA"}})
    {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(RetimerNameFromComponentId(r.id), r.retimer);
        EXPECT_EQ(ServiceNameOf(r.id), r.service);
        EXPECT_EQ(ReportNameOf(r.id), r.report);
        EXPECT_EQ(InterfaceSuffixOf(r.id), r.suffix);
    }
}

// ---- File digests ----------------------------------------------------------

class ImageFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fs::create_directories(dir);
        // The 0xAA fill is a marker: a failing call that wrote any part of the digest would
        // disturb it.
        digest.fill(0xAA);
    }
    const std::string dir = "/run/hash-test";
    const std::string path = dir + "/image.bin";
    Digest digest{};
};

TEST_F(ImageFile, DigestCoversTheWholeFileOfAtLeastTheMinimum)
{
    // Pairs a file size with the minimum passed to CalculateHash. The cases cover a size equal to
    // the minimum, one above it, no minimum at all, and an empty file, whose digest is that of
    // zero bytes and still counts as success.
    struct Case
    {
        size_t size;
        uint32_t minimum;
    };
    for (const Case c : {Case{5000, 5000}, Case{5000, 100}, Case{8192, 8192},
                         Case{4096, 0}, Case{0, 0}})
    {
        SCOPED_TRACE(c.size);
        const std::string bytes(c.size, 'x');
        writeFile(path, bytes);
        bool ok = false;
        const auto lines =
            consoleTexts([&] { ok = CalculateHash(path, c.minimum, digest.data()); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(digest, sha384Of(bytes));
        EXPECT_THAT(lines, Contains("Real file size: [" +
                                    std::to_string(c.size) + "]"));
        EXPECT_THAT(lines, Contains("Total " + std::to_string(c.size) +
                                    " bytes read from file"));
        EXPECT_THAT(lines, Contains("Dump 48 bytes SHA-384 hash:"));
        EXPECT_THAT(lines, Contains(std::string(75, '-')));
        // CalculateFileSha384 takes no minimum and must agree with CalculateHash on the same file.
        Digest quiet{};
        EXPECT_TRUE(CalculateFileSha384(path, quiet.data()));
        EXPECT_EQ(quiet, digest);
    }
}

TEST_F(ImageFile, ShortUnreadableOrMissingFileLeavesTheDigest)
{
    // 400 bytes against a minimum of 500 is refused with both numbers in the message; equality
    // would pass, as the 5000/5000 case above shows.
    writeFile(path, std::string(400, 'y'));
    auto lines = consoleTexts(
        [&] { EXPECT_FALSE(CalculateHash(path, 500, digest.data())); });
    EXPECT_THAT(lines, Contains("Unexpected file size [400 < 500]"));
    // A directory opens but fails its first read.
    lines = consoleTexts(
        [&] { EXPECT_FALSE(CalculateHash(dir, 0, digest.data())); });
    EXPECT_THAT(lines, Contains("Read 0 bytes from file. Failed before EOF"));
    EXPECT_FALSE(CalculateFileSha384(dir, digest.data()));
    lines = consoleTexts([&] {
        EXPECT_FALSE(CalculateHash(dir + "/none", 0, digest.data()));
    });
    EXPECT_THAT(lines, Contains("Failed to open file [" + dir + "/none]"));
    // One comparison at the end covers the four failing calls above, since they were all given the
    // same marked buffer.
    Digest untouched;
    untouched.fill(0xAA);
    EXPECT_EQ(digest, untouched);
}

// ---- Strategies ------------------------------------------------------------

struct StrategyCase
{
    uint32_t id;
    const char* stem;
};
// Identifier and file stem of each image that has a strategy. The stem is the common part of the
// .bin, .ahdr and dump names.
const StrategyCase strategies[] = {
    {0x400, "ubb-fpga"}, {0x500, "ifwi"}, {0x600, "retimer"},
    {0x601, "retimer-1"}, {0x602, "retimer-2"}, {0x700, "vr"},
    {0x800, "rm"},       {0x900, "fwbundle"}};

// Checks the dynamic type behind the base pointer. The default branch stands for the three retimer
// identifiers 0x600 to 0x602, which share one class, so a new row in the table above with a class
// of its own needs a case here.
bool isKind(uint32_t id, ImageProcessStrategy* s)
{
    switch (id)
    {
        case 0x400:
            return dynamic_cast<UBBFPGAImageStrategy*>(s) != nullptr;
        case 0x500:
            return dynamic_cast<IFWIImageStrategy*>(s) != nullptr;
        case 0x700:
            return dynamic_cast<VRImageStrategy*>(s) != nullptr;
        case 0x800:
            return dynamic_cast<RMCImageStrategy*>(s) != nullptr;
        case 0x900:
            return dynamic_cast<BundleImageStrategy*>(s) != nullptr;
        default:
            return dynamic_cast<RetimerImageStrategy*>(s) != nullptr;
    }
}

TEST(Strategies, PathsFollowTheInUseSide)
{
    // Side 0 means A in use; any other value tried here, including 5, selects B as the active side
    // and A as the inactive one. The number itself is kept unchanged in activeSide.
    for (uint8_t side : {0, 1, 5})
    {
        const std::string a = side == 0 ? "/A/" : "/B/";
        const std::string b = side == 0 ? "/B/" : "/A/";
        for (const auto& c : strategies)
        {
            SCOPED_TRACE(std::string(c.stem) + " side " + std::to_string(side));
            const auto s = CreateImageProcessStrategy({}, side, c.id);
            ASSERT_TRUE(s);
            EXPECT_TRUE(isKind(c.id, s.get()));
            const std::string stem = c.stem;
            EXPECT_EQ(s->activeImagePath, "/var/lib/images" + a + stem + ".bin");
            EXPECT_EQ(s->activeAhdrPath, "/var/lib/images" + a + stem + ".ahdr");
            EXPECT_EQ(s->inactiveImagePath, "/var/lib/images" + b + stem + ".bin");
            EXPECT_EQ(s->inactiveAhdrPath, "/var/lib/images" + b + stem + ".ahdr");
            EXPECT_EQ(s->activeDumpPath, "/tmp/secure-boot" + a + stem + ".bin");
            EXPECT_EQ(s->inactiveDumpPath, "/tmp/secure-boot" + b + stem + ".bin");
            // The IFWI prefix follows the active side and is set for each kind of strategy, not
            // just for 0x500.
            EXPECT_EQ(s->ifwiDumpPrefix, "/tmp/secure-boot" + a + "IFWI_Dev_");
            EXPECT_EQ(s->activeSide, side);
        }
    }
    // Identifiers without a strategy yield a null pointer, among them the neighbours 0x603 and
    // 0x901 of valid ones, so callers have to test the result.
    for (uint32_t id : {0x100, 0x104, 0x200, 0x300, 0x603, 0x901})
    {
        EXPECT_EQ(CreateImageProcessStrategy({}, 0, id), nullptr) << id;
    }
}

// "Side A in use, a main-road store on both sides."
class MainRoadStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Only the digests of side A are kept, because the tests compare them with the active
        // hash. Side B gets another seed.
        digests = generate("A");
        generate("B", {"--seed", "7"});
    }

    // Makes a strategy for side A in use and fills its active header and hash with 0xAA, so that
    // untouched() can tell whether FetchAHDR wrote to them. The identifier must be one that has a
    // strategy, since the pointer is used without a test. The inactive fields are not marked.
    std::shared_ptr<ImageProcessStrategy> strategy(uint32_t id)
    {
        auto s = CreateImageProcessStrategy({}, 0, id);
        std::memset(&s->activeAhdr, 0xAA, sizeof(AHDR));
        std::memset(s->activeHash, 0xAA, sizeof s->activeHash);
        return s;
    }

    // True when all n bytes still hold the 0xAA marker set by strategy().
    static bool untouched(const void* bytes, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(bytes);
        return std::all_of(p, p + n, [](uint8_t b) { return b == 0xAA; });
    }

    std::map<std::string, std::string> digests;
};

TEST_F(MainRoadStore, FetchReadsDumpsAndDigestsTheActiveImage)
{
    for (uint32_t id : {0x500, 0x600, 0x700, 0x800})
    {
        auto s = strategy(id);
        std::vector<std::string> lines;
        bool ok = false;
        lines = consoleTexts([&] { ok = s->FetchAHDR(); });
        ASSERT_TRUE(ok) << id;
        // The digest map is keyed by component name. Retimers have a name function; for the others
        // it returns an empty text and the stem of the image path serves, for example "rm" from
        // /var/lib/images/A/rm.bin.
        const std::string name = RetimerNameFromComponentId(id).empty()
                                     ? fs::path(s->activeImagePath).stem().string()
                                     : RetimerNameFromComponentId(id);
        EXPECT_EQ(hex(s->activeHash, 48), digests.at(name));
        EXPECT_EQ(s->activeAhdr.componentId, id);
        // The order matters: the header is read and dumped first, and hashing the image comes
        // last, because the header decides whether and with what minimum size the image is hashed.
        EXPECT_TRUE(standby_board::inOrder(
            lines, {"Fetch AHDR image: [" + s->activeAhdrPath + "]",
                    "AHDR size: [578]", "Read 578 bytes from AHDR",
                    "Dump AHDR [" + s->activeAhdrPath + "]:",
                    "Header Magic Value=[\"AHDR\"]",
                    "Header Version=[0x00000001]", "Flags=[0x0000]",
                    "Component ID=[0x" + hex4(id) + "]",
                    "Calculate hash for FW image: [" + s->activeImagePath +
                        "]"}));
    }
}

TEST_F(MainRoadStore, BrokenHeadersAreRefusedBeforeTheDigest)
{
    // The size must match exactly: empty, one byte short and one byte long are all refused. The
    // header buffer keeps its marker, so the size is checked before anything is read into it.
    for (const char* size : {"0", "577", "579"})
    {
        generate("A", setOf("rm", std::string("header-size=") + size));
        auto s = strategy(0x800);
        const auto lines =
            consoleTexts([&] { EXPECT_FALSE(s->FetchAHDR()); });
        EXPECT_THAT(lines, Contains("Unexpected AHDR size [" +
                                    std::string(size) + " != 578]"));
        EXPECT_TRUE(untouched(&s->activeAhdr, sizeof(AHDR))) << size;
    }

    generate("A", setOf("rm", "magic=RDHA"));
    auto s = strategy(0x800);
    auto lines = consoleTexts([&] { EXPECT_FALSE(s->FetchAHDR()); });
    // The header is dumped before its magic is judged, so the log shows the wrong value and then
    // the refusal as its last line. The hash keeps its marker because the image is not reached.
    EXPECT_THAT(lines, Contains("Header Magic Value=[\"RDHA\"]"));
    EXPECT_EQ(lines.back(), "Header Magic Value check failed");
    EXPECT_TRUE(untouched(s->activeHash, 48));

    // The verifiable size in the header is the minimum for the image file. The generated image has
    // 5120 bytes, so a header asking for 6000 makes the fetch fail.
    generate("A", setOf("rm", "verifiable=6000"));
    s = strategy(0x800);
    lines = consoleTexts([&] { EXPECT_FALSE(s->FetchAHDR()); });
    EXPECT_THAT(lines, Contains("Unexpected file size [5120 < 6000]"));

    // A full payload size of 4096 is below the 5120 bytes of the file and is still accepted: it is
    // printed, but does not limit the file.
    generate("A", setOf("rm", "full=4096"));
    s = strategy(0x800);
    lines = consoleTexts([&] { EXPECT_TRUE(s->FetchAHDR()); });
    EXPECT_THAT(lines, Contains("Full Payload Size=[0x00001000(4096)]"));

    generate("A", setOf("rm", "bin=none"));
    s = strategy(0x800);
    lines = consoleTexts([&] { EXPECT_FALSE(s->FetchAHDR()); });
    EXPECT_THAT(lines, Contains("Failed to open file [" + s->activeImagePath +
                                "]"));
    generate("A", setOf("rm", "ahdr=none"));
    s = strategy(0x800);
    lines = consoleTexts([&] { EXPECT_FALSE(s->FetchAHDR()); });
    EXPECT_THAT(lines, Contains("Failed to open AHDR image"));
}

// For 0x400 the fetch ends after the header. No image hash is taken, so activeHash keeps its
// marker, and the log lines are worded differently from those of the other strategies.
TEST_F(MainRoadStore, UbbFpgaReaderTakesTheHeaderOnly)
{
    auto s = strategy(0x400);
    auto lines = consoleTexts([&] { EXPECT_TRUE(s->FetchAHDR()); });
    EXPECT_EQ(lines.front(), "Read active AHDR [/var/lib/images/A/ubb-fpga.ahdr]");
    EXPECT_THAT(lines, Contains("Dump AHDR [/var/lib/images/A/ubb-fpga.ahdr]:"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Calculate hash"))));
    EXPECT_TRUE(untouched(s->activeHash, 48));

    generate("A", setOf("ubb-fpga", "magic=RDHA"));
    s = strategy(0x400);
    lines = consoleTexts([&] { EXPECT_FALSE(s->FetchAHDR()); });
    EXPECT_EQ(lines.back(), "AHDR Header Magic Value check failed");
    generate("A", setOf("ubb-fpga", "header-size=600"));
    s = strategy(0x400);
    lines = consoleTexts([&] { EXPECT_FALSE(s->FetchAHDR()); });
    EXPECT_EQ(lines.back(), "Unexpected AHDR size [600 != 578]");
}

TEST_F(MainRoadStore, VersionTextOfTheRequestedSide)
{
    auto s = strategy(0x500);
    // The bytes are copied into the integer in memory order, so on a little-endian machine 04 03
    // 02 01 reads back as 0x01020304.
    const uint8_t version[] = {0x04, 0x03, 0x02, 0x01};
    std::memcpy(&s->activeAhdr.currentSWVersion, version, 4);
    s->inactiveAhdr.currentSWVersion = 0xA0B0C0D0;
    EXPECT_EQ(FormatImageVersion(*s, 0), "0x01020304");
    // Formatting the active side also stores the text under the name "IFWI"; this is read before
    // the inactive side is formatted.
    EXPECT_EQ(versionTexts().read("IFWI"), "0x01020304");
    EXPECT_EQ(FormatImageVersion(*s, 1), "0xa0b0c0d0");
}

// ---- The bundle version on the OAMs ----------------------------------------

const int oamBuses[] = {5, 6, 7, 8, 9, 10, 11, 0};

void clearRmTraces()
{
    for (int bus : oamBuses)
    {
        ubbsim::control("trace " + std::to_string(bus) + " 0x56 clear");
    }
}

// Answers the traffic recorded for address 0x56 on one bus since the last clear; an empty text
// means there was none.
std::string rmTrace(int bus)
{
    return ubbsim::control("trace " + std::to_string(bus) + " 0x56");
}

class BundleOnOams : public MainRoadStore
{
  protected:
    void SetUp() override
    {
        // The base set-up has to be called because this override replaces it. The traces are
        // cleared last, so that traffic from bringing up the board does not count as traffic of
        // the test.
        MainRoadStore::SetUp();
        standby_board::coldBoard();
        clearRmTraces();
    }
};

TEST_F(BundleOnOams, VersionGoesToEveryRmMostSignificantByteFirst)
{
    generate("A", setOf("fwbundle", "version=0x01020304"));
    auto s = strategy(0x900);
    const auto lines = consoleTexts([&] { EXPECT_TRUE(s->FetchAHDR()); });
    for (int oam = 0; oam < 8; ++oam)
    {
        // Comparing the whole trace proves a single write per RM. After the two leading bytes come
        // the version bytes from the top down: 0x01020304 goes out as 01 02 03 04.
        EXPECT_EQ(rmTrace(oamBuses[oam]), "w f4 0a 01 02 03 04") << oam;
        EXPECT_THAT(lines,
                    Contains("Successfully write bundle version into RM "
                             "register on OAM " +
                             std::to_string(oam) +
                             ". Bundle version: 0x01 0x02 0x03 0x04"));
    }
    EXPECT_TRUE(untouched(s->activeHash, 48));
}

TEST_F(BundleOnOams, UnpluggedOamsAreLoggedAndTheHeaderStillCounts)
{
    for (int oam = 0; oam < 8; ++oam)
    {
        ubbsim::control("oam unplug " + std::to_string(oam));
    }
    auto s = strategy(0x900);
    // The result reports on the header alone: with all eight writes failing, the fetch still
    // succeeds, and one OAM's failure does not stop the attempts on the next.
    const auto lines = consoleTexts([&] { EXPECT_TRUE(s->FetchAHDR()); });
    for (int oam = 0; oam < 8; ++oam)
    {
        EXPECT_THAT(lines, Contains("Failed to write bundle version into RM "
                                    "register on OAM " +
                                    std::to_string(oam) + "."));
    }
    // The board is shared by later tests, and the plain MainRoadStore set-up does not reset it.
    standby_board::coldBoard();
}

TEST_F(BundleOnOams, ABrokenHeaderSendsNothing)
{
    for (const char* setting : {"header-size=600", "magic=RDHA"})
    {
        generate("A", setOf("fwbundle", setting));
        auto s = strategy(0x900);
        const auto lines = consoleTexts([&] { EXPECT_FALSE(s->FetchAHDR()); });
        // The header is checked before the first write, so a bad size or magic must leave the
        // traces of all eight buses empty.
        for (int bus : oamBuses)
        {
            EXPECT_EQ(rmTrace(bus), "") << setting << " bus " << bus;
        }
    }
}

// ---- The inactive side ----------------------------------------------------

TEST_F(MainRoadStore, InactiveReaderNeedsHeaderAndImage)
{
    // With side 0 in use the inactive files are those of B. The paths are fixed when the strategy
    // is made, so the same object can be used again after B is regenerated.
    auto rm = CreateImageProcessStrategy({}, 0, 0x800);
    EXPECT_TRUE(ProcessInactiveAHDR(rm, 0x800));
    EXPECT_EQ(rm->inactiveAhdr.componentId, 0x800);

    generate("B", setOf("rm", "ahdr=none"));
    auto lines = consoleTexts([&] { EXPECT_FALSE(ProcessInactiveAHDR(rm, 0x800)); });
    EXPECT_EQ(lines.back(), "autoRecoveryMode failed - need auto recovery "
                            "/var/lib/images/B/rm.ahdr by redfish.");

    generate("B", setOf("rm", "header-size=600"));
    lines = consoleTexts([&] { EXPECT_FALSE(ProcessInactiveAHDR(rm, 0x800)); });
    EXPECT_EQ(lines.back(), "Unexpected inactive_AHDR size [600 != 578]");

    generate("B", setOf("retimer", "bin=none"));
    auto retimer = CreateImageProcessStrategy({}, 0, 0x600);
    lines = consoleTexts(
        [&] { EXPECT_FALSE(ProcessInactiveAHDR(retimer, 0x600)); });
    // The header is intact and is read first; the message then names the .bin file, so the log
    // tells which of the two files has to be recovered.
    EXPECT_THAT(lines, Contains("Read 578 bytes from AHDR"));
    EXPECT_EQ(lines.back(), "autoRecoveryMode failed - need auto recovery "
                            "/var/lib/images/B/retimer.bin by redfish.");

    // No flash device after the bind: the read-back fails.
    ubbsim::control("spi mtd missing");
    auto fpga = CreateImageProcessStrategy({}, 0, 0x400);
    // The marker must turn into 48 zero bytes, 96 hex digits, which shows that the hash is cleared
    // when the read-back fails and no old value is left to compare with.
    std::memset(fpga->inactiveHash, 0xAA, 48);
    lines = consoleTexts([&] { EXPECT_FALSE(ProcessInactiveAHDR(fpga, 0x400)); });
    // Put back straight after the call, as the simulated flash is shared with the tests that
    // follow.
    ubbsim::control("spi mtd present");
    EXPECT_EQ(hex(fpga->inactiveHash, 48), std::string(96, '0'));
    EXPECT_EQ(lines.back(), "Failed to read inactive UBB-FPGA image");
}

TEST(RetimerPair, PresentOnlyWithImageAndHeader)
{
    generate("A");
    auto r = IsRetimerImagePresent(0);
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.imagePath, "/var/lib/images/A/retimer.bin");
    EXPECT_EQ(r.ahdrPath, "/var/lib/images/A/retimer.ahdr");
    // One missing file of the pair is enough for "not present", yet the paths are still filled in,
    // so a caller must look at the flag and not at the paths.
    generate("B", setOf("retimer", "ahdr=none"));
    r = IsRetimerImagePresent(1);
    EXPECT_FALSE(r.present);
    EXPECT_EQ(r.ahdrPath, "/var/lib/images/B/retimer.ahdr");
    // A store generated with two separate retimer images does not count as having the single
    // "retimer" pair.
    generate("A", {"--dual-retimer"});
    EXPECT_FALSE(IsRetimerImagePresent(0).present);
}

// ---- Scratch area -----------------------------------------------------------

struct ScratchCase
{
    // The name becomes the suffix of the test's name, make() puts something in the place of the
    // scratch folder, and found is the wording expected in the log.
    const char* name;
    std::function<void()> make;
    const char* found;
};

class ScratchArea : public ::testing::TestWithParam<ScratchCase>
{
  protected:
    void SetUp() override
    {
        // Removing a symbolic link this way removes the link and not what it points to, so the
        // order of the two removals is free.
        fs::remove_all(scratchRoot);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        writeFile(target, "keep me");
    }
    static inline const std::string elsewhere = "/run/scratch-elsewhere";
    // Relies on elsewhere being declared first, as these members are initialised in order. The
    // "link" case below repeats this path as a literal, and both have to change together.
    static inline const std::string target = elsewhere + "/file";
};

// Uses lstat so that a symbolic link is reported as a link and not as its target. If the call
// fails the zeroed structure gives mode 0, which is no directory.
mode_t modeOf(const std::string& path)
{
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

TEST_P(ScratchArea, AnythingButOurOwnDirectoryIsMadeAnew)
{
    GetParam().make();
    const auto lines = consoleTexts([] { EXPECT_TRUE(PrepareScratchArea()); });
    EXPECT_THAT(lines, Contains("Scratch folder /tmp/secure-boot was " +
                                std::string(GetParam().found) +
                                "; making it anew"));
    for (const char* path : {"/tmp/secure-boot", "/tmp/secure-boot/A",
                             "/tmp/secure-boot/B"})
    {
        EXPECT_TRUE(S_ISDIR(modeOf(path))) << path;
        // The mask 07777 includes the set-id and sticky bits, so exactly owner-only access is
        // required, whatever the mode was before.
        EXPECT_EQ(modeOf(path) & 07777, 0700U) << path;
    }
    // In the link case this shows that the link was replaced without emptying or deleting the file
    // behind it.
    EXPECT_EQ(fileBytes(target), "keep me");
    EXPECT_TRUE(fs::is_regular_file(target));
}

INSTANTIATE_TEST_SUITE_P(
    Found, ScratchArea,
    ::testing::Values(
        ScratchCase{"link", [] { fs::create_symlink("/run/scratch-elsewhere/file", scratchRoot); },
                    "a symbolic link"},
        ScratchCase{"file", [] { writeFile(scratchRoot, "x"); }, "a file"},
        ScratchCase{"foreign",
                    [] {
                        fs::create_directory(scratchRoot);
                        chmod(scratchRoot, 0777);
                        // Giving the folder to another uid works only as root, and it is the owner
                        // that makes the folder foreign.
                        EXPECT_EQ(chown(scratchRoot, 1234, 1234), 0);
                    },
                    "a directory of uid 1234"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScratchAreaKept, OurOwnDirectoryIsKeptAndClosed)
{
    fs::remove_all(scratchRoot);
    fs::create_directories(std::string(scratchRoot) + "/A");
    // A folder of our own that is open to others is not rebuilt: its mode is narrowed from 0755 to
    // 0700 and the files in it survive, with no message about the scratch folder.
    chmod(scratchRoot, 0755);
    writeFile(std::string(scratchRoot) + "/A/smc.bin", "read-back");
    const auto lines = consoleTexts([] { EXPECT_TRUE(PrepareScratchArea()); });
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Scratch folder"))));
    EXPECT_EQ(modeOf(scratchRoot) & 07777, 0700U);
    EXPECT_EQ(fileBytes(std::string(scratchRoot) + "/A/smc.bin"), "read-back");
}

// /tmp outlives a restart of the program: the UBB FPGA read-backs of an
// earlier start are gone once the area is prepared (the copy would take
// them for the flash's partitions), the other files stay.
TEST(ScratchAreaKept, ReadBacksOfAnEarlierStartAreRemoved)
{
    fs::remove_all(scratchRoot);
    for (const char* side : {"A", "B"})
    {
        fs::create_directories(std::string(scratchRoot) + "/" + side);
        writeFile(std::string(scratchRoot) + "/" + side + "/ubb-fpga.bin",
                  "the earlier start's read-back");
    }
    writeFile(std::string(scratchRoot) + "/A/smc.bin", "read-back");
    consoleTexts([] { EXPECT_TRUE(PrepareScratchArea()); });
    for (const char* side : {"A", "B"})
    {
        EXPECT_FALSE(fs::exists(std::string(scratchRoot) + "/" + side +
                                "/ubb-fpga.bin"))
            << side;
    }
    EXPECT_EQ(fileBytes(std::string(scratchRoot) + "/A/smc.bin"), "read-back");
}

// ---- Mount checks ------------------------------------------------------------

class Partition : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Clears mounts left by a run that was cut short, since a mount point cannot be removed
        // while in use. Errors are ignored because usually nothing is mounted; MNT_DETACH also
        // succeeds when the mount is busy.
        umount2(oldPath.c_str(), MNT_DETACH);
        umount2(path.c_str(), MNT_DETACH);
        fs::remove_all(root);
        fs::create_directories(path);
        fs::create_directories(oldPath);
    }
    void TearDown() override
    {
        umount2(oldPath.c_str(), MNT_DETACH);
        umount2(path.c_str(), MNT_DETACH);
    }
    // Mounts an empty tmpfs, which needs root. The folder must exist already.
    static bool mountAt(const std::string& at)
    {
        return mount("tmpfs", at.c_str(), "tmpfs", 0, nullptr) == 0;
    }
    const std::string root = "/run/partition-test";
    const std::string path = root + "/log_nv";
    // Its name begins with the whole of path, which the test of the longer mount point depends on.
    const std::string oldPath = root + "/log_nv_old";
};

TEST_F(Partition, MountedFromTheStart)
{
    ASSERT_TRUE(mountAt(path));
    const auto lines =
        consoleTexts([&] { EXPECT_TRUE(CheckPartitionAccess(path)); });
    // The exact list also shows that nothing about waiting is logged when the mount is there at
    // the first read.
    EXPECT_THAT(lines, ElementsAreArray(std::vector<std::string>{
                           "Partition " + path +
                               " confirmed mounted, checking access...",
                           "Partition " + path + " confirmed accessible."}));
}

TEST_F(Partition, MountedLaterIsFoundAtTheNextTenSecondRead)
{
    // Taken before the thread starts, so that the measured time covers its whole 25-second delay.
    const auto start = common::time::steadyNow();
    std::thread later([&] {
        common::time::sleepFor(std::chrono::seconds(25));
        EXPECT_TRUE(mountAt(path));
    });
    EXPECT_TRUE(WaitForMount(path));
    // The thread has to be joined before it goes out of scope, as destroying a joinable
    // std::thread ends the program.
    later.join();
    // Reads at 0, 10, 20 and 30 s: the fourth finds it.
    EXPECT_GE(common::time::steadyNow() - start, std::chrono::seconds(30));
}

TEST_F(Partition, ALongerMountPointCountsButTheFolderMustExist)
{
    // Only log_nv_old is mounted, yet the check of log_nv passes, because the mount point found
    // begins with the path asked for.
    ASSERT_TRUE(mountAt(oldPath));
    EXPECT_TRUE(CheckPartitionAccess(path));
    // The folder can be removed because nothing is mounted on it. The mount test is still met by
    // log_nv_old, so the refusal comes from the access check that follows.
    fs::remove(path);
    const auto lines =
        consoleTexts([&] { EXPECT_FALSE(CheckPartitionAccess(path)); });
    EXPECT_EQ(lines.back(), "Cannot access " + path);
}

} // namespace
