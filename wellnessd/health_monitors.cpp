/*
 * Rates the health of each OAM in rounds and tracks whether its host driver is up. OAMHealth_Task
 * repeats CheckOAMHealth, which rates one module after another from its presence, its power, its
 * VR status objects and then its sensors. Ratings go into the shared state: 1 when nothing is
 * wrong, 2 for a warning or an absent module, 3 for a fault or a module that is off. Separately,
 * StartHostStatusMonitor reads the first driver flags and subscribes to changes, which
 * OnHostDriverStatusChanged writes to the same state. A failed bus read is logged and doesn't end
 * the round.
 */
#include "health_monitors.hpp"

#include "bus_calls.hpp"
#include "console_log.hpp"
#include "oam_info.hpp"
#include "state.hpp"
#include "time.hpp"

#include <systemd/sd-bus.h>

#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

namespace wellnessd
{

namespace
{

constexpr const char* vorelService = "xyz.openbmc_project.VorelService";
constexpr const char* valueInterface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* gpuPathPrefix = "/xyz/openbmc_project/Vorel/GPU";

// The rating of one sensor's Status, nothing for a value that names no
// level (between the integers, negative, not a number).
std::optional<uint32_t> ratingOf(double status)
{
    if (std::isnan(status))
    {
        return std::nullopt;
    }
    // Fractions above 2 count as well: 2.5 rates 3, while 1.5 matches no branch and gives nothing.
    if (status > 2)
    {
        return 3;
    }
    if (status == 2)
    {
        return 2;
    }
    if (status == 0 || status == 1)
    {
        return 1;
    }
    return std::nullopt;
}

// Reads a VR status property's variant when it holds a boolean or a string
// (a fault is true, or "Fault"); false leaves any other type unread.
bool readFault(sd_bus_message* m, bool& fault)
{
    const char* contents = nullptr;
    // Peeking doesn't move the read position. On a false return the variant is still whole, so
    // visitAllProperties can skip it.
    if (sd_bus_message_peek_type(m, nullptr, &contents) <= 0 ||
        contents == nullptr)
    {
        return false;
    }
    const std::string_view type = contents;
    if (type != "b" && type != "s")
    {
        return false;
    }
    // sd-bus stores a boolean through an int pointer, so a bool here would be too small.
    int flag = 0;
    const char* text = nullptr;
    // The order matters: enter the variant, read its value, leave it. Leaving puts the reply
    // behind the variant, as a true return from the visitor requires.
    const bool read =
        sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) > 0 &&
        (type == "b" ? sd_bus_message_read_basic(m, 'b', &flag)
                     : sd_bus_message_read_basic(m, 's', &text)) > 0 &&
        sd_bus_message_exit_container(m) > 0;
    if (!read)
    {
        // The variant may be half read by now and can't be skipped any more, so the walk is given
        // up. CheckVRStatus catches the error.
        throw sdbus::createError(EBADMSG, "Unreadable VR status property");
    }
    // Only the exact text "Fault" counts; "fault" or "OK" does not.
    fault = type == "b" ? flag != 0 : std::string_view(text) == "Fault";
    return true;
}

void rateOam(unsigned n)
{
    State& s = state();
    OamHealthRecord& record = s.oamHealth[n];
    const std::string power = GetOamPowerGood(static_cast<uint8_t>(n));
    // Bit n stands for module n: with a mask of 5 (binary 101), modules 0 and 2 are present and
    // module 1 is absent.
    if (((s.oamPresentMask.load() >> n) & 1U) == 0)
    {
        record.health = 2;
        return;
    }
    if (power != "On")
    {
        WELLNESS_LOG(6) << "OAM " << n << " is off";
        record.health = 3;
        return;
    }
    // Starts from 1, since the checks below change the rating only when they find something. A 3
    // ends the round for this module at once, so later paths are not read and can't lower it.
    record.health = 1;
    for (const auto& path : record.statusPaths)
    {
        CheckVRStatus(path, record);
        if (record.health == 3)
        {
            return;
        }
    }
    for (const auto& path : record.sensorPaths)
    {
        checkSensorVorelStatus(path, record.health);
        if (record.health == 3)
        {
            return;
        }
        record.health = 1; // a warning shows only during its own check
    }
}

} // namespace

void OAMHealth_Task()
{
    while (true)
    {
        CheckOAMHealth();
        // The pause begins after a round has ended, so slow bus calls lengthen the time between
        // rounds.
        common::time::sleepFor(std::chrono::seconds(4));
    }
}

void CheckOAMHealth()
{
    // Without base power nothing is rated, and the records keep their last values.
    if (GetBasePowerStatus() != 1)
    {
        return;
    }
    for (unsigned n = 0; n < oamCount; ++n)
    {
        rateOam(n);
    }
}

// Only ever sets the rating to 3. With no fault, or after a failed call, the rating stays as the
// caller left it.
void CheckVRStatus(const std::string& path, OamHealthRecord& record)
{
    try
    {
        bool fault = false;
        visitAllProperties("xyz.openbmc_project.VRMon", path,
                           "xyz.openbmc_project.VRMon.Status",
                           [&fault](std::string_view, sdbus::Message& reply) {
                               // Once a fault is found, the remaining properties are skipped
                               // unread. Without this test a later false would overwrite an
                               // earlier true.
                               return !fault &&
                                      readFault(rawMessage(reply), fault);
                           });
        if (fault)
        {
            record.health = 3;
        }
    }
    catch (const sdbus::Error& e)
    {
        WELLNESS_LOG(3) << path
                        << " failed to make a d-bus get vrmon property fail, "
                           "ERROR= "
                        << e.what();
    }
}

