// The link-configuration and module-ID IO expanders, and the OAM
// power-manager devices' error-injection setting.

#include "platform/utils.hpp"
#include "power/power_base.hpp"
#include "power/power_log.hpp"
#include "power/rails.hpp"

#include <array>
#include <span>
#include <string>

namespace
{

constexpr unsigned linkConfigExpander = 0x20;
// The position in each table is the bank number: entry 0 goes to register 0x08, entry 4 to 0x0C.
// Changing the order would change which bank gets which level.
constexpr std::array<uint8_t, 5> LinkConfigQZ755{0x63, 0x18, 0xC6, 0x31, 0x8C};
constexpr std::array<uint8_t, 5> LinkConfigQZ700{0x52, 0x94, 0xA5, 0x29, 0x4A};
constexpr std::array<uint8_t, 4> ModuleId8G{0x08, 0x4C, 0x2A, 0x6E};
// Sized for the five banks of the link expander; the four-bank module-ID expander takes the first
// four entries.
constexpr std::array<uint8_t, 5> allLow{};

// Logs its own failure and leaves the decision to go on to the caller, which combines the results
// of many writes.
bool writeExpander(unsigned address, uint8_t reg, uint8_t value,
                   const std::string& text, const std::string& failure)
{
    int status = i2cOk;
    if (WriteReadWithRetry(&status, 3, ioExpanderBus, address, reg, 1, &value,
                           0, nullptr, true, text))
    {
        return true;
    }
    POWER_CONSOLE(ERR) << failure;
    return false;
}

// Open-drain control and the output configuration of the banks.
bool configureBanks(unsigned address, uint8_t openDrain, unsigned banks)
{
    const std::string name = "0x" + hex2(address);
    bool ok = writeExpander(address, 0x28, openDrain,
                            "Power Sequence Base Power IO_Expander set all "
                            "banks " +
                                name + " register 0x28 to open drain",
                            "Fail to set all banks " + name +
                                " register 0x28 to open drain.");
    for (unsigned bank = 0; bank < banks; ++bank)
    {
        const auto reg = static_cast<uint8_t>(0x18 + bank);
        // The write stands to the left of &&, so it runs even when ok is already false. With the
        // operands swapped, one failed bank would leave all later ones unconfigured.
        ok = writeExpander(address, reg, 0x00,
                           "Power Sequence Base Power IO_Expander set bank " +
                               name + " register 0x" + hex2(reg) + " to output",
                           "Fail to set bank " + name + " register 0x" +
                               hex2(reg) + " to output.") &&
             ok;
    }
    return ok;
}

// Banks 0x08, 0x09, ... take values[0], values[1], ...
bool driveBanks(unsigned address, std::span<const uint8_t> values,
                const std::string& text, const std::string& failure)
{
    bool ok = true;
    for (size_t i = 0; i < values.size(); ++i)
    {
        ok = writeExpander(address, static_cast<uint8_t>(0x08 + i), values[i],
                           text, failure) &&
             ok;
    }
    return ok;
}

// Picks the link table by UBB product. IdentifyFruProducts must have filled ubbProductId before
// this, because 0, meaning no known name was found, drives no bank and fails the whole base setup.
bool driveAllPresent()
{
    const std::array<uint8_t, 5>* link = &LinkConfigQZ700;
    // These three numbers are the QZ750, QZ755 and QZ758 rows of the FRU table; the other known
    // products, 1 to 6, keep the default chosen above.
    if (ubbProductId == 7 || ubbProductId == 8 || ubbProductId == 9)
    {
        link = &LinkConfigQZ755;
        POWER_CONSOLE(INFO) << "Using QZ755 topology";
    }
    else if (ubbProductId == 0)
    {
        POWER_CONSOLE(ERR) << "Unable to determine product from the FRU, "
                              "aborting IO expander setup";
        return false;
    }
    else
    {
        POWER_CONSOLE(INFO) << "Using QZ700/725 topology";
    }
    bool ok = driveBanks(linkConfigExpander, *link,
                         "Power Sequence Base Power IO_Expander Driving Link "
                         "Config 8G",
                         "Fail to drive link configuration 8G.");
    POWER_CONSOLE(INFO) << "Driving Module ID 8G";
    ok = driveBanks(moduleIdExpander, ModuleId8G,
                    "Power Sequence Base Power IO_Expander Driving Module ID "
                    "8G",
                    "Fail to drive module ID 8G.") &&
         ok;
    return ok;
}

// The levels here do not depend on the product, so an unidentified UBB is no failure on this path.
bool driveFewerPresent()
{
    POWER_CONSOLE(INFO) << "Driving Link Config 1G";
    bool ok = driveBanks(linkConfigExpander, allLow,
                         "Power Sequence Base Power IO_Expander Driving Link "
                         "Config 1G",
                         "Fail to drive link configuration 1G.");
    POWER_CONSOLE(INFO) << "Driving Module ID 1G";
    ok = driveBanks(moduleIdExpander, std::span(allLow).first(4),
                    "Power Sequence Base Power IO_Expander Driving Module ID "
                    "1G",
                    "Fail to drive module ID 1G.") &&
         ok;
    return ok;
}

bool writeErrorInjection(int bus, uint8_t bit)
{
    int status = i2cOk;
    const uint8_t data[2] = {0x4E, bit};
    return BusWriteMemBuffer(&status, bus, 0x56, 0xF2, 2, data);
}

} // namespace

// The banks become outputs before their levels are driven. A failure in either half gives false,
// but the second half still runs.
bool ConfigureIOExpander(PowerContext& /*context*/, const uint8_t& presentMask)
{
    bool ok = configureBanks(linkConfigExpander, 0x00, 5);
    ok = configureBanks(moduleIdExpander, 0x80, 4) && ok;
    // Needs all eight modules: a mask of 0x7F, with just OAM 7 absent, already takes the low
    // setting.
    if (presentMask == 0xFF)
    {
        return driveAllPresent() && ok;
    }
    return driveFewerPresent() && ok;
}

// Walks the OAMs in order and checks each setting by reading it. The first one that differs ends
// the walk with a write to all the buses, so a setting that is already right costs reads alone.
int SetOAMErrorInjection(PowerContext& context, bool enable)
{
    // The device bit is inverted against the argument: enable looks for 0 in bit 0, disable for 1.
    // A byte of 0x01 therefore satisfies a call with false.
    const uint8_t wanted = enable ? 0 : 1;
    const char* word = enable ? "enable" : "disable";
    for (int n = 0; n < oamCount; ++n)
    {
        int status = i2cOk;
        uint8_t byte = 0;
        if (!ReadErrorInjectionByte(&status, OamI2cBuses[size_t(n)], &byte))
        {
            POWER_CONSOLE(ERR) << "Fail to Read OAM error injection";
            return 0;
        }
        if ((byte & 0x01) == wanted)
        {
            POWER_CONSOLE(INFO)
                << "Set OAM error injection to " << word << " successfully ";
            // The flag becomes true only here, after a read has confirmed it; the rewrite below
            // stores false for both directions.
            context.oamErrorInjection = enable;
            continue;
        }
        POWER_CONSOLE(ERR) << "OAM " << n << " set failed";
        bool last = false;
        // Goes on after a failed bus so that the remaining OAMs still receive the setting.
        for (int bus : OamI2cBuses)
        {
            last = writeErrorInjection(bus, wanted);
            if (!last)
            {
                POWER_CONSOLE(ERR)
                    << "Fail to " << word << " oam error injection";
            }
        }
        context.oamErrorInjection = false;
        return last ? 1 : 0;
    }
    return 1;
}
