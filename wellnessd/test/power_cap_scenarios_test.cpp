// wellnessd's power caps on the powered simulated board: the product from
// the baseboard FRU (fru-device and object-mapper stand-ins), the caps
// applied to the GPU models of the sideband stand-in, whose call logs are
// the observable, and the power-cap file.  The sensor table stand-in says
// which host drivers are up.

#include "process.hpp"
#include "testing/fill_folder.hpp"
#include "wellness_board.hpp"

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace wellness_test;
using testing_board::occurrences;

const std::string capFile = "/var/lib/wellnessd/power_cap";
const std::string fruManager = "/xyz/openbmc_project/FruDevice";

std::string gpu(unsigned n, const std::string& request)
{
    return ubbsim::control("gpu " + std::to_string(n) + " " + request);
}

// Calls of one GPU model since its log was cleared, "CALL ARG..." each.
std::vector<std::string> calls(unsigned n, const std::string& name)
{
    std::vector<std::string> out;
    std::istringstream log(gpu(n, "calllog"));
    std::string entry;
    while (std::getline(log, entry, ';'))
    {
        const size_t start = entry.find_first_not_of(' ');
        if (start == std::string::npos)
            continue;
        entry = entry.substr(start, entry.rfind(" @") - start);
        if (entry.rfind(name + " ", 0) == 0 || entry == name)
        {
            out.push_back(entry);
        }
    }
    return out;
}

std::string cap(const std::string& name)
{
    return read(name, name);
}

// A cap write answers once every OAM it reaches has taken its share: on a
// loaded machine that takes longer than the helper's usual five seconds.
void writeCap(const std::string& name, const std::string& type,
              const std::string& value)
{
    auto r = busctl({"--timeout=60", "set-property", service, sensors + name,
                     dbusIntf, name, type, value});
    ASSERT_EQ(0, r.exitCode) << r.output;
}

