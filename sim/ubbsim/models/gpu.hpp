#pragma once

// The GPU of one OAM as its sideband link shows it (served by
// sideband_server.cpp, not on an I2C bus).  Powered while the OAM's module
// power good (UBB FPGA 0x61 bit n) is set; all run state goes with power.
// It boots "boot_delay_ms" (scaled clock) after power good, its host driver
// comes up "host_delay_ms" later.  Faults, values and records are reached
// through "ubbsim-ctl gpu N ..." (MODELS.md).
//   board.json: {"id": "gpu3", "model": "gpu", "oam": 3,
//                "options": {"oam": 3, "boot_delay_ms": 3000,
//                            "host_delay_ms": 2000}}

#include "../board.hpp"
#include "../device.hpp"
#include "../registry.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sideband
{
struct Request;
}

namespace ubbsim
{

class UbbFpga;

// What the sideband link answers, and after how long (real time).
struct SidebandAnswer
{
    std::chrono::nanoseconds delay{0};
    int rc = 0;
    std::vector<std::string> outs;
};

class Gpu : public Device
{
  public:
    using Clock = std::chrono::steady_clock;

    explicit Gpu(const ModelOptions& options);

    int transfer(std::span<Msg> msgs) override;
    std::optional<unsigned> peek(unsigned reg) override;
    bool poke(unsigned reg, unsigned value) override;
    void wire(Board& board) override;
    void inEffect(const std::string& where, const std::string& id,
                  std::vector<std::string>& out) const override;

    unsigned oam() const
    {
        return oam_;
    }

    // One sideband call (under the board lock).
    SidebandAnswer call(const sideband::Request& request);
    // A call while the OAM is unplugged: recorded, and answered as a module
    // that is not there answers.
    SidebandAnswer absentCall(const sideband::Request& request);
    // "ubbsim-ctl gpu N" requests: args start after N.  Throws
    // std::runtime_error with the reason on a bad request.
    std::string control(const std::vector<std::string>& args);
    // A transfer on bus 2 to a device behind this OAM's mux channel: while
    // the OAM is booted and has not handed its VR bus over, the two masters
    // collide.  Counted; false (the transfer fails) in strict mode.
    bool vrBusAccess();

  private:
    using Handler = std::function<SidebandAnswer(const sideband::Request&)>;
    struct Failure
    {
        unsigned remaining = 0;
        int code = 0;
        std::string caller; // only this thread's calls fail; empty: any
    };
    struct Push
    {
        int value = 0;
        unsigned count = 0;
    };
    enum class BusHolder
    {
        none,
        oam,
        smc
    };

    void record(const sideband::Request& request);
    SidebandAnswer hostStatus();
    SidebandAnswer recover(const sideband::Request& request);
    SidebandAnswer errorText(const sideband::Request& request) const;
    std::string callLog(const std::vector<std::string>& args);
    void addHandlers();
    void addMetricHandlers();
    void addPowerLimitHandlers();
    double pcieReading(unsigned index);
    std::string pcieScript(const std::vector<std::string>& args);
    static bool argumentsWithin(const sideband::Request& request,
                                const std::vector<uint64_t>& limits);
    void sync();
    void powerOn();
    std::optional<Clock::time_point> bootStart() const;
    bool booted() const;
    bool hostUp() const;
    double number(const std::string& key) const;
    uint64_t timestampNow() const;
    void integrateEnergy();
    void observeStatistics();
    double statisticNow(unsigned id) const;
    void endHold();
    SidebandAnswer busRequest();
    SidebandAnswer busStatus();
    SidebandAnswer busRelease();

    std::string state();
    std::string set(const std::string& key, const std::string& value);
    std::string fault(const std::vector<std::string>& args);

    unsigned oam_;
    Board* board_ = nullptr;
    Device* ubbFpga_ = nullptr;
    UbbFpga* resetSource_ = nullptr;
    std::chrono::milliseconds bootDelay_;
    std::chrono::milliseconds hostDelay_;
    std::chrono::milliseconds silentDelay_;
    std::map<std::string, Handler> handlers_;

    // Settable values, by name: temperatures, power, metrics.
    std::map<std::string, double> values_;
    std::map<std::string, double> stuck_;
    std::string hostMode_ = "auto";
    // Full-width values a double cannot hold: the serial number and the
    // raw UUID bytes (up to 64, NUL or not).
    uint64_t psn_ = 0x5A5A0000;
    std::vector<uint8_t> uuid_;
    int mailbox_ = -1; // forced first mailbox byte, -1: from the boot state

    // Run state, lost with power.
    bool powered_ = false;
    Clock::time_point poweredAt_{};
    double energy_ = 0;
    Clock::time_point energyAt_{};
    std::chrono::nanoseconds timestampBack_{0};
    std::optional<uint64_t> frozenTimestamp_; // "stuck timestamp"
    std::vector<double> statMax_ = std::vector<double>(9, 0.0);
    BusHolder holder_ = BusHolder::none;
    unsigned vrViolations_ = 0;
    bool vrStrict_ = false;
    Clock::time_point holdStart_{};
    unsigned recoveries_ = 0;
    std::vector<uint64_t> recoverArgs_; // the mode of every recovery call

    // Records kept across power cycles (the test's view).
    std::map<std::pair<unsigned, unsigned>, Push> pushes_;
    std::map<std::string, unsigned> calls_;
    // Real steady-clock ns of the latest calls, per call (benchmarks).
    std::map<std::string, std::deque<int64_t>> callTimes_;
    // The latest calls: "CALL ARG... @CALLER", oldest first.
    std::deque<std::string> callLog_;
    unsigned holds_ = 0;
    std::chrono::milliseconds longestHold_{0};

    // Faults.
    bool missing_ = false;
    bool silent_ = false;
    std::map<std::string, Failure> failures_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    unsigned refuseRequests_ = 0;
    bool grantUnconfirmed_ = false;
    bool loseControl_ = false;
    // Host status: the code an unplugged OAM answers; a hang answers its
    // code until a recovery succeeds; a flap script gives the host bit of
    // the next calls, one each; the result of vorel_recover_dev.
    int absentHostCode_ = 2308;
    int hangCode_ = 0;
    std::deque<bool> flap_;
    int recoverResult_ = 0;
    // Scripted PCIe readings by info index: N readings of a value, or a
    // value that stands (readings 0).
    struct PcieStep
    {
        double value = 0;
        unsigned readings = 0;
    };
    std::map<unsigned, std::deque<PcieStep>> pcieScripts_;
    // trelm_get_err_msg's texts by code (gpu 0's are the library's).
    std::map<int, std::string> errorTexts_;
};

} // namespace ubbsim
