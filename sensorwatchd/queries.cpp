/*
 * Answers queries about power, VR designs, OAM presence and host drivers, and keeps shared state
 * in step with change signals. Power comes from a locally kept state, designs and driver states
 * from D-Bus properties, presence from a register read through I2cDevice. The signal handlers walk
 * a message with forEachChanged and readVariant, then write base_pwr_status or hostDriverUp;
 * CheckDriverStatus fills the same hostDriverUp by asking. getBasePowerStatus ties presence to
 * power: a state other than 1 clears oam_present_read, so the next call that finds power on reads
 * the register again.
 */
#include "queries.hpp"

#include "dbus_client.hpp"
#include "hardware_utils.hpp"
#include "i2c_device.hpp"
#include "logging.hpp"
#include "power_status_watch.hpp"
#include "reading_store.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>

namespace sensorwatchd
{

namespace
{

constexpr unsigned baseEnableOffset = 69;
std::atomic<bool> oam_present_read{false};

#define SW_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

void readPresence()
{
    I2cDevice fpga(3);
    int status = 0;
    uint8_t byte = 0;
    fpga.OpenDevice(&status);
    const int rc = fpga.ReadDevice(&status, 0x56, 0x63, &byte, 1, false);
    fpga.CloseDevice();
    // On failure oam_present_read stays false, so the next power query that finds power on tries
    // again, and the mask keeps its earlier value.
    if (rc == 1)
    {
        oam_present_read = true;
        // The register is active low, so the bits are inverted: 0xF0 read becomes mask 0x0F.
        readingStore.oamPresentMask = static_cast<uint8_t>(~byte);
    }
    else
    {
        SW_LOG(4) << "Failed to read OAM_PRSNT_N";
    }
    SW_LOG(6) << "OAM present: " << std::hex
              << static_cast<unsigned>(readingStore.oamPresentMask.load());
}

// Reads "sa{sv}" of a PropertiesChanged signal; calls found(name) with the
// message positioned at each property's variant, which found must consume
// (or leave for skipping by returning false).
bool forEachChanged(sd_bus_message* m, std::string& interface,
                    const std::function<bool(const std::string&)>& found)
{
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0)
    {
        return false;
    }
    interface = name;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
    {
        return false;
    }
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0)
    {
        const char* property = nullptr;
        if (sd_bus_message_read(m, "s", &property) < 0)
        {
            return false;
        }
        // The read position has to be past the variant before the entry is left, whether found
        // consumed it or the skip does.
        if (!found(property) && sd_bus_message_skip(m, "v") < 0)
        {
            return false;
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return true;
}

// Reads a variant of the given basic type, or skips it; true when read.
template <class T>
bool readVariant(sd_bus_message* m, char type, T* out)
{
    // sd-bus takes the variant's content type as a string. A variant of another type cannot be
    // entered and is skipped whole, so the caller's walk goes on in either case.
    const char contents[2] = {type, '\0'};
    if (sd_bus_message_enter_container(m, 'v', contents) <= 0)
    {
        sd_bus_message_skip(m, "v");
        return false;
    }
    const bool ok = sd_bus_message_read_basic(m, type, out) > 0;
    sd_bus_message_exit_container(m);
    return ok;
}

std::string origin(sd_bus_message* m)
{
    const char* path = sd_bus_message_get_path(m);
    const char* sender = sd_bus_message_get_sender(m);
    return std::string(" on object ") + (path ? path : "") + " in service " +
           (sender ? sender : "");
}

} // namespace

// A failed call and a value of another type both come out as "", so callers cannot tell them
// apart; the two HW_DESIGN queries turn it into -1.
std::string getSequencerProperty(const std::string& interface,
                                 const std::string& path,
                                 const std::string& property)
{
    try
    {
        auto value = getProperty(bootwrightService, path, interface, property);
        if (!value.containsValueOfType<std::string>())
        {
            return "";
        }
        return value.get<std::string>();
    }
    catch (const std::exception& e)
    {
        SW_LOG(3) << "failed to make a d-bus call get " << property
                  << " property fail, ERROR= " << e.what();
        return "";
    }
}

long getOamHwDesign(unsigned oam)
{
    if (oam > 7)
    {
        SW_LOG(3) << "Invalid OAM index provided: " << static_cast<int>(oam);
        return -1;
    }
    const std::string text = getSequencerProperty(
        std::string(vrInfoInterface) + ".OAM_" + std::to_string(oam),
        vrInfoPath, "HW_DESIGN");
    // strtol gives 0 for empty or non-numeric text, so a failed query and a design of 0 both come
    // out as -1, while "12" gives 12.
    const long design = std::strtol(text.c_str(), nullptr, 10);
    return design == 0 ? -1 : design;
}

long getUbbHwDesign()
{
    const std::string text = getSequencerProperty(
        std::string(vrInfoInterface) + ".UBB", vrInfoPath, "HW_DESIGN");
    const long design = std::strtol(text.c_str(), nullptr, 10);
    return design == 0 ? -1 : design;
}

int getBasePowerStatus(bool confirmWithEnableLine)
{
    // The state kept from bootwright's signals: a hung or busy bootwright
    // never holds a round or the sensor loop, and a value not known yet is
    // -1, which no reader takes for off.
    const int state =
        common::powerStateNumber(common::PowerStatusWatch::instance().base());
    if (state != 1)
    {
        oam_present_read = false;
        return state;
    }
    // Only a line value of exactly 0 overrides the kept state; any other result counts as on. This
    // return comes before the presence read, so the register is not read while the line is low.
    if (confirmWithEnableLine && GetGPIOValue(baseEnableOffset) == 0)
    {
        std::cout << "GetGPIOValue  value = " << 0 << std::endl;
        return 0;
    }
    if (!oam_present_read)
    {
        readPresence();
    }
    return 1;
}

void CheckDriverStatus()
{
    for (unsigned oam = 0; oam < oamCount; ++oam)
    {
        const std::string path = gpuPathPrefix + std::to_string(oam);
        // The try sits inside the loop, so an OAM whose query fails keeps its last stored state
        // and the others are still asked.
        try
        {
            auto value = getProperty(gpuService, path, sensorValueInterface,
                                     "HostDriverStatus");
            if (!value.containsValueOfType<bool>())
            {
                SW_LOG(3) << "HostDriverStatus is not a boolean for " << path;
                continue;
            }
            const bool up = value.get<bool>();
            SW_LOG(6) << "Manual check: HostDriverStatus for " << path << " is "
                      << (up ? 1 : 0);
            readingStore.hostDriverUp[oam] = up;
        }
        catch (const sdbus::Error& e)
        {
            SW_LOG(3) << "SD-Bus error checking HostDriverStatus for " << path
                      << ": " << e.getMessage();
        }
        catch (const std::exception& e)
        {
            SW_LOG(3) << "Exception checking HostDriverStatus for " << path
                      << ": " << e.what();
        }
    }
}

void onBasePowerStatusChanged(sd_bus_message* m)
{
    std::string interface;
    std::string value;
    bool seen = false;
    forEachChanged(m, interface, [&](const std::string& property) {
        if (property != "BasePowerStatus")
        {
            return false;
        }
        seen = true;
        const char* text = nullptr;
        // The text belongs to the message, so it is copied here. A non-string value becomes "",
        // which matches neither "On" nor "Off" and leaves base_pwr_status alone.
        value = readVariant(m, 's', &text) ? text : "";
        return true;
    });
    if (!seen)
    {
        return;
    }
    SW_LOG(6) << "Property BasePowerStatus changed on interface "
              << interface << origin(m);
    if (interface == powerStatusInterface)
    {
        if (value == "On")
            base_pwr_status = 1;
        else if (value == "Off")
            base_pwr_status = 0;
    }
}

void onHostDriverStatusChanged(sd_bus_message* m)
{
    std::string interface;
    bool seen = false;
    // sd-bus writes a boolean through an int pointer, so this must not be a bool.
    int up = 0;
    forEachChanged(m, interface, [&](const std::string& property) {
        if (property != "HostDriverStatus")
        {
            return false;
        }
        // A value of another type names no state: it changes nothing.
        seen = readVariant(m, 'b', &up);
        return true;
    });
    if (!seen)
    {
        return;
    }
    SW_LOG(6) << "Property HostDriverStatus changed on interface "
              << interface << origin(m);
    const std::string path =
        sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    // Exactly one digit 0-7 after the prefix: GPU8, GPU12 or GPUx name
    // no OAM.
    const size_t at = path.find(gpuPathPrefix);
    // The prefix is 30 characters long, so a path ending in GPU3 has its digit at 30 and size 31
    // and passes, while GPU12 has size 32 and returns. Without the prefix this sum wraps around,
    // which the npos test catches before the result is used.
    const size_t digit = at + std::string(gpuPathPrefix).size();
    if (at == std::string::npos || path.size() != digit + 1)
    {
        return;
    }
    const char last = path.back();
    if (last >= '0' && last <= '7')
    {
        readingStore.hostDriverUp[static_cast<unsigned>(last - '0')] = up != 0;
    }
}

} // namespace sensorwatchd