std::string fileBytes()
{
    std::ifstream in(capFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t fileCap(const std::string& bytes, unsigned slot)
{
    uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b)
    {
        v |= uint32_t{static_cast<uint8_t>(bytes[4 * slot + b])} << (8 * b);
    }
    return v;
}

std::string record(uint32_t each, uint32_t npm = 0, uint8_t on = 0)
{
    std::string r;
    auto put = [&r](uint32_t v) {
        for (unsigned b = 0; b < 4; ++b)
            r += static_cast<char>(v >> (8 * b));
    };
    for (unsigned n = 0; n < 8; ++n)
        put(each);
    put(npm);
    r += static_cast<char>(on);
    return r;
}

unsigned rescans()
{
    auto r =
        busctl({"get-property", "xyz.openbmc_project.FruDevice", fruManager,
                "xyz.openbmc_project.FruDeviceManager", "ReScanCount"});
    return static_cast<unsigned>(std::stoul(r.output.substr(2)));
}

void setProduct(const std::string& name)
{
    ubbsim::control("fru 14 0x50 set product_name " + name);
    auto r = busctl({"call", "xyz.openbmc_project.FruDevice", fruManager,
                     "xyz.openbmc_project.FruDeviceManager", "ReScan"});
    ASSERT_EQ(0, r.exitCode) << r.output;
}

// Base power on, all eight OAMs present with their host drivers up, the
// GPU models at their defaults, no power-cap file.
class PoweredBoardCaps : public testing::Test
{
  protected:
    void SetUp() override
    {
        setBasePower(true);
        for (unsigned n = 0; n < 8; ++n)
        {
            gpu(n, "fault clear");
            gpu(n, "set selected_card_power 600");
            gpu(n, "calllog clear");
        }
        gpu(0, "set npm_status 0");
        gpu(0, "set node_power_limit 6000");
        std::filesystem::remove_all("/var/lib/wellnessd");
        setProduct("UBB QZ700X Baseboard");
        table = std::make_unique<SensorTable>();
    }
    void TearDown() override
    {
        daemon.reset();
        table.reset();
        // A test's own small file system there, if it left one.
        ::umount2("/var/lib/wellnessd", MNT_DETACH);
    }

    // wellnessd started; returns when the restore is over (the period's
    // first NPM status read follows the restore's NPM switch).
    void start()
    {
        gpu(0, "calllog clear"); // of an earlier instance
        daemon = startWellnessd();
        waitForRestore();
    }

    void waitForRestore()
    {
        ASSERT_TRUE(eventually(
            [&] {
                const auto log = gpu(0, "calllog");
                const size_t set = log.rfind("set_npm_status");
                return set != std::string::npos &&
                       log.find("get_npm_status", set) != std::string::npos;
            },
            60s))
            << daemon->output();
    }

    void clearCalls()
    {
        for (unsigned n = 0; n < 8; ++n)
            gpu(n, "calllog clear");
    }

    std::unique_ptr<SensorTable> table;
    std::unique_ptr<Daemon> daemon;
};

TEST_F(PoweredBoardCaps, MainRoadInitialisesFromTheDevices)
{
    start();
    for (unsigned n = 0; n < 8; ++n)
    {
        EXPECT_EQ("u 600\n", cap("GPU_" + std::to_string(n) + "_POWER_CAP"));
        EXPECT_EQ(std::vector<std::string>{"set_board_power_limit 600"},
                  calls(n, "set_board_power_limit"))
            << n;
    }
    EXPECT_EQ("u 5200\n", cap("UBB_POWER_CAP"));
    EXPECT_EQ("u 6400\n", cap("NPM_UBB_POWER_CAP")); // 400 + 8 x 750
    EXPECT_EQ("b false\n", cap("NPMStatus"));
    EXPECT_EQ(record(600, 6000), fileBytes());
    EXPECT_NE(std::string::npos,
              daemon->output().find("Product identified from FRU data:  "
                                    "QZ700X , using power cap 750"));
}

// A restart on a powered board: the main thread's read of the host
// drivers' state comes late, and the restore still reaches every device.
TEST_F(PoweredBoardCaps, RestoreWaitsForTheHostDriversState)
{
    table->pause();
    gpu(0, "calllog clear");
    daemon = startWellnessd();
    // The object mapper gives the stopped names 2 s each, so the product is
    // identified by then; the initial reads wait well within their time-out.
    std::this_thread::sleep_for(12s);
    EXPECT_TRUE(calls(0, "set_npm_status").empty());
    table->resume();
    waitForRestore();
    for (unsigned n = 0; n < 8; ++n)
    {
        EXPECT_EQ(std::vector<std::string>{"set_board_power_limit 600"},
                  calls(n, "set_board_power_limit"))
            << n;
    }
}

TEST_F(PoweredBoardCaps, BaseboardAndOamWrites)
{
    setProduct("UBB QZ725X Baseboard");
    start();
    const struct
    {
        const char* value;
        std::vector<uint32_t> caps;
        const char* reads;
    } cases[] = {
        {"9000", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, "u 8400\n"},
        {"3000", {325, 325, 325, 325, 325, 325, 325, 325}, "u 3000\n"},
        {"403", {1, 1, 1, 0, 0, 0, 0, 0}, "u 403\n"},
    };
    for (const auto& c : cases)
    {
        clearCalls();
        writeCap("UBB_POWER_CAP", "u", c.value);
        EXPECT_EQ(c.reads, cap("UBB_POWER_CAP")) << c.value;
        for (unsigned n = 0; n < 8; ++n)
        {
            EXPECT_EQ("u " + std::to_string(c.caps[n]) + "\n",
                      cap("GPU_" + std::to_string(n) + "_POWER_CAP"))
                << c.value << " OAM " << n;
            const auto sets = calls(n, "set_board_power_limit");
            ASSERT_FALSE(sets.empty()) << c.value << " OAM " << n;
            EXPECT_EQ("set_board_power_limit " + std::to_string(c.caps[n]),
                      sets.front())
                << c.value << " OAM " << n;
        }
    }

    writeCap("NPM_UBB_POWER_CAP", "u", "300");
    EXPECT_EQ("u 400\n", cap("NPM_UBB_POWER_CAP"));

    clearCalls();
    writeCap("GPU_3_POWER_CAP", "u", "500");
    writeCap("GPU_3_POWER_CAP", "u", "500");
    EXPECT_EQ(std::vector<std::string>{"set_board_power_limit 500"},
              calls(3, "set_board_power_limit"));
    EXPECT_EQ("u 500\n", cap("GPU_3_POWER_CAP"));
}

// bootwright held (its process stopped): a cap write answers at once and
// reaches its device, and the periodic loop goes on meanwhile.
TEST_F(PoweredBoardCaps, CapWriteWhileBootwrightIsStopped)
{
    start();
    const auto timedWrite = [&](const char* value) {
        clearCalls();
        const auto begin = std::chrono::steady_clock::now();
        writeCap("GPU_3_POWER_CAP", "u", value);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
        EXPECT_EQ(std::string("u ") + value + "\n", cap("GPU_3_POWER_CAP"));
        EXPECT_EQ(
            std::vector<std::string>{std::string("set_board_power_limit ") +
                                     value},
            calls(3, "set_board_power_limit"))
            << value;
        return took;
    };
    const auto alone = timedWrite("500");
    StoppedPeer bootwright("xyz.openbmc_project.Bootwright");
    const auto held = timedWrite("450");
    EXPECT_LT(held, alone + 5s);
    // The loop's next rounds read OAM 0's NPM status.
    gpu(0, "calllog clear");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        eventually([] { return !calls(0, "get_npm_status").empty(); }, 120s));
    const auto round = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    EXPECT_LT(round, 5s);
    std::cout << "GPU_3_POWER_CAP write answered in " << alone.count()
              << " ms alone, " << held.count()
              << " ms with bootwright stopped; a loop round seen after "
              << round.count() << " ms\n";
}

