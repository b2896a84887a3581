#include "monitor.hpp"

#include "faults.hpp"
#include "i2c_bus.hpp"
#include "log.hpp"
#include "rm.hpp"
#include "rm_service.hpp"
#include "time.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace fusewarden
{

namespace
{

constexpr const char* bootwrightService = "xyz.openbmc_project.Bootwright";
constexpr const char* bootwrightPath = "/xyz/openbmc_project/Bootwright";
constexpr const char* powerStatusIntf =
    "xyz.openbmc_project.Bootwright.Power_Status";
constexpr auto pollPeriod = std::chrono::seconds(2);

// The UBB FPGA's OAM_PRSNT_N register (active low, bit n = OAM n).
constexpr unsigned fpgaBus = 3;
constexpr uint16_t fpgaAddr = 0x56;
constexpr uint16_t presenceReg = 0x63;

int statusFromText(std::string_view text)
{
    if (text.find("On") != std::string_view::npos)
    {
        return 1;
    }
    if (text.find("Off") != std::string_view::npos)
    {
        return 0;
    }
    return -1;
}

class Monitor
{
  public:
    Monitor() :
        bus(sdbus::createSystemBusConnection()),
        bootwright(sdbus::createProxy(*bus, bootwrightService, bootwrightPath))
    {}

    [[noreturn]] void run()
    {
        while (true)
        {
            pass();
            common::time::sleepFor(pollPeriod);
        }
    }

  private:
    void pass()
    {
        if (getStandbyPowerStatus() != 1)
        {
            return;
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
        if (getBasePowerStatus() != 0)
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

    int getStandbyPowerStatus()
    {
        int status = readPowerStatus("StandbyPowerStatus");
        if (status == 1 && !presenceRead)
        {
            readPresence();
        }
        return status;
    }

    int getBasePowerStatus()
    {
        return readPowerStatus("BasePowerStatus");
    }

    // 1 "On", 0 "Off", -1 for anything else or a failed call; not logged.
    int readPowerStatus(const char* property)
    {
        try
        {
            sdbus::Variant value;
            bootwright->callMethod("Get")
                .onInterface("org.freedesktop.DBus.Properties")
                .withArguments(std::string(powerStatusIntf),
                               std::string(property))
                .storeResultsTo(value);
            if (!value.containsValueOfType<std::string>())
            {
                return -1;
            }
            return statusFromText(value.get<std::string>());
        }
        catch (const sdbus::Error&)
        {
            return -1;
        }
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

    std::unique_ptr<sdbus::IConnection> bus;
    std::unique_ptr<sdbus::IProxy> bootwright;
    // Every OAM counts as present until the first successful read.
    uint8_t oamPresentMask = 0xFF;
    bool presenceRead = false;
    bool areasDiscovered = false;
    FaultWatch faults;
};

} // namespace

int runDaemon()
{
    console(level::info, srcMain) << "main() started";
    std::thread(CreateRMDbusInterface).detach();
    try
    {
        Monitor monitor;
        monitor.run();
    }
    catch (const sdbus::Error& e)
    {
        console(level::error, srcMain)
            << "Cannot reach the system bus: " << e.getMessage();
    }
    return 1;
}

} // namespace fusewarden
