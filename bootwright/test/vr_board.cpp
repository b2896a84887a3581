/*
 * Sets up the simulated board for VR tests and observes what the service makes of it. FRU fields
 * are written into the EEPROMs through the simulator and reach the inventory by a rescan, so the
 * multi-board setters end with one. Results are read back as D-Bus properties, journal entries and
 * console texts. Runs that never return get a detached thread and are judged by their semaphore.
 */
#include "vr_board.hpp"

#include "board_test.hpp"
#include "control_client.hpp"
#include "dbus/dbus_service.hpp"
#include "service_under_test.hpp"
#include "standby_board.hpp"
#include "vr/vr_inventory.hpp"

#include <nlohmann/json.hpp>

#include <semaphore.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace vr_board
{

namespace fs = std::filesystem;

// OAMs 0 to 6 sit on buses 5 to 11; OAM 7 breaks the pattern and is on bus 0, not 12.
unsigned oamFruBus(int n)
{
    return n == 7 ? 0U : static_cast<unsigned>(5 + n);
}

void setFru(unsigned bus, const std::string& field, const std::string& text)
{
    ubbsim::control("fru " + std::to_string(bus) + " 0x50 set " + field + " " +
                    text);
}

void rescanAll()
{
    auto r = testing_board::busctl(
        {"--timeout=30", "call", "xyz.openbmc_project.FruDevice",
         "/xyz/openbmc_project/FruDevice",
         "xyz.openbmc_project.FruDeviceManager", "ReScan"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

// Covers nine EEPROMs. Faults go first, then each board gets either a thermal model (OAM) or an
// airflow direction (UBB), with the other field emptied so that no earlier test's value remains.
void defaultFrus()
{
    std::vector<unsigned> buses{ubbFruBus};
    for (int n = 0; n < 8; ++n)
    {
        buses.push_back(oamFruBus(n));
    }
    ubbsim::control("fault 3 0x56 clear");
    for (unsigned bus : buses)
    {
        ubbsim::control("fault " + std::to_string(bus) + " 0x50 clear");
        setFru(bus, "product_name",
               bus == ubbFruBus ? "UBB QZ700X Baseboard"
                                : "OAM QZ700X Accelerator");
        const bool ubb = bus == ubbFruBus;
        setFru(bus, "vr_hw_design", "1");
        setFru(bus, "thermal_model", ubb ? "" : "1");
        setFru(bus, "air_flow_dir", ubb ? "1" : "");
    }
    rescanAll();
}

void designedFrus(const std::string& oamDesign, const std::string& ubbDesign)
{
    for (int n = 0; n < 8; ++n)
    {
        setFru(oamFruBus(n), "vr_hw_design", oamDesign);
    }
    setFru(ubbFruBus, "vr_hw_design", ubbDesign);
    rescanAll();
}

std::string vrInfo(const std::string& board, const std::string& property)
{
    return service_under_test::property(
        vrInfoPath, std::string(vrInfoInterfacePrefix) + "." + board, property);
}

std::string vrImage(const std::string& property)
{
    return service_under_test::property(
        bootwrightPath, "xyz.openbmc_project.Bootwright.SecureImageInfo.VR",
        property);
}

Halt runUntilHalt(const std::function<void(sem_t*)>& fn)
{
    // The parked thread keeps the semaphore for the rest of the program.
    auto semaphore = std::make_shared<sem_t>();
    sem_init(semaphore.get(), 0, 0);
    Halt halt;
    halt.console = standby_board::consoleTexts([&] {
        // The thread holds its own copies of the semaphore pointer and of fn, because it outlives
        // this call; it must not touch halt, which is a local.
        std::thread([semaphore, fn] { fn(semaphore.get()); }).detach();
        timespec deadline{};
        // sem_timedwait takes an absolute CLOCK_REALTIME time, hence now plus 60 seconds. On a
        // timeout posted stays false.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 60;
        halt.posted = sem_timedwait(semaphore.get(), &deadline) == 0;
        // The line after the post.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    int left = -1;
    sem_getvalue(semaphore.get(), &left);
    // One post takes the value from 0 to 1 and the wait takes it back to 0; a second post would
    // leave 1. A timeout also leaves 0, so callers still have to check posted.
    EXPECT_EQ(left, 0) << "posted more than once";
    return halt;
}

size_t bootFailureEntries()
{
    return testing_board::journal(
               {"REDFISH_NV_MESSAGE_ID=OpenBMC.0.2.0.BootFailure",
                "REDFISH_MESSAGE_ARGS=RoT", "PRIORITY=4"})
        .size();
}

void installRailflash()
{
    if (fs::exists("/usr/sbin/railflash"))
    {
        return;
    }
    // Both folders are under one parent because overlayfs wants upperdir and workdir on the same
    // filesystem. The link created below lands in the upper folder, leaving the real /usr/sbin
    // unchanged.
    const fs::path work = "/run/vr-service-test";
    fs::create_directories(work / "up");
    fs::create_directories(work / "work");
    const std::string options =
        "lowerdir=/usr/sbin,upperdir=" + (work / "up").string() +
        ",workdir=" + (work / "work").string();
    ASSERT_EQ(::mount("overlay", "/usr/sbin", "overlay", 0, options.c_str()), 0)
        << "overlay of /usr/sbin: " << std::strerror(errno);
    fs::create_symlink(testing_board::buildPath("railflash/railflash"),
                       "/usr/sbin/railflash");
}

std::string railflashFixture(const std::string& name)
{
    const char* source = std::getenv("UBB_SOURCE_DIR");
    const fs::path from = fs::path(source != nullptr ? source : ".") /
                          "railflash/test/fixtures" / name;
    // mkdtemp replaces the X characters in place, so this has to be a writable string.
    std::string scratch = "/tmp/vr-service-test-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed");
    }
    const fs::path to = fs::path(scratch) / name;
    fs::copy(from, to, fs::copy_options::recursive);
    return to.string();
}

} // namespace vr_board