TEST_F(PoweredBoardCaps, ProductTable)
{
    const struct
    {
        const char* product;
        const char* each; // after a write of 20000 to UBB_POWER_CAP
        unsigned rescans;
    } cases[] = {
        {"UBB QZ700XHF Baseboard", "u 850\n", 0},
        {"UBB QZ725X", "u 750\n", 5}, // no blank after the model
    };
    for (const auto& c : cases)
    {
        setProduct(c.product);
        const unsigned before = rescans();
        start();
        EXPECT_EQ(before + c.rescans, rescans()) << c.product;
        EXPECT_EQ(c.rescans,
                  occurrences(daemon->output(),
                              "Product is not identified from FRU. Performing "
                              "ReScan. Retry count: "))
            << c.product;
        writeCap("UBB_POWER_CAP", "u", "20000");
        EXPECT_EQ(c.each, cap("GPU_5_POWER_CAP")) << c.product;
        daemon.reset();
        std::filesystem::remove_all("/var/lib/wellnessd");
    }
}

TEST_F(PoweredBoardCaps, WriteBeforeTheRestoreChangesNothing)
{
    // An unknown product holds the restore back for five rescans, a second
    // apart on the real clock.
    setProduct("UBB QZ725X");
    daemon = std::make_unique<Daemon>(
        std::vector<std::string>{
            testing_board::buildPath("wellnessd/wellnessd")},
        std::vector<std::string>{"UBB_TIME_SCALE=1"});
    ASSERT_TRUE(daemon->waitForName(service, 60s)) << daemon->output();
    ASSERT_TRUE(eventually(
        [&] {
            return daemon->output().find("Retry count: 0") != std::string::npos;
        },
        60s))
        << daemon->output();
    writeCap("GPU_3_POWER_CAP", "u", "500");
    EXPECT_NE(std::string::npos,
              daemon->output().find("write of 500 to GPU_3_POWER_CAP ignored"))
        << daemon->output();
    EXPECT_EQ("u 0\n", cap("GPU_3_POWER_CAP"));
    const bool restored =
        daemon->output().find("Set NPM status to") != std::string::npos;
    EXPECT_FALSE(restored) << "the restore was over before the write";
    EXPECT_TRUE(
        eventually([&] { return cap("GPU_3_POWER_CAP") == "u 600\n"; }, 60s));
    for (const auto& c : calls(3, "set_board_power_limit"))
    {
        EXPECT_NE("set_board_power_limit 500", c);
    }
}

