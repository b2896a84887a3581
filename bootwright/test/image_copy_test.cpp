// The copy of the active image set on the simulated board, in this process
// against busdock and ubbsim's eROT model, with bootwright's D-Bus service
// on a thread: the persist record's completion bit, the one semaphore post
// of every path, the status the copy may finish, and a failing step that
// leaves the rest undone, and the SMC firmware step against the board's
// SMC boot flash.

#include "erot_endpoint.hpp"
#include "imagestore/image_copy.hpp"
#include "imagestore/image_store.hpp"
#include "imagestore/smc_flash_copy.hpp"
#include "secureboot/secure_boot.hpp"
#include "service_under_test.hpp"
#include "standby_board.hpp"
#include "testing/fill_folder.hpp"
#include "ubb_spi_board.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using erot_endpoint::erot;
using standby_board::consoleTexts;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string bootwrightPath = "/xyz/openbmc_project/Bootwright";
constexpr const char* statusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";

std::string status()
{
    return service_under_test::property(bootwrightPath, statusInterface,
                                        "Status");
}

std::string persistBytes()
{
    return nlohmann::json::parse(erot("state")).at("persist");
}

size_t events(const std::string& id, const std::string& args)
{
    size_t n = 0;
    // An id without a registry gets the library's default one.
    const std::string full =
        id.find('.') == std::string::npos ? "OpenBMC.0.2.0." + id : id;
    for (const auto& e : testing_board::journal({"REDFISH_MESSAGE_ID=" + full}))
    {
        n += e.value("REDFISH_MESSAGE_ARGS", "") == args;
    }
    return n;
}

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string store(const char* side, const char* file)
{
    return std::string(imageStoreRoot) + "/" + side + "/" + file;
}

// How often the semaphore was posted (it starts at 0 here).
int posts(sem_t& section)
{
    int n = 0;
    while (sem_trywait(&section) == 0)
    {
        ++n;
    }
    return n;
}

// "Board up after a verified secure boot, busdock serving bus 15, the eROT
// factory-fresh, side A active everywhere, the flow's status InProgress."
class VerifiedBoard : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        busdock = std::make_unique<erot_endpoint::Busdock>();
        ASSERT_TRUE(PrepareScratchArea());
    }
    static void TearDownTestSuite()
    {
        busdock.reset();
    }
    void SetUp() override
    {
        if (!busdock || !busdock->serving())
        {
            busdock = std::make_unique<erot_endpoint::Busdock>();
        }
        erot_endpoint::factoryErot();
        sem_init(&section, 0, 0);
        service = std::make_unique<SecureBootService>(
            &section, false, SecureBootService::Unread{});
        for (uint32_t id : {0x100U, 0x104U, 0x200U, 0x300U, 0x400U, 0x500U,
                            0x600U, 0x601U, 0x602U, 0x700U, 0x800U, 0x900U})
        {
            service->bootPartitionRecord.sides[id] = 0;
        }
        setStatus("InProgress");
        ASSERT_TRUE(fs::exists(store("A", "rm.bin")));
    }
    void setStatus(const std::string& value)
    {
        service_under_test::setProperty(bootwrightPath, statusInterface,
                                        "Status", value);
    }
    void persist(const std::string& hex)
    {
        erot("state set persist \"" + hex + "\"");
    }
    bool copy(std::vector<std::string>& lines)
    {
        bool result = false;
        lines = consoleTexts(
            [&] { result = CopyActiveToInactive(*service, &section); });
        return result;
    }

    static inline std::unique_ptr<erot_endpoint::Busdock> busdock;
    sem_t section{};
    std::unique_ptr<SecureBootService> service;
};

const std::string copyDone = "08000000000000000000000000000000";
const std::string nothingMarked = "00000000000000000000000000000000";

struct SkipCase
{
    const char* statusBefore;
    int32_t autoRecoveryCount;
    const char* statusAfter;
};

class CopyAlreadyDone :
    public VerifiedBoard,
    public ::testing::WithParamInterface<SkipCase>
{};

