#pragma once

// The simulated board as the standby tests see it: its registers and lines
// through ubbsim's control socket, the console lines of a step, journal
// entries, and the cold board every scenario starts from.

#include "board_test.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace standby_board
{

// Waits on the real clock until done() holds; false after the time-out.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Starts a daemon once the daemon of an earlier test has let go of busName
// (the bus releases a name a moment after its owner exits), then waits
// until the new one owns it.  Failures are test failures.
std::unique_ptr<testing_board::Daemon> startOwner(
    const std::vector<std::string>& argv, const std::string& busName,
    const std::vector<std::string>& env = {});

std::string ctl(const std::string& request);
unsigned reg(const std::string& device, unsigned r);
void setReg(const std::string& device, unsigned r, unsigned value);
int line(const std::string& name);
void setLine(const std::string& name, int value);

// Console texts written while fn ran, without their prefix.
std::vector<std::string> consoleTexts(const std::function<void()>& fn);
// The texts of the prefixed console lines of a program's output.
std::vector<std::string> consoleTextsOf(const std::string& output);
// True when lines hold every text of wanted, in this order.
bool inOrder(const std::vector<std::string>& lines,
             const std::vector<std::string>& wanted);

// Journal entries whose MESSAGE is text.
size_t journalCount(const std::string& text);
std::vector<std::string> journalPriorities(const std::string& text);
// Entries of a Redfish message id, and those of them whose MESSAGE (a
// prefixed log line) ends with text.
size_t journalCountWithId(const std::string& id, const std::string& text = "");

// Every device healthy, every rail off and at its usual delay, all eight
// OAMs plugged, reset word 0, no marker or presence file left.
void coldBoard();

// The boot critical section's semaphore value as another process sees it
// in bootwright's shared-memory object; -1 when it cannot be read.
int bootSemaphoreValue();

// A property of xyz.openbmc_project.Bootwright.<interface> on bootwright's
// main object as busctl prints it, and busctl's form of a string value.
std::string bootwrightProperty(const std::string& interface,
                               const std::string& name);
std::string quoted(const std::string& text);

// A suite of tests of bootwright as a process: fusewarden answers the RM's
// digest requests of the secure boot for the whole suite.
class RmServedSuite : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        fusewarden =
            startOwner({testing_board::buildPath("fusewarden/fusewarden")},
                       "xyz.openbmc_project.rm")
                .release();
    }
    static void TearDownTestSuite()
    {
        delete fusewarden;
        fusewarden = nullptr;
    }

  private:
    static inline testing_board::Daemon* fusewarden = nullptr;
};

inline const std::string smc = "4 0x25";
inline const std::string ubb = "3 0x56";

} // namespace standby_board