// A cold board at the board's own pace: base power is on before the GPUs'
// host drivers are, so the restore meets devices that answer no limit.
// Those are no caps: each OAM's cap is its limit once its driver is up, and
// the file records only caps read from the devices.
TEST_F(PoweredBoardCaps, ColdBoardTakesEachCapWhenItsHostDriverIsUp)
{
    const auto gpuObject = [](unsigned n) {
        return "/xyz/openbmc_project/Vorel/GPU" + std::to_string(n);
    };
    const auto driver = [&](unsigned n, bool up) {
        const char* value = up ? "true" : "false";
        table->set(gpuObject(n), "xyz.openbmc_project.Sensor.Value",
                   "HostDriverStatus", "b", value);
        table->emitChanged(gpuObject(n), "HostDriverStatus", "b", value);
    };
    for (unsigned n = 0; n < 8; ++n)
        driver(n, false);
    // Through env(1): an entry given to the Daemon would come after the
    // suite's own UBB_TIME_SCALE, which getenv() finds first.
    daemon = std::make_unique<Daemon>(std::vector<std::string>{
        "env", "UBB_TIME_SCALE=1",
        testing_board::buildPath("wellnessd/wellnessd")});
    ASSERT_TRUE(daemon->waitForName(service, 60s)) << daemon->output();
    ASSERT_TRUE(eventually(
        [&] {
            return daemon->output().find("Initialized NPM status to: 0") !=
                   std::string::npos;
        },
        60s))
        << daemon->output();
    // Two periods with every driver down.
    std::this_thread::sleep_for(7s);
    for (unsigned n = 0; n < 8; ++n)
        EXPECT_EQ("u 0\n", cap("GPU_" + std::to_string(n) + "_POWER_CAP")) << n;
    EXPECT_EQ("u 400\n", cap("UBB_POWER_CAP"));
    EXPECT_EQ("", fileBytes());

    // The drivers come up one by one; the file waits for the last.
    for (unsigned n = 0; n < 8; ++n)
    {
        const std::string name = "GPU_" + std::to_string(n) + "_POWER_CAP";
        driver(n, true);
        EXPECT_TRUE(eventually([&] { return cap(name) == "u 600\n"; }, 60s))
            << name << ": " << cap(name);
        if (n < 7)
        {
            EXPECT_EQ("", fileBytes()) << "after OAM " << n;
        }
    }
    EXPECT_EQ("u 5200\n", cap("UBB_POWER_CAP"));
    EXPECT_TRUE(
        eventually([] { return fileBytes() == record(600, 6000); }, 60s))
        << daemon->output();
    for (unsigned n = 0; n < 8; ++n)
    {
        EXPECT_EQ(std::vector<std::string>{"set_board_power_limit 600"},
                  calls(n, "set_board_power_limit"))
            << n;
    }
}

TEST_F(PoweredBoardCaps, DeviceFaults)
{
    table->set("/xyz/openbmc_project/Vorel/GPU2",
               "xyz.openbmc_project.Sensor.Value", "HostDriverStatus", "b",
               "false");
    start();
    EXPECT_TRUE(calls(2, "set_board_power_limit").empty());
    EXPECT_TRUE(calls(2, "get_selected_card_power").empty());

    // A failed set is sent again in a later period (the device still
    // reports the higher limit).
    gpu(4, "fault fail set_board_power_limit 1 7");
    size_t mark = daemon->output().size();
    writeCap("GPU_4_POWER_CAP", "u", "500");
    EXPECT_NE(std::string::npos,
              daemon->output().find(
                  "Failed to set OAM4 power limit. status code=7", mark));
    EXPECT_TRUE(eventually([&] {
        return daemon->output().find("The power cap of OAM4 is now set to "
                                     "500W",
                                     mark) != std::string::npos;
    }));
    EXPECT_EQ("u 500\n", cap("GPU_4_POWER_CAP"));

    mark = daemon->output().size();
    gpu(0, "fault fail get_npm_status 1 3");
    EXPECT_TRUE(eventually([&] {
        return daemon->output().find("Failed to read NPM status Err[3]:",
                                     mark) != std::string::npos;
    })) << daemon->output().substr(mark);
    EXPECT_TRUE(daemon->running());
}

