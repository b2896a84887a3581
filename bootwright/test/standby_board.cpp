/*
 * Helpers that put the simulated board into a state and read back what happened. Registers, lines,
 * rails and faults all go through ctl() as text requests to the simulator, while results are also
 * gathered from captured console output, the journal, D-Bus properties and a shared-memory
 * semaphore. The simulator's state and the files under /run and /tmp outlast a single test, so
 * coldBoard() has to reset both before a scenario relies on them.
 */
#include "standby_board.hpp"

#include "board_test.hpp"
#include "boot_order.hpp"
#include "control_client.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace standby_board
{

bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // done() is tested before the clock, so it runs at least once even with a zero time-out, and a
    // condition that comes true during the last sleep still counts.
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::unique_ptr<testing_board::Daemon> startOwner(
    const std::vector<std::string>& argv, const std::string& busName,
    const std::vector<std::string>& env)
{
    // Without this wait, waitForName below could be satisfied by the old owner of the name. Both
    // checks are non-fatal, so the caller gets a daemon object even after a failure.
    EXPECT_TRUE(waitFor([&busName] {
        return !testing_board::nameHasOwner(busName);
    })) << busName
        << " is still owned by an earlier daemon";
    auto daemon = std::make_unique<testing_board::Daemon>(argv, env);
    EXPECT_TRUE(daemon->waitForName(busName, std::chrono::seconds(60)))
        << daemon->output();
    return daemon;
}

std::string ctl(const std::string& request)
{
    return ubbsim::control(request);
}

unsigned reg(const std::string& device, unsigned r)
{
    // Base 0 accepts both notations: a reply of 0x1F and one of 31 give the same value. A reply
    // that doesn't start with a number makes stoul throw.
    return static_cast<unsigned>(std::stoul(
        ctl("reg get " + device + " " + std::to_string(r)), nullptr, 0));
}

void setReg(const std::string& device, unsigned r, unsigned value)
{
    // Numbers are sent in decimal: setReg(ubb, 0x63, 0) becomes "reg set 3 0x56 99 0".
    ctl("reg set " + device + " " + std::to_string(r) + " " +
        std::to_string(value));
}

int line(const std::string& name)
{
    return std::stoi(ctl("line get " + name));
}

void setLine(const std::string& name, int value)
{
    ctl("line set " + name + " " + std::to_string(value));
}

// GoogleTest allows one stdout capture at a time, so fn must not start its own or call this
// function.
std::vector<std::string> consoleTexts(const std::function<void()>& fn)
{
    ::testing::internal::CaptureStdout();
    fn();
    std::istringstream out(::testing::internal::GetCapturedStdout());
    std::vector<std::string> texts;
    for (std::string text; std::getline(out, text);)
    {
        // Cuts after the first "] ", so a later one stays in the text; a line without any is kept
        // whole.
        const auto end = text.find("] ");
        texts.push_back(end == std::string::npos ? text : text.substr(end + 2));
    }
    return texts;
}

std::vector<std::string> consoleTextsOf(const std::string& output)
{
    std::vector<std::string> texts;
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);)
    {
        const size_t end = text.find("] ");
        // Unlike consoleTexts, this drops lines without the prefix, since a program's output may
        // hold other text.
        if (!text.empty() && text[0] == '(' && end != std::string::npos)
        {
            texts.push_back(text.substr(end + 2));
        }
    }
    return texts;
}

// Other lines may stand between the wanted ones, but each must match a whole line. A miss already
// records a test failure, so this can't be used to assert that texts are absent.
bool inOrder(const std::vector<std::string>& lines,
             const std::vector<std::string>& wanted)
{
    auto at = lines.begin();
    for (const std::string& text : wanted)
    {
        at = std::find(at, lines.end(), text);
        if (at == lines.end())
        {
            ADD_FAILURE() << "missing or out of order: " << text;
            return false;
        }
        // Steps past the match, so a text wanted twice needs two separate lines.
        ++at;
    }
    return true;
}