// The flow's own outcome stays; only InProgress is the copy's to finish,
// from the number of recovered components.
TEST_P(CopyAlreadyDone, SkipsPostsOnceAndFinishesOnlyAnOpenStatus)
{
    persist(copyDone);
    setStatus(GetParam().statusBefore);
    service->autoRecoveryCount = GetParam().autoRecoveryCount;
    const size_t successes = events("AutoFWCopySuccess", "Active,Inactive");
    std::vector<std::string> lines;
    EXPECT_TRUE(copy(lines));
    EXPECT_THAT(lines, Contains("Skip firmware copy - already completed"));
    EXPECT_THAT(lines, Contains("*** Leave Boot Critical Section. ***"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("*** Copy took "))));
    EXPECT_EQ(posts(section), 1);
    EXPECT_EQ(status(), GetParam().statusAfter);
    EXPECT_EQ(events("AutoFWCopySuccess", "Active,Inactive"), successes);
    EXPECT_EQ(persistBytes(), copyDone);
}

INSTANTIATE_TEST_SUITE_P(
    Status, CopyAlreadyDone,
    ::testing::Values(SkipCase{"InProgress", 0, "Success"},
                      SkipCase{"InProgress", 1, "SingleDeviceAutorecovery"},
                      SkipCase{"InProgress", 2, "MultipleDeviceAutorecovery"},
                      SkipCase{"InProgress", -1, "InProgress"},
                      SkipCase{"Fail", 0, "Fail"},
                      SkipCase{"SingleDeviceAutorecovery", 0,
                               "SingleDeviceAutorecovery"}));

using standby_board::ctl;

unsigned scriptRuns(const std::string& script)
{
    return static_cast<unsigned>(std::stoul(ctl("script runs " + script)));
}