TEST_F(PoweredBoardCaps, FileTable)
{
    const std::string tail = "xyz";
    const struct
    {
        const char* what;
        std::string content; // "-": no file
        std::string expect;  // the file after start
        const char* each;    // GPU_0_POWER_CAP
    } cases[] = {
        {"missing", "-", record(600, 6000), "u 600\n"},
        {"20 bytes", std::string(20, '\x01'), record(600, 6000), "u 600\n"},
        {"750s on a 1000 W product", record(750, 100), record(1000, 100),
         "u 1000\n"},
        {"40 bytes", record(300, 100) + tail, record(300, 100) + tail,
         "u 300\n"},
    };
    setProduct("UBB QZ725 Baseboard");
    for (const auto& c : cases)
    {
        std::filesystem::remove_all("/var/lib/wellnessd");
        if (c.content != "-")
        {
            std::filesystem::create_directories("/var/lib/wellnessd");
            std::ofstream(capFile, std::ios::binary) << c.content;
        }
        start();
        EXPECT_EQ(c.expect, fileBytes()) << c.what;
        EXPECT_EQ(c.each, cap("GPU_0_POWER_CAP")) << c.what;
        daemon.reset();
    }

    // A restart restores the caps from the file and applies them (the
    // 40-byte file of the last case keeps its tail).
    start();
    writeCap("UBB_POWER_CAP", "u", "2000"); // 200 each
    ASSERT_TRUE(eventually([&] {
        return fileBytes() == record(200, 100) + tail;
    })) << daemon->output();
    daemon.reset();
    clearCalls();
    start();
    EXPECT_EQ("u 200\n", cap("GPU_7_POWER_CAP"));
    EXPECT_EQ(std::vector<std::string>{"set_board_power_limit 200"},
              calls(7, "set_board_power_limit"));

    // A reader never sees a record of old and new caps.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> mixed{0}, seen{0};
    std::thread reader([&] {
        while (!stop)
        {
            const std::string bytes = fileBytes();
            if (bytes.size() < 37)
            {
                ++mixed;
                continue;
            }
            ++seen;
            for (unsigned n = 1; n < 8; ++n)
            {
                if (fileCap(bytes, n) != fileCap(bytes, 0))
                    ++mixed;
            }
        }
    });
    for (int i = 0; i < 8; ++i)
    {
        writeCap("UBB_POWER_CAP", "u", i % 2 ? "2000" : "4400");
        std::this_thread::sleep_for(400ms);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(0U, mixed.load());
    EXPECT_GT(seen.load(), 0U);
}

// A cap whose record could not reach the disk is not reported as saved and
// is not dropped: the period writes it once the folder takes it again.
TEST_F(PoweredBoardCaps, FailedFileWriteIsRetried)
{
    const std::string folder = "/var/lib/wellnessd";
    const struct
    {
        const char* what;
        const char* error; // the error line, "" for none
    } cases[] = {
        {"full", "No space left on device"},
        {"read-only", "Read-only file system"},
        {"file removed", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (unsigned n = 0; n < 8; ++n)
        {
            gpu(n, "set selected_card_power 600"); // as the last case left it
        }
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const bool small = c.error[0] != '\0';
        if (small)
        {
            ASSERT_EQ(0, ::mount("tmpfs", folder.c_str(), "tmpfs", 0,
                                 "size=64k,mode=0755"))
                << std::strerror(errno);
        }
        start();
        ASSERT_TRUE(eventually([] { return fileBytes() == record(600, 6000); }))
            << daemon->output();
        if (std::string(c.what) == "full")
        {
            fill_testing::fillFolder(folder);
        }
        else if (small)
        {
            ASSERT_EQ(0, ::mount(nullptr, folder.c_str(), nullptr,
                                 MS_REMOUNT | MS_RDONLY, "size=64k"))
                << std::strerror(errno);
        }
        else
        {
            std::filesystem::remove(capFile);
        }
        const size_t mark = daemon->output().size();
        writeCap("GPU_1_POWER_CAP", "u", "500");
        if (small)
        {
            const std::string line =
                std::string("Failed to write ") + capFile + ": " + c.error;
            ASSERT_TRUE(eventually([&] {
                return daemon->output().find(line, mark) != std::string::npos;
            })) << daemon->output().substr(mark);
            // Several periods (0.3 s each here): one line, no success.
            std::this_thread::sleep_for(3s);
            const std::string since = daemon->output().substr(mark);
            EXPECT_EQ(1U, occurrences(since, "Failed to write ")) << since;
            EXPECT_EQ(0U, occurrences(since, "Power cap file updated"))
                << since;
            EXPECT_EQ(record(600, 6000), fileBytes());
            if (std::string(c.what) == "full")
            {
                std::filesystem::remove(folder + "/filler");
            }
            else
            {
                ASSERT_EQ(0, ::mount(nullptr, folder.c_str(), nullptr,
                                     MS_REMOUNT, "size=64k"))
                    << std::strerror(errno);
            }
        }
        EXPECT_TRUE(eventually([] {
            const std::string bytes = fileBytes();
            return bytes.size() == 37 && fileCap(bytes, 1) == 500;
        })) << daemon->output().substr(mark);
        std::string expect = record(600, 6000);
        expect.replace(4, 4, record(500).substr(0, 4));
        EXPECT_EQ(expect, fileBytes());
        EXPECT_TRUE(eventually([&] {
            return daemon->output().find("Power cap file updated", mark) !=
                   std::string::npos;
        }));
        daemon.reset();
        if (small)
        {
            ::umount2(folder.c_str(), MNT_DETACH);
        }
    }
}

// OAMs 0, 1, 2, 5 and 7 in their slots when wellnessd starts, as the
// presence register tells.  The board boots with all eight: the secure boot
// halts on a board whose power managers do not all answer, and pulling a
// powered OAM is a module power-good loss that powers the base off.  So the
// register alone says 3, 4 and 6 are absent (active low: 0x58).
class PartlyPopulatedBoard : public PoweredBoardCaps
{
  protected:
    void SetUp() override
    {
        PoweredBoardCaps::SetUp();
        ubbsim::control("reg force 3 0x56 0x63 0xff 0x58");
    }
    void TearDown() override
    {
        PoweredBoardCaps::TearDown();
        ubbsim::control("reg release 3 0x56 0x63");
    }
};

TEST_F(PartlyPopulatedBoard, CapsReachTheOamsPresentAndAbsentSlotsKeepTheirs)
{
    const std::vector<unsigned> present{0, 1, 2, 5, 7}, absent{3, 4, 6};
    std::filesystem::create_directories("/var/lib/wellnessd");
    {
        std::ofstream saved(capFile, std::ios::binary);
        saved << record(500);
    }
    start();
    for (unsigned n : present)
    {
        EXPECT_EQ("u 500\n", cap("GPU_" + std::to_string(n) + "_POWER_CAP"))
            << n;
        // The sideband calls may trail the property on a loaded machine.
        std::vector<std::string> sets;
        ASSERT_TRUE(eventually([&] {
            sets = calls(n, "set_board_power_limit");
            return !sets.empty();
        })) << n;
        EXPECT_EQ("set_board_power_limit 500", sets.front()) << n;
    }

    // 2503 W over five OAMs: 501, 501, 501, 500, 500.
    clearCalls();
    writeCap("UBB_POWER_CAP", "u", "2903");
    const uint32_t shares[] = {501, 501, 501, 500, 500};
    for (unsigned i = 0; i < present.size(); ++i)
    {
        const unsigned n = present[i];
        EXPECT_EQ("u " + std::to_string(shares[i]) + "\n",
                  cap("GPU_" + std::to_string(n) + "_POWER_CAP"))
            << n;
        // The sideband calls may trail the property on a loaded machine.
        std::vector<std::string> sets;
        ASSERT_TRUE(eventually([&] {
            sets = calls(n, "set_board_power_limit");
            return !sets.empty();
        })) << n;
        EXPECT_EQ("set_board_power_limit " + std::to_string(shares[i]),
                  sets.front())
            << n;
    }
    // Two more periods: the loop leaves the absent slots alone too.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(eventually([] { return fileCap(fileBytes(), 0) == 501; }));
    const std::string bytes = fileBytes();
    for (unsigned n : absent)
    {
        EXPECT_EQ("u 500\n", cap("GPU_" + std::to_string(n) + "_POWER_CAP"))
            << n;
        EXPECT_EQ(500U, fileCap(bytes, n)) << n;
        EXPECT_TRUE(calls(n, "set_board_power_limit").empty()) << n;
    }
    EXPECT_EQ(501U, fileCap(bytes, 2));
    EXPECT_EQ(500U, fileCap(bytes, 7));
}

// A write to an absent OAM's cap is kept for its slot and never moves the
// baseboard total, which counts the OAMs present.
TEST_F(PartlyPopulatedBoard, AbsentSlotWritesLeaveTheBaseboardTotal)
{
    std::filesystem::create_directories("/var/lib/wellnessd");
    {
        std::ofstream saved(capFile, std::ios::binary);
        saved << record(500);
    }
    start();
    clearCalls();
    const struct
    {
        const char* property;
        const char* value;
        const char* ubbReads;
        const char* slotReads;
    } writes[] = {
        {"UBB_POWER_CAP", "400", "u 400\n", "u 0\n"},
        {"GPU_3_POWER_CAP", "0", "u 400\n", "u 0\n"},
        {"GPU_3_POWER_CAP", "700", "u 400\n", "u 700\n"},
        {"GPU_4_POWER_CAP", "900", "u 400\n", "u 750\n"},
        {"GPU_0_POWER_CAP", "100", "u 500\n", "u 100\n"},
        {"UBB_POWER_CAP", "2400", "u 2400\n", "u 400\n"},
    };
    for (const auto& w : writes)
    {
        writeCap(w.property, "u", w.value);
        EXPECT_EQ(w.ubbReads, cap("UBB_POWER_CAP"))
            << w.property << " := " << w.value;
        EXPECT_EQ(w.slotReads, cap(w.property == std::string("UBB_POWER_CAP")
                                       ? "GPU_0_POWER_CAP"
                                       : w.property))
            << w.property << " := " << w.value;
    }
    for (unsigned n : {3U, 4U, 6U})
        EXPECT_TRUE(calls(n, "set_board_power_limit").empty()) << n;
}

} // namespace