size_t journalCount(const std::string& text)
{
    return testing_board::journal({"MESSAGE=" + text}).size();
}

std::vector<std::string> journalPriorities(const std::string& text)
{
    std::vector<std::string> priorities;
    for (const auto& entry : testing_board::journal({"MESSAGE=" + text}))
    {
        // An entry without the field adds an empty string, keeping one element per entry.
        priorities.push_back(entry.value("PRIORITY", ""));
    }
    return priorities;
}

size_t journalCountWithId(const std::string& id, const std::string& text)
{
    size_t count = 0;
    for (const auto& entry :
         testing_board::journal({"REDFISH_MESSAGE_ID=" + id}))
    {
        const std::string message = entry.value("MESSAGE", "");
        // The length test comes first because the unsigned subtraction would wrap for a shorter
        // message. For "(x) ready" and "ready" the comparison starts at 9 - 5 = 4; an empty text
        // counts every entry.
        count += message.size() >= text.size() &&
                 message.compare(message.size() - text.size(), text.size(),
                                 text) == 0;
    }
    return count;
}

void coldBoard()
{
    for (const char* device :
         {"4 0x25", "3 0x56", "12 0x23", "14 0x27", "14 0x4C", "4 0x1E",
          "4 0x1C", "4 0x1D", "4 0x11", "4 0x13", "8 0x56"})
    {
        ctl(std::string("fault ") + device + " clear");
    }
    setReg(ubb, 0x63, 0x00);
    for (unsigned r : {0x08U, 0x09U, 0x0AU, 0x0BU})
    {
        setReg(smc, r, 0);
    }
    for (unsigned r : {0x10U, 0x60U, 0x62U, 0x99U, 0xB0U})
    {
        setReg(ubb, r, 0);
    }
    for (int rail = 1; rail <= 13; ++rail)
    {
        ctl("rail " + std::to_string(rail) + " normal");
        ctl("rail " + std::to_string(rail) + " delay 200");
    }
    setLine("TULKA_DBREQ_L", 0);
    setLine("GPU_BASE_FPGA_READY", 0);
    setLine("GPU_BASE_HMC_READY", 0);
    ctl("ubbfpga bad-side none");
    ctl("resetword 0");
    ctl("rmrecovery set 0 0 0");
    // Neither remove_all nor remove treats a missing path as an error, so this also works on a
    // board that is already cold.
    std::filesystem::remove_all("/run/oam");
    // A cold board is a fresh SMC boot: /run holds nothing of bootwright's.
    std::filesystem::remove(startUpDoneMarker);
    for (int n = 0; n < 8; ++n)
    {
        std::filesystem::remove("/tmp/" + std::to_string(n) + ".rm_recovered");
        std::filesystem::remove("/tmp/" + std::to_string(n) +
                                ".rm_unrecovered");
    }
}

int bootSemaphoreValue()
{
    // Opened without O_CREAT, so looking at the semaphore never creates the object; if it doesn't
    // exist the result is -1.
    const int fd = shm_open("SecureShm", O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
    {
        return -1;
    }
    void* map =
        mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (map == MAP_FAILED)
    {
        return -1;
    }
    int value = -1;
    sem_getvalue(static_cast<sem_t*>(map), &value);
    munmap(map, sizeof(sem_t));
    return value;
}

std::string bootwrightProperty(const std::string& interface,
                               const std::string& name)
{
    // The exit code is dropped, so a failed read shows up as output that doesn't equal the
    // quoted() value.
    return testing_board::busctl(
               {"get-property", "xyz.openbmc_project.Bootwright",
                "/xyz/openbmc_project/Bootwright",
                "xyz.openbmc_project.Bootwright." + interface, name})
        .output;
}

std::string quoted(const std::string& text)
{
    // Includes busctl's type letter and final newline. The text is not escaped, so it must hold no
    // quotes or backslashes.
    return "s \"" + text + "\"\n";
}

} // namespace standby_board
