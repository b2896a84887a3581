/*
 * Sets up the hotswap controllers during standby and checks the eFuse state of the eight OAMs.
 * SetHotswapSOALimits turns the FPGA rails on, reads the hardware design number from D-Bus and,
 * for three designs, sends each row of a controller table over I2C. A controller that fails does
 * not stop the others, but it does make the result false. CheckRMEfuseState is independent of that
 * and stops at the first OAM that cannot be read or reports a nonzero state.
 */
#include "power/hotswap.hpp"

#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "platform/utils.hpp"
#include "power/power_log.hpp"
#include "power/rails.hpp"
#include "time.hpp"
#include "vr/vr_inventory.hpp"

#include <array>
#include <cctype>
#include <chrono>

using namespace std::chrono_literals;

namespace
{

// One row per controller, holding what differs between them, so that programController needs no
// special cases.
struct HotswapController
{
    uint8_t address;
    // Bits to add to register 0xD1. Example: 0x0A on a register holding 0x40 gives 0x4A, and bits
    // already set are never cleared.
    uint8_t soaMask;
    // The sense resistor register differs: 0xD3 on the UBB controller, 0xD5 on the four OAM ones.
    uint8_t rsnsRegister;
    // Sent in array order, first byte first, so the order here is the order on the bus.
    std::array<uint8_t, 2> rsns;
    const char* soaDescription;
    const char* setText;
    const char* readText;
    const char* failureText;
    const char* rsnsDescription;
    const char* rsnsFailureText;
};

// The UBB controller's limit is read and written back unchanged (mask 0).
const std::array<HotswapController, 5> controllers{{
    {0x1E,
     0x00,
     0xD3,
     {0x0D, 0x08},
     "Power Sequence Standby Power On: set SOA limit on IFX UBB HSWAP "
     "register 0xd1 to 0x0a",
     "Set IFX IBC HSWP  reg 0xd1 to value 0x",
     "Read FX IBC HSWP reg  0xd1 : value 0x",
     "Power Sequence: [Standby power-on] Fail to  set SOA limit on IFX UBB "
     "HSWAP register 0xd1.",
     "Bootwright Rsns value of IBC HSWAP",
     "Fail to set  0x1e register 0xd3 "},
    {0x1C,
     0x0A,
     0xD5,
     {0x67, 0xB4},
     "Power Sequence Standby Power On: set SOA limit on OAM01 UBB HSWAP "
     "register 0xd1 to 0x0a",
     "Set OAM01 IBC HSWP  reg 0xd1 to value 0x",
     "Read  OAM01 HSWP reg  0xd1 : value 0x",
     "Power Sequence: [Standby power-on] Fail to  set SOA limit on OAM01 UBB "
     "HSWAP register 0xd1.",
     "Bootwright Rsns value of OAM01 HSWAP",
     "Fail to set  0x1C register 0xd5 "},
    {0x1D,
     0x0A,
     0xD5,
     {0x67, 0xB4},
     "Power Sequence Standby Power On: set SOA limit on OAM23 UBB HSWAP "
     "register 0xd1 to 0x0a",
     "Set OAM23 IBC HSWP  reg 0xd1 to value 0x",
     "Read  OAM23 HSWP reg  0xd1 : value 0x",
     "Power Sequence: [Standby power-on] Fail to  set SOA limit on OAM23 UBB "
     "HSWAP register 0xd1.",
     "Bootwright Rsns value of OAM23 HSWAP",
     "Fail to set  0x1d register 0xd5 "},
    {0x11,
     0x0A,
     0xD5,
     {0x67, 0xB4},
     "Power Sequence Standby Power On: set SOA limit on OAM45 UBB HSWAP "
     "register 0xd1 to 0x0a",
     "Set OAM45 HSWP  reg 0xd1 to value 0x",
     "Read  OAM45 HSWP reg  0xd1 : value 0x",
     "Power Sequence: [Standby power-on] Fail to  set SOA limit on OAM45 UBB "
     "HSWAP register 0xd1.",
     "Bootwright Rsns value of OAM45 HSWAP",
     "Fail to set  0x11 register 0xd5 "},
    {0x13,
     0x0A,
     0xD5,
     {0x67, 0xB4},
     "Power Sequence Standby Power On: set SOA limit on OAM67 UBB HSWAP "
     "register 0xd1 to 0x0a",
     "Set OAM67 IBC HSWP  reg 0xd1 to value 0x",
     "Read  OAM67 HSWP reg  0xd1 : value 0x",
     "Power Sequence: [Standby power-on] Fail to  set SOA limit on OAM7 UBB "
     "HSWAP register 0xd1.",
     "Bootwright Rsns value of OAM67 HSWAP",
     "Fail to set  0x13 register 0xd5 "},
}};

constexpr unsigned hotswapBus = 4;

// The SOA limit and the sense resistor of one controller; false when
// either failed.
bool programController(int& status, const HotswapController& c)
{
    bool ok = true;
    uint8_t value = 0;
    uint8_t readBack = 0;
    if (UpdateRegisterBitsWithRetry(status, 3, hotswapBus, c.address, 0xD1,
                                    c.soaMask, readBack, value, true, true,
                                    c.soaDescription))
    {
        POWER_CONSOLE(INFO) << c.setText << hex2(value);
        POWER_CONSOLE(INFO) << c.readText << hex2(readBack);
    }
    else
    {
        POWER_UNEXPECTED() << c.failureText;
        ok = false;
    }
    // Tried even when the SOA step failed, since the two settings are independent; either failure
    // makes the result false.
    if (!WriteReadWithRetry(&status, 3, hotswapBus, c.address, c.rsnsRegister,
                            2, c.rsns.data(), 0, nullptr, true,
                            c.rsnsDescription))
    {
        POWER_CONSOLE(ERR) << c.rsnsFailureText;
        ok = false;
    }
    return ok;
}

} // namespace

