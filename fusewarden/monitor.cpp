#include "monitor.hpp"

#include "faults.hpp"
#include "i2c_bus.hpp"
#include "log.hpp"
#include "power_status_watch.hpp"
#include "rm.hpp"
#include "rm_service.hpp"
#include "time.hpp"

#include <chrono>
#include <thread>

namespace fusewarden
{

namespace
{

constexpr auto pollPeriod = std::chrono::seconds(2);

// The UBB FPGA's OAM_PRSNT_N register (active low, bit n = OAM n).
constexpr unsigned fpgaBus = 3;
constexpr uint16_t fpgaAddr = 0x56;
constexpr uint16_t presenceReg = 0x63;

using common::PowerState;

class Monitor
{
  public:
    Monitor() : power(common::PowerStatusWatch::instance()) {}

    [[noreturn]] void run()
    {
        while (true)
        {
            pass();
            common::time::sleepFor(pollPeriod);
        }
    }

  private:
    // bootwright's power state is the one the watch keeps from its
    // signals, so a busy or hung bootwright never holds or skips a pass.
    //
    // Standby Unknown (bootwright has never told since this start: not
    // serving, hung, or answering something else) still runs the CTF checks:
    // a critical temperature fault is the one thing that must not go
    // unreported, and the RM tells for itself whether it is powered (an
    // unpowered RM fails the read, logged, and raises no event).  Only while
    // the watch's first reads are still on their way does a pass wait, so
    // that a normal start with standby off touches no device.
    //
    // The eFuse checks need base power known Off: the state is read for a
    // powered-down module only, and a read with base power on could raise a
    // false critical event.
    void pass()
    {
        const PowerState standby = power.standby();
        if (standby == PowerState::Off ||
            (standby == PowerState::Unknown && !power.firstReadsDone()))
        {
            return;
        }
        if (!presenceRead)
        {
            readPresence();
        }
        if (!areasDiscovered)
        {
            FindAllFunctionArea();
            areasDiscovered = true;
        }
        for (int n = 0; n < static_cast<int>(oamCount); ++n)
        {
            if (present(n))
            {
                faults.CTF_Detection(rmHandles[n], n);
            }
        }
        if (power.base() != PowerState::Off)
        {
            return;
        }
        for (int n = 0; n < static_cast<int>(oamCount); ++n)
        {
            if (present(n))
            {
                faults.eFuse_Detection(rmHandles[n], n);
            }
        }
    }

    bool present(int n) const
    {
        return (oamPresentMask >> n) & 1U;
    }

    void readPresence()
    {
        uint8_t prsntN = 0;
        {
            I2cBus fpga(fpgaBus);
            if (fpga.ReadSmbus(fpgaAddr, presenceReg, &prsntN, 1) == 1)
            {
                oamPresentMask = static_cast<uint8_t>(~prsntN);
                presenceRead = true;
            }
            else
            {
                console(level::warning, srcMain)
                    << "Failed to read OAM_PRSNT_N";
            }
        }
        console(level::info, srcMain) << "OAM present: " << hex(oamPresentMask);
    }

    const common::PowerStatusWatch& power;
    // Every OAM counts as present until the first successful read.
    uint8_t oamPresentMask = 0xFF;
    bool presenceRead = false;
    bool areasDiscovered = false;
    FaultWatch faults;
};

} // namespace

void runDaemon()
{
    console(level::info, srcMain) << "main() started";
    std::thread(CreateRMDbusInterface).detach();
    Monitor monitor;
    monitor.run();
}

} // namespace fusewarden
