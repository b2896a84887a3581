#pragma once

// What linkwatchd's board scenarios share: the board with base power on and
// every retimer at its defaults, a linkwatchd started per test, and a
// recorder of the signals it sends.

#include "board_test.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace linkwatchd_board
{

inline const std::string service = "xyz.openbmc_project.RetimerMon";
inline const std::string temperature =
    "/xyz/openbmc_project/sensors/temperature/";
inline const std::string utilization =
    "/xyz/openbmc_project/sensors/utilization/";
inline const std::string configPath = "/etc/retimerMon/retimer_config.json";
inline const std::string dumpDir = "/var/log/retimer-ltssm";
inline const std::string ltssmPath = "/xyz/openbmc_project/RetimerSDK/LTSSM";
inline const std::string ltssmInterface = "xyz.openbmc_project.Retimer.LTSSM";

std::string board(const std::string& request);
std::string getFrom(const std::string& from, const std::string& path,
                    const std::string& iface, const std::string& name);
std::string get(const std::string& path, const std::string& iface,
                const std::string& name);
// The sensor's Value: NaN when it reads so or cannot be had.
double value(const std::string& path);
bool valueIs(const std::string& path, double wanted);
std::string readFile(const std::string& path);
void writeConfig(const std::string& text);
void shippedConfig();
// One configuration member; levels is the JSON text of its Threshold.
std::string member(const std::string& name, int type, int num,
                   const std::string& levels = "{}", int frequency = 1);
std::string configOf(const std::vector<std::string>& members);
size_t journalCount(const std::string& message);
bool journalHas(const std::string& message);
// An I2C event of libzalvolib naming the retimer at 0x20 + n.
bool i2cEventLogged(const std::string& text, int retimer = 3);
// busctl run as the unprivileged user nobody.
testing_board::BusctlResult busctlAsNobody(
    const std::vector<std::string>& args);
void setUpdateOnGoing(bool on);
void crashDump(const std::vector<std::string>& callArgs);

// Every signal linkwatchd sends from the moment of construction, one text
// line each: "<path> <member> <value>" for threshold signals and
// "<path> <property>=<value>" for each changed property, and
// "InterfacesAdded <object> <interface>" for each interface announced.
class SignalRecorder
{
  public:
    SignalRecorder();
    ~SignalRecorder();
    SignalRecorder(const SignalRecorder&) = delete;
    SignalRecorder& operator=(const SignalRecorder&) = delete;

    std::vector<std::string> lines() const;
    // The lines that begin with prefix, in arrival order.
    std::vector<std::string> linesOf(const std::string& prefix) const;
    // Waits (real clock) until line has been seen times times.
    bool waitFor(const std::string& line, size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void clear();

  private:
    static int onSignal(sd_bus_message* m, void* self, sd_bus_error*);
    void record(std::string line);
    size_t countLocked(const std::string& line) const;

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    int stopFd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// The board with base power on, every retimer at its defaults and the
// platform stand-ins answering healthy; each test starts its linkwatchd.
class PoweredBoard : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // scale: the daemon's UBB_TIME_SCALE (the board keeps its own).
    void start(const std::string& scale = "0.02");
    void startAndSetUp(const std::string& scale = "0.02");
    std::string output() const;
    bool waitFor(const std::string& line, size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // A board change undone when the test ends, whatever its outcome.
    void undoAtEnd(std::string request);

    std::unique_ptr<testing_board::Daemon> daemon_;
    std::vector<std::string> undo_;
};

} // namespace linkwatchd_board