// Reads the leading number and ignores the rest: " 25-A" gives 25. Empty text, or text that starts
// with a letter, gives 0, which no caller here treats as a design to program.
int HardwareDesignNumber(const std::string& text)
{
    size_t i = 0;
    // The cast is needed because std::isspace and std::isdigit are undefined for negative char
    // values.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    {
        ++i;
    }
    int number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
         ++i)
    {
        // Tested before the multiplication, so number stays at or below 1000009 and the int cannot
        // overflow on a long run of digits.
        if (number > 100000)
        {
            return 0; // no design of this board has such a number
        }
        number = number * 10 + (text[i] - '0');
    }
    return number;
}

// The rails have to be on and settled before the controllers are addressed, so a rail failure
// returns before any of them is written.
bool SetHotswapSOALimits(PowerContext& context)
{
    int status = i2cOk;
    if (!SwitchRails(context, status, FpgaRailsOn(), smcFpgaAddress,
                     fpgaRailControl, smcFpgaBus, true))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] FPGA rail "
                              "fail.";
        return false;
    }
    POWER_CONSOLE(INFO) << "FPGA rail is on";
    common::time::sleepFor(3000ms);
    const int design = HardwareDesignNumber(GetDbusProperty(
        std::string(vrInfoInterfacePrefix) + ".UBB", vrInfoPath, "HW_DESIGN"));
    // Other designs, including an unreadable number that parsed as 0, count as success with no
    // controller written.
    if (design != 23 && design != 25 && design != 27)
    {
        return true;
    }
    bool ok = true;
    for (const HotswapController& c : controllers)
    {
        // The call stands before && so that each controller is programmed even after one has
        // failed.
        ok = programController(status, c) && ok;
    }
    return ok;
}

// True requires a successful read of 0 from all eight OAMs. A failed read counts as a fault,
// because the state is then unknown.
bool CheckRMEfuseState(PowerContext& /*context*/)
{
    // Indexed by OAM number. The last entry breaks the run: OAM 7 is on bus 0, not 12, so the bus
    // cannot be computed from n.
    static constexpr std::array<int, oamCount> buses{5, 6, 7, 8, 9, 10, 11, 0};
    constexpr int powerManager = 0x56;
    constexpr uint16_t efuseState = 0xF24B;
    for (int n = 0; n < oamCount; ++n)
    {
        const int bus = buses[static_cast<size_t>(n)];
        int status = i2cOk;
        uint8_t value = 0;
        if (!BusReadMem16(&status, bus, powerManager, efuseState, &value, 1))
        {
            POWER_CONSOLE(ERR) << "Fail to read RM" << n << "(channel " << bus
                               << ") slave address 0x" << hex2(powerManager)
                               << " register address 0x" << hex4(efuseState);
            return false;
        }
        if (value != 0)
        {
            POWER_CONSOLE(ERR)
                << "RM" << n << " detect the eFuse state fault,eFuse value 0x"
                << hex2(value);
            return false;
        }
    }
    return true;
}