// Writes the rating of the sensor's Status into health. A missing Status, a value without a rating
// or a failed call leaves health as it was, which in rateOam is 1.
void checkSensorVorelStatus(const std::string& path,
                            std::atomic<uint32_t>& health)
{
    try
    {
        std::optional<sdbus::Variant> status;
        visitAllProperties(
            "xyz.openbmc_project.VorelMon", path, valueInterface,
            [&status](std::string_view name, sdbus::Message& reply) {
                // The second condition keeps the first Status if the reply should hold another.
                if (name != "Status" || status)
                {
                    return false;
                }
                // Extracting into the new variant also moves the reply past it, as returning true
                // promises.
                reply >> status.emplace();
                return true;
            });
        if (!status)
        {
            return;
        }
        // Not a double: the reading fails like a failed call.
        const auto rating = ratingOf(status->get<double>());
        if (rating)
        {
            health = *rating;
        }
    }
    catch (const sdbus::Error& e)
    {
        WELLNESS_LOG(3) << path
                        << " failed to make a d-bus get Vorel property fail, "
                           "ERROR= "
                        << e.what();
    }
}

// Reads the flags over this thread's own connection but subscribes on the bus passed in, whose
// event processing then delivers the callbacks. The caller must keep the returned slot, because
// destroying it ends the subscription. The slot is empty if subscribing failed.
sdbus::Slot StartHostStatusMonitor(sdbus::IConnection& bus)
{
    State& s = state();
    for (unsigned n = 0; n < oamCount; ++n)
    {
        try
        {
            const bool up =
                getProperty(vorelService, gpuPathPrefix + std::to_string(n),
                            valueInterface, "HostDriverStatus")
                    .get<bool>();
            s.hostDriverUp[n] = up;
            WELLNESS_LOG(6)
                << "Initial host_status[" << n << "] = " << (up ? 1 : 0);
        }
        catch (const sdbus::Error& e)
        {
            // A module whose status can't be read counts as having its driver down until a signal
            // says otherwise.
            s.hostDriverUp[n] = false;
            WELLNESS_LOG(4)
                << "Failed to get initial HostDriverStatus for SOC " << n
                << ": " << e.what() << ". Using default value.";
        }
    }
    // Set even after failed reads, because by now each module has either a read value or the
    // default.
    s.hostDriverStatusRead = true;
    try
    {
        // The arg0 match lets through only changes on the sensor value interface, so the callback
        // doesn't compare the interface name.
        return bus.addMatch(
            "type='signal',sender='xyz.openbmc_project.VorelService',"
            "interface='org.freedesktop.DBus.Properties',member='"
            "PropertiesChanged',arg0='xyz.openbmc_project.Sensor.Value',",
            OnHostDriverStatusChanged);
    }
    catch (const sdbus::Error& e)
    {
        WELLNESS_LOG(3) << "Cannot start the host status monitor. ERROR = "
                        << e.what();
    }
    return {};
}

void OnHostDriverStatusChanged(sdbus::Message& message)
{
    std::string interface;
    std::map<std::string, sdbus::Variant> changed;
    try
    {
        // Reads the first two arguments of the signal; the list of invalidated properties after
        // them is not needed.
        message >> interface >> changed;
    }
    catch (const sdbus::Error& e)
    {
        WELLNESS_LOG(4) << "Unreadable PropertiesChanged from "
                        << message.getSender() << " on " << message.getPath()
                        << ": " << e.what();
        return;
    }
    const auto it = changed.find("HostDriverStatus");
    if (it == changed.end())
    {
        return; // a metric change
    }
    const std::string path = message.getPath();
    const std::string sender = message.getSender();
    // Asking for a bool from a variant of another type would throw out of the callback, so the
    // type is tested first.
    if (!it->second.containsValueOfType<bool>())
    {
        WELLNESS_LOG(4) << "HostDriverStatus of type "
                        << it->second.peekValueType() << " on object " << path
                        << " in service " << sender << " ignored";
        return;
    }
    const bool up = it->second.get<bool>();
    WELLNESS_LOG(6) << "Property HostDriverStatus changed on interface "
                    << interface << " on object " << path << " in service "
                    << sender;
    // The module number is the path's last character: "/xyz/openbmc_project/Vorel/GPU3" gives '3'
    // - '0' = 3. The cast is needed because isdigit is undefined for negative char values.
    if (path.find(gpuPathPrefix) != std::string::npos && !path.empty() &&
        std::isdigit(static_cast<unsigned char>(path.back())) != 0)
    {
        const unsigned d = static_cast<unsigned>(path.back() - '0');
        // Keeps a digit beyond the last module from writing outside the array.
        if (d < oamCount)
        {
            state().hostDriverUp[d] = up;
        }
        WELLNESS_LOG(6) << "Updated host_status[" << d
                        << "] = " << (up ? 1 : 0);
    }
}

} // namespace wellnessd