// The values the software updater was given, "true false ..." in order.
std::string updaterSets()
{
    const auto r = testing_board::busctl(
        {"get-property", "xyz.openbmc_project.Software.BMC.Updater",
         "/xyz/openbmc_project/software",
         "xyz.openbmc_project.Standin.UpdateStatusRecord",
         "SMCUpdateOnGoingSets"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // "ab N v1 v2 ...": the values only.
    std::istringstream in(r.output);
    std::string type, count, value, out;
    in >> type >> count;
    while (in >> value)
    {
        out += (out.empty() ? "" : " ") + value;
    }
    return out;
}

const std::string smcImage = "/run/smc-image.bin";
const std::string otherSmcImage = "/run/smc-image-other.bin";

// "The board's two SMC flash chips hold the same firmware, no fault set."
class SmcFlashBoard : public VerifiedBoard
{
  protected:
    void SetUp() override
    {
        VerifiedBoard::SetUp();
        std::string image(200000, '\0');
        for (size_t i = 0; i < image.size(); ++i)
        {
            image[i] = static_cast<char>(i * 7 + i / 251);
        }
        std::ofstream(smcImage, std::ios::binary) << image;
        image[1234] ^= 0x40;
        std::ofstream(otherSmcImage, std::ios::binary) << image;
        for (const char* device : {"bmc", "bmc_backup", "bmc_backup_update",
                                   "smc_ahdr_update", "apcfg_update"})
        {
            ctl(std::string("smcflash ") + device + " fault clear");
            ctl(std::string("smcflash ") + device + " clear");
        }
        ctl("smcflash bmc load " + smcImage);
        ctl("smcflash bmc_backup load " + smcImage);
        ctl("script clear");
        for (const char* side : {"A", "B"})
        {
            fs::remove(std::string(scratchRoot) + "/" + side + "/smc.bin");
        }
        setsBefore = updaterSets();
    }
    // The updater's values given since SetUp.
    std::string newSets()
    {
        const std::string now = updaterSets();
        std::string since = now.substr(std::min(now.size(), setsBefore.size()));
        return since.empty() || since[0] != ' ' ? since : since.substr(1);
    }
    std::string backupBytes()
    {
        ctl("smcflash bmc_backup save /run/smc-backup.bin");
        return fileBytes("/run/smc-backup.bin");
    }
    std::string activeBytes()
    {
        ctl("smcflash bmc save /run/smc-active.bin");
        return fileBytes("/run/smc-active.bin");
    }
    bool step(std::vector<std::string>& lines)
    {
        bool result = false;
        SmcFlashPaths paths;
        lines = consoleTexts([&] {
            result = CopySmcFirmware(service->bootPartitionRecord, paths);
        });
        return result;
    }
    bool dumpLeft(const char* side)
    {
        return fs::exists(std::string(scratchRoot) + "/" + side + "/smc.bin");
    }
    std::string setsBefore;
};

TEST_F(SmcFlashBoard, EqualFlashesAreOnlyDumpedAndCompared)
{
    std::vector<std::string> lines;
    EXPECT_TRUE(step(lines));
    EXPECT_THAT(lines, Contains("Get the smc mtd mtd1"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Erase"))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("SMCUpdateOnGoing"))));
    EXPECT_EQ(newSets(), "");
    EXPECT_FALSE(dumpLeft("A"));
    EXPECT_FALSE(dumpLeft("B"));
    for (const char* partition :
         {"bmc_backup_update", "smc_ahdr_update", "apcfg_update"})
    {
        EXPECT_THAT(ctl(std::string("smcflash ") + partition + " state"),
                    HasSubstr("erases=0"));
    }
}

TEST_F(SmcFlashBoard, DifferentBackupIsErasedAndWrittenWithTheUpdaterTold)
{
    ctl("smcflash bmc load " + otherSmcImage);
    std::vector<std::string> lines;
    EXPECT_TRUE(step(lines));
    EXPECT_TRUE(standby_board::inOrder(
        lines, {"Erase bmc_backup_update/smc_ahdr_update/apcfg_update mtd",
                "Set SMCUpdateOnGoing to true",
                "Program /tmp/secure-boot/A/smc.bin to /dev/mtd1",
                "Set SMCUpdateOnGoing to false"}));
    EXPECT_EQ(newSets(), "true false");
    EXPECT_EQ(backupBytes(), activeBytes());
    for (const char* partition :
         {"bmc_backup_update", "smc_ahdr_update", "apcfg_update"})
    {
        EXPECT_THAT(ctl(std::string("smcflash ") + partition + " state"),
                    HasSubstr("erases=1"));
    }
    EXPECT_FALSE(dumpLeft("A"));
    EXPECT_FALSE(dumpLeft("B"));
}

struct FlashFault
{
    const char* situation;
    const char* device;
    const char* fault;
    const char* line;
    const char* sets; // what the updater was given
};

class SmcFlashFault :
    public SmcFlashBoard,
    public ::testing::WithParamInterface<FlashFault>
{};

// Every failure fails the step; once the updater was told, it is told
// false again, and the dumps stay for a look.
TEST_P(SmcFlashFault, FailsTheStepAndLeavesTheDumps)
{
    ctl("smcflash bmc load " + otherSmcImage);
    const std::string backup = backupBytes();
    ctl(std::string("smcflash ") + GetParam().device + " fault " +
        GetParam().fault);
    std::vector<std::string> lines;
    EXPECT_FALSE(step(lines));
    EXPECT_THAT(lines, Contains(GetParam().line));
    EXPECT_EQ(newSets(), GetParam().sets);
    EXPECT_TRUE(dumpLeft("A"));
    if (std::string(GetParam().device) == "smc_ahdr_update")
    {
        EXPECT_THAT(ctl("smcflash apcfg_update state"), HasSubstr("erases=0"));
        EXPECT_THAT(ctl("smcflash bmc_backup state"), HasSubstr("writes=0"));
    }
    if (std::string(GetParam().fault) == "read")
    {
        EXPECT_EQ(backupBytes(), backup);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SmcFlashFault,
    ::testing::Values(FlashFault{"inactive dump", "bmc_backup", "read",
                                 "dump inactive smc image failed.", ""},
                      FlashFault{"second erase", "smc_ahdr_update", "erase",
                                 "Erase smc_ahdr_update failed", "true false"},
                      FlashFault{"write", "bmc_backup", "write",
                                 "Program active image to inactive failed.",
                                 "true false"}),
    [](const auto& info) {
        std::string name = info.param.situation;
        for (char& c : name)
        {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// Side B active: the /dev/mtd0 dump lands in B's folder, the backup's in
// A's; a failing active dump fails the step as on side A.
TEST_F(SmcFlashBoard, SideBActiveSwapsTheDumpFolders)
{
    service->bootPartitionRecord.sides[0x200] = 1;
    ctl("smcflash bmc_backup fault read");
    std::vector<std::string> lines;
    EXPECT_FALSE(step(lines));
    EXPECT_EQ(fileBytes(std::string(scratchRoot) + "/B/smc.bin"),
              activeBytes());
    EXPECT_EQ(fileBytes(std::string(scratchRoot) + "/A/smc.bin"), "");
    ctl("smcflash bmc_backup fault clear");
    ctl("smcflash bmc fault read");
    EXPECT_FALSE(step(lines));
    EXPECT_THAT(lines, Contains("dump active smc image failed."));
}

// A failing step leaves the later ones undone and the completion bit clear:
// the next start copies again.
TEST_F(SmcFlashBoard, FailingStepLeavesTheLaterOnesUndoneAndTheBitClear)
{
    persist(nothingMarked);
    const std::string headerA = fileBytes(store("A", "fwbundle.ahdr"));
    std::string headerB = headerA;
    headerB[100] ^= 0x01;
    std::ofstream(store("B", "fwbundle.ahdr"), std::ios::binary) << headerB;
    const std::string rmA = fileBytes(store("A", "rm.bin"));
    const std::string rmB = rmA + "stale";
    std::ofstream(store("B", "rm.bin"), std::ios::binary) << rmB;
    ctl("smcflash bmc fault read");
    const size_t failures = events("AutoFWCopyFailure", "Active,Inactive");

    std::vector<std::string> lines;
    EXPECT_FALSE(copy(lines));
    EXPECT_THAT(lines, Contains(HasSubstr("/var/lib/images/A/fwbundle.ahdr to "
                                          "/var/lib/images/B/fwbundle.ahdr")));
    EXPECT_THAT(lines, Contains("dump active smc image failed."));
    EXPECT_EQ(fileBytes(store("B", "fwbundle.ahdr")), headerA);
    EXPECT_EQ(fileBytes(store("B", "rm.bin")), rmB);
    EXPECT_EQ(events("AutoFWCopyFailure", "Active,Inactive"), failures + 1);
    EXPECT_EQ(posts(section), 1);
    EXPECT_EQ(status(), "InProgress");
    EXPECT_EQ(persistBytes(), nothingMarked);
    std::ofstream(store("B", "rm.bin"), std::ios::binary) << rmA;
}

// The default board is consistent: nothing to copy, no script, the bit set,
// and a refused first read only means the copy runs.
TEST_F(SmcFlashBoard, EveryPairEqualCopiesNothingAndSetsTheBit)
{
    persist(copyDone);
    erot("reply 18 5"); // the persist get
    const size_t successes = events("AutoFWCopySuccess", "Active,Inactive");
    std::vector<std::string> lines;
    EXPECT_TRUE(copy(lines));
    EXPECT_THAT(lines, Contains(" Get_SMC_Persist process error; continuing "
                                "the firmware copy."));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("is different."))));
    EXPECT_THAT(lines, Contains("Set FIRMWARE_COPY_COMPLETED flag"));
    EXPECT_THAT(lines, Contains(HasSubstr("*** Copy took ")));
    EXPECT_EQ(scriptRuns("gatearray-burn.sh"), 0U);
    EXPECT_EQ(scriptRuns("anchor-burn.sh"), 0U);
    EXPECT_EQ(events("AutoFWCopySuccess", "Active,Inactive"), successes + 1);
    EXPECT_EQ(posts(section), 1);
    EXPECT_EQ(status(), "Success");
    EXPECT_EQ(persistBytes(), copyDone);
}

// A refused write of the bit is said so; the copy still counts as done.
TEST_F(SmcFlashBoard, RefusedPersistWriteIsReportedAndTheCopyStillSucceeds)
{
    persist(nothingMarked);
    erot("reply 19 5"); // the persist set
    std::vector<std::string> lines;
    EXPECT_TRUE(copy(lines));
    EXPECT_THAT(lines, Contains(HasSubstr("Failed to set FIRMWARE_COPY_"
                                          "COMPLETED flag - Set_SMC_Persist "
                                          "status 5")));
    EXPECT_THAT(lines, Not(Contains("Set FIRMWARE_COPY_COMPLETED flag")));
    EXPECT_EQ(posts(section), 1);
    EXPECT_EQ(persistBytes(), nothingMarked);
}

// The SMC FPGA digests differ: the image is copied and programmed into the
// inactive device, whose digest the eROT then reports as the image's; a
// failing script fails the copy.
TEST_F(SmcFlashBoard, DifferentSmcFpgaDigestsCopyAndProgramTheImage)
{
    auto& record = service->bootPartitionRecord;
    record.smcFpgaActiveHash.fill(0x11);
    record.smcFpgaInactiveHash.fill(0x22);
    const std::string imageB = fileBytes(store("B", "smc_fpga_pldm.bin"));
    std::ofstream(store("B", "smc_fpga_pldm.bin"), std::ios::binary) << "stale";
    persist(nothingMarked);
    std::vector<std::string> lines;
    EXPECT_TRUE(copy(lines));
    EXPECT_EQ(fileBytes(store("B", "smc_fpga_pldm.bin")),
              fileBytes(store("A", "smc_fpga_pldm.bin")));
    EXPECT_EQ(scriptRuns("anchor-burn.sh"), 1U);
    EXPECT_EQ(ctl("script args anchor-burn.sh 0"),
              "/var/lib/images/A/smc_fpga_pldm.bin smc-fpga-pldm");
    EXPECT_THAT(lines, Contains("Program /var/lib/images/A/smc_fpga_pldm.bin "
                                "to inactive smc-fpga."));

    ctl("script plan anchor-burn.sh 3");
    persist(nothingMarked);
    EXPECT_FALSE(copy(lines));
    EXPECT_THAT(lines, Contains("smc-fpga copy to device failed with return "
                                "code: 768"));
    EXPECT_EQ(persistBytes(), nothingMarked);
    std::ofstream(store("B", "smc_fpga_pldm.bin"), std::ios::binary) << imageB;
}

// The UBB FPGA read-backs differ: the inactive side's letter is programmed
// from the active read-back, under the UBB SPI path lock; a failing script
// fails the copy.
TEST_F(SmcFlashBoard, DifferentUbbFpgaReadBacksProgramTheInactiveSide)
{
    std::ofstream(std::string(scratchRoot) + "/A/ubb-fpga.bin",
                  std::ios::binary)
        << "active read-back";
    std::ofstream(std::string(scratchRoot) + "/B/ubb-fpga.bin",
                  std::ios::binary)
        << "inactive read-back";
    persist(nothingMarked);
    std::vector<std::string> lines;
    EXPECT_TRUE(copy(lines));
    EXPECT_EQ(scriptRuns("gatearray-burn.sh"), 1U);
    EXPECT_EQ(ctl("script args gatearray-burn.sh 0"),
              "/tmp/secure-boot/A/ubb-fpga.bin B");
    EXPECT_GE(events("Update.1.0.1.UpdateSuccessful",
                     "UBB_FPGA,/tmp/secure-boot/A/ubb-fpga.bin"),
              1U);

    ctl("script plan gatearray-burn.sh 1");
    persist(nothingMarked);
    EXPECT_FALSE(copy(lines));
    EXPECT_THAT(lines, Contains("ubb-fpga copy failed with return code: 256"));
    for (const char* side : {"A", "B"})
    {
        fs::remove(std::string(scratchRoot) + "/" + side + "/ubb-fpga.bin");
    }
}

// Requests for the eROT's component information, which only the non-fatal
// report makes during a copy.
unsigned componentInfoRequests()
{
    unsigned n = 0;
    for (const char* opcode : {"6", "14", "15"})
    {
        n += static_cast<unsigned>(
            std::stoul(erot(std::string("count ") + opcode)));
    }
    return n;
}

// A stored file as a case leaves it: absent, or holding these bytes.
struct StoredFile
{
    const char* side;
    const char* name;
    const char* bytes; // nullptr: the file is absent
};

struct StoreCase
{
    const char* name;
    std::vector<StoredFile> files;
    bool result;
    std::vector<std::string> lines; // among the copy's, in this order
    std::vector<StoredFile> after;  // what the store holds afterwards
    const char* failedPair;         // the pair's failure event, if any
};

class StoreGap :
    public SmcFlashBoard,
    public ::testing::WithParamInterface<StoreCase>
{
  protected:
    void SetUp() override
    {
        SmcFlashBoard::SetUp();
        for (const char* side : {"A", "B"})
        {
            for (const char* name : {"rm.bin", "retimer-2.bin", "ifwi.ahdr"})
            {
                const std::string path = store(side, name);
                if (fs::exists(path))
                {
                    saved[path] = fileBytes(path);
                }
            }
        }
    }
    void TearDown() override
    {
        for (const char* side : {"A", "B"})
        {
            fs::remove(store(side, "retimer-2.bin"));
        }
        for (const auto& [path, bytes] : saved)
        {
            std::ofstream(path, std::ios::binary) << bytes;
        }
    }
    std::map<std::string, std::string> saved;
};

// A file missing on one side or both: a retimer file is skipped (its
// stale backup removed), and an RM image the copy cannot read, also on
// both sides, fails the copy before any later step.
// B's IFWI header differs in every case, so a later step shows whether
// the copy went on.
TEST_P(StoreGap, IsSkippedRemovedOrFailsTheCopy)
{
    const StoreCase& c = GetParam();
    persist(nothingMarked);
    std::ofstream(store("B", "ifwi.ahdr"), std::ios::binary) << "stale header";
    for (const StoredFile& f : c.files)
    {
        if (f.bytes == nullptr)
        {
            fs::remove(store(f.side, f.name));
        }
        else
        {
            std::ofstream(store(f.side, f.name), std::ios::binary) << f.bytes;
        }
    }
    const size_t successes = events("AutoFWCopySuccess", "Active,Inactive");
    const size_t failures = events("AutoFWCopyFailure", "Active,Inactive");
    const std::string pair = c.failedPair == nullptr ? "" : c.failedPair;
    const size_t pairFailures =
        pair.empty() ? 0 : events("AutoFWCopyFailure", pair);
    const unsigned infoRequests = componentInfoRequests();

    std::vector<std::string> lines;
    EXPECT_EQ(copy(lines), c.result);
    EXPECT_TRUE(standby_board::inOrder(lines, c.lines))
        << ::testing::PrintToString(lines);
    for (const StoredFile& f : c.after)
    {
        const std::string path = store(f.side, f.name);
        if (f.bytes == nullptr)
        {
            EXPECT_FALSE(fs::exists(path)) << path;
        }
        else
        {
            EXPECT_EQ(fileBytes(path), f.bytes) << path;
        }
    }
    EXPECT_EQ(posts(section), 1);
    EXPECT_EQ(fileBytes(store("B", "ifwi.ahdr")) ==
                  fileBytes(store("A", "ifwi.ahdr")),
              c.result)
        << "the later IFWI step ran";
    if (c.result)
    {
        EXPECT_EQ(events("AutoFWCopySuccess", "Active,Inactive"),
                  successes + 1);
        EXPECT_EQ(status(), "Success");
        EXPECT_EQ(persistBytes(), copyDone);
        EXPECT_GT(componentInfoRequests(), infoRequests)
            << "the non-fatal report after a copy";
        return;
    }
    EXPECT_EQ(events("AutoFWCopyFailure", pair), pairFailures + 1) << pair;
    EXPECT_EQ(events("AutoFWCopyFailure", "Active,Inactive"), failures + 1);
    EXPECT_EQ(events("AutoFWCopySuccess", "Active,Inactive"), successes);
    EXPECT_EQ(status(), "InProgress") << "the flow's status stays";
    EXPECT_EQ(componentInfoRequests(), infoRequests)
        << "no non-fatal report after a failed copy";
    EXPECT_EQ(persistBytes(), nothingMarked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreGap,
    ::testing::Values(
        StoreCase{"ActiveRetimer2Missing",
                  {{"A", "retimer-2.bin", nullptr},
                   {"B", "retimer-2.bin", "stale retimer"}},
                  true,
                  {"Skipping copy because /var/lib/images/A/retimer-2.bin "
                   "does not exist.",
                   "Removing /var/lib/images/B/retimer-2.bin",
                   "Set FIRMWARE_COPY_COMPLETED flag"},
                  {{"B", "retimer-2.bin", nullptr}},
                  nullptr},
        StoreCase{"ActiveRmMissing",
                  {{"A", "rm.bin", nullptr}, {"B", "rm.bin", "backup rm"}},
                  false,
                  {"Copy /var/lib/images/A/rm.bin to /var/lib/images/B/rm.bin",
                   "*** Leave Boot Critical Section. ***"},
                  {{"A", "rm.bin", nullptr}, {"B", "rm.bin", "backup rm"}},
                  "/var/lib/images/A/rm.bin,/var/lib/images/B/rm.bin"},
        // Two digests that cannot be made are no match.
        StoreCase{"RmMissingOnBothSides",
                  {{"A", "rm.bin", nullptr}, {"B", "rm.bin", nullptr}},
                  false,
                  {"Active Hash(" + std::string(96, '0') + ") Inactive Hash(" +
                       std::string(96, '0') + ") is different.",
                   "Copy /var/lib/images/A/rm.bin to /var/lib/images/B/rm.bin",
                   "*** Leave Boot Critical Section. ***"},
                  {{"A", "rm.bin", nullptr}, {"B", "rm.bin", nullptr}},
                  "/var/lib/images/A/rm.bin,/var/lib/images/B/rm.bin"}),
    [](const auto& info) { return info.param.name; });

// The files of a store folder, by name.
std::map<std::string, std::string> folderFiles(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        if (entry.is_regular_file())
        {
            files[entry.path().filename()] = fileBytes(entry.path());
        }
    }
    return files;
}

// What differs between two listings of a folder, by name and size (the
// files themselves are too long to print): empty when they are the same.
std::string folderChanges(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after)
{
    std::string changes;
    for (const auto& [name, bytes] : before)
    {
        const auto now = after.find(name);
        if (now == after.end())
        {
            changes += name + " removed; ";
        }
        else if (now->second != bytes)
        {
            changes += name + " changed (" + std::to_string(bytes.size()) +
                       " bytes, now " + std::to_string(now->second.size()) +
                       "); ";
        }
    }
    for (const auto& [name, bytes] : after)
    {
        if (!before.contains(name))
        {
            changes += name + " added; ";
        }
    }
    return changes;
}

const std::string olderRm(1000, 'r');

struct SmallDiskCase
{
    const char* name;
    bool full;
    bool result;
};

// "Side B's folder is a small file system of its own, holding B's files
// with an older RM image than A's; the copy not yet done."
class SmallSideB :
    public SmcFlashBoard,
    public ::testing::WithParamInterface<SmallDiskCase>
{
  protected:
    void SetUp() override
    {
        SmcFlashBoard::SetUp();
        persist(nothingMarked);
        auto files = folderFiles(sideB);
        files["rm.bin"] = olderRm;
        ASSERT_EQ(
            ::mount("tmpfs", sideB.c_str(), "tmpfs", 0, "size=256k,mode=0755"),
            0)
            << std::strerror(errno);
        mounted = true;
        for (const auto& [name, bytes] : files)
        {
            std::ofstream(sideB + "/" + name, std::ios::binary) << bytes;
        }
        ASSERT_EQ(fileBytes(store("B", "rm.bin")), olderRm);
    }
    void TearDown() override
    {
        if (mounted)
        {
            ::umount2(sideB.c_str(), MNT_DETACH);
        }
    }
    static void fill()
    {
        fill_testing::fillFolder(sideB);
    }
    static inline const std::string sideB = std::string(imageStoreRoot) + "/B";
    bool mounted = false;
};

// The RM image is written beside the older one and renamed over it: a
// disk too full for it leaves the backup byte for byte and the copy
// unmarked; with room, B ends equal to A.  Nothing else is left behind.
TEST_P(SmallSideB, CopyReplacesTheBackupWholeOrNotAtAll)
{
    if (GetParam().full)
    {
        fill();
    }
    auto before = folderFiles(sideB);
    const size_t pairFailures =
        events("AutoFWCopyFailure",
               "/var/lib/images/A/rm.bin,/var/lib/images/B/rm.bin");
    std::vector<std::string> lines;
    EXPECT_EQ(copy(lines), GetParam().result);
    EXPECT_EQ(posts(section), 1);
    if (GetParam().result)
    {
        before["rm.bin"] = fileBytes(store("A", "rm.bin"));
        EXPECT_EQ(folderChanges(before, folderFiles(sideB)), "");
        EXPECT_EQ(persistBytes(), copyDone);
        return;
    }
    EXPECT_EQ(folderChanges(before, folderFiles(sideB)), "")
        << "the backup as it was";
    EXPECT_THAT(lines, Contains("Copy to /var/lib/images/B/rm.bin failed: "
                                "No space left on device"));
    EXPECT_EQ(events("AutoFWCopyFailure",
                     "/var/lib/images/A/rm.bin,/var/lib/images/B/rm.bin"),
              pairFailures + 1);
    EXPECT_EQ(persistBytes(), nothingMarked);
}

INSTANTIATE_TEST_SUITE_P(
    Room, SmallSideB,
    ::testing::Values(SmallDiskCase{"NoRoomLeft", true, false},
                      SmallDiskCase{"RoomEnough", false, true}),
    [](const auto& info) { return info.param.name; });

struct WarmCase
{
    const char* name;
    bool partitionBDifferent;
    const char* fault; // a board fault for the read-back, or nullptr
    bool result;
    unsigned programs; // runs of the programming script
};

// "A warm start: the secure boot was skipped, so the scratch area holds
// no flash read-back; the copy not yet done."
class WarmStartUbbFpga :
    public SmcFlashBoard,
    public ::testing::WithParamInterface<WarmCase>
{
  protected:
    void SetUp() override
    {
        SmcFlashBoard::SetUp();
        ubb_spi_board::idlePath();
        removeReadBacks();
        persist(nothingMarked);
        AHDR header{};
        std::ifstream(store("A", "ubb-fpga.ahdr"), std::ios::binary)
            .read(reinterpret_cast<char*>(&header), sizeof header);
        size = header.verifiablePayloadSize;
        ASSERT_GT(size, 0U);
    }
    void TearDown() override
    {
        ctl("spi mtd present");
        ctl("spi fail-reads 0");
        ctl(std::string("spi load fpga-b ") + imageStoreRoot +
            "/ubb-fpga-B.flash");
        removeReadBacks();
    }
    static void removeReadBacks()
    {
        for (const char* side : {"A", "B"})
        {
            fs::remove(std::string(scratchRoot) + "/" + side + "/ubb-fpga.bin");
        }
    }
    static bool readBackLeft()
    {
        return fs::exists(std::string(scratchRoot) + "/A/ubb-fpga.bin") ||
               fs::exists(std::string(scratchRoot) + "/B/ubb-fpga.bin");
    }
    uint32_t size = 0;
};

// The pair is read back before it is compared: a different partition B is
// programmed from A, and a flash that cannot be read leaves the copy
// unmarked, for the next start to try again.
TEST_P(WarmStartUbbFpga, PairIsReadBackFirst)
{
    const WarmCase& c = GetParam();
    std::string partitionB = ubb_spi_board::flashBytes("fpga-a", size);
    if (c.partitionBDifferent)
    {
        partitionB[size / 2] ^= 0x5a;
        ubb_spi_board::writeFile("/run/fpga-b-older.bin", partitionB);
        ctl("spi load fpga-b /run/fpga-b-older.bin");
    }
    if (c.fault != nullptr)
    {
        ctl(c.fault);
    }
    std::vector<std::string> lines;
    EXPECT_EQ(copy(lines), c.result);
    EXPECT_EQ(scriptRuns("gatearray-burn.sh"), c.programs);
    EXPECT_EQ(posts(section), 1);
    if (c.result)
    {
        EXPECT_EQ(ubb_spi_board::flashBytes("fpga-b", size),
                  ubb_spi_board::flashBytes("fpga-a", size));
        EXPECT_EQ(persistBytes(), copyDone);
        return;
    }
    EXPECT_THAT(lines, Contains("ubb-fpga copy failed: the flash could not "
                                "be read back."));
    EXPECT_EQ(ubb_spi_board::flashBytes("fpga-b", size), partitionB);
    EXPECT_FALSE(readBackLeft());
    EXPECT_EQ(persistBytes(), nothingMarked);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, WarmStartUbbFpga,
    ::testing::Values(
        WarmCase{"PartitionBDifferent", true, nullptr, true, 1},
        WarmCase{"PartitionsEqual", false, nullptr, true, 0},
        WarmCase{"NoFlashDevice", true, "spi mtd missing", false, 0},
        WarmCase{"ReadFails", true, "spi fail-reads 1", false, 0}),
    [](const auto& info) { return info.param.name; });

// The updater a case started again after stopping the environment's own.
std::unique_ptr<testing_board::Daemon> restartedUpdater;

// The software updater is not running: both of its calls fail with an
// error line each, and the flash is still written.
TEST_F(SmcFlashBoard, AbsentUpdaterDoesNotStopTheWrite)
{
    const char* updaterPid = std::getenv("UBB_SW_UPDATER_PID");
    ASSERT_NE(updaterPid, nullptr) << "the board environment's updater";
    const std::string updater = "xyz.openbmc_project.Software.BMC.Updater";
    if (restartedUpdater)
    {
        restartedUpdater.reset(); // a repeated run stops its own
    }
    else
    {
        ::kill(std::stoi(updaterPid), SIGTERM);
    }
    ASSERT_TRUE(standby_board::waitFor(
        [&] { return !testing_board::nameHasOwner(updater); }));
    ctl("smcflash bmc load " + otherSmcImage);
    std::vector<std::string> lines;
    const bool written = step(lines);
    // Served again for the cases after this one.
    restartedUpdater = standby_board::startOwner(
        {"/usr/bin/env", "-u", "LD_PRELOAD",
         testing_board::buildPath("sim/services/software-updater-standin")},
        updater);
    EXPECT_TRUE(written);
    size_t failedSets = 0;
    for (const std::string& line : lines)
    {
        failedSets += line.starts_with("Failed to set SMCUpdateOnGoing "
                                       "property: ");
    }
    EXPECT_EQ(failedSets, 2U) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Contains("Program /tmp/secure-boot/A/smc.bin to "
                                "/dev/mtd1"));
    EXPECT_EQ(backupBytes(), activeBytes());
}

} // namespace
