/*
 * Polls two status bytes of an OAM's QZ700 area and turns their level into one critical event per
 * occurrence. Both checks fetch their byte through readQz700 and then compare it with a per-OAM
 * flag that remembers whether the present fault was already reported. A failed read returns before
 * the flag is touched, so a lost poll neither repeats an event nor re-arms one.
 */
#include "faults.hpp"

#include "i2c_bus.hpp"
#include "log.hpp"

#include <optional>
#include <string>

namespace fusewarden
{

namespace
{

constexpr uint16_t CTF_STATUS = 6;
constexpr uint16_t EFUSE_STATUS = 0x0B;

// One status byte of the QZ700 area, or nullopt after logging why not.
std::optional<uint8_t> readQz700(RMhandle& handle, int oam, uint16_t reg,
                                 const char* readError)
{
    I2cBus bus(rmBusTable.at(static_cast<size_t>(oam)));
    uint16_t base = handle.getFuncAreaBaseAddr(oam, "QZ700");
    // A base of 0 means discovery found no address; adding reg to it would read an unrelated low
    // register.
    if (base == 0)
    {
        console(level::error, srcMain)
            << "Cannot probe the RM QZ700 address on OAM" << oam;
        return std::nullopt;
    }
    uint8_t value = 0;
    if (bus.ReadFromMem(RM_I2C_ADDR, static_cast<uint16_t>(base + reg), &value,
                        1) != 1)
    {
        console(level::error, srcMain) << readError;
        return std::nullopt;
    }
    return value;
}

} // namespace

void FaultWatch::CTF_Detection(RMhandle& handle, int oam)
{
    auto value = readQz700(handle, oam, CTF_STATUS,
                           "Read CTF detection pin on RM failure.");
    if (!value)
    {
        return;
    }
    bool& reported = ctfReported.at(static_cast<size_t>(oam));
    // Only the exact value 1 raises the event, while 0 alone re-arms it. Readings of 1, 1, 0, 1
    // give two events; a 2 changes nothing.
    if (*value == 1 && !reported)
    {
        const std::string n = std::to_string(oam);
        event(level::critical, srcMain,
              "ResourceEvent.1.2.1.TemperatureAssertCriticalFaultOEM",
              "OAM_" + n)
            << "OAM " << n << " detect the Critical Temperature Fault.";
        reported = true;
    }
    else if (*value == 0)
    {
        reported = false;
    }
}

void FaultWatch::eFuse_Detection(RMhandle& handle, int oam)
{
    auto value =
        readQz700(handle, oam, EFUSE_STATUS, "Read eFuse detection failure.");
    if (!value)
    {
        return;
    }
    bool& reported = efuseReported.at(static_cast<size_t>(oam));
    // Unlike the CTF check, any nonzero value counts as a fault here, so a change from 1 to 4
    // stays within the same occurrence.
    if (*value != 0 && !reported)
    {
        const std::string n = std::to_string(oam);
        event(level::critical, srcMain,
              "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM",
              "OAM_" + n + " eFuse state,Critical")
            << "OAM " << n << " detect the eFuse state fault.";
        reported = true;
    }
    else if (*value == 0)
    {
        reported = false;
    }
}

} // namespace fusewarden
