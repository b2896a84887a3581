/*
 * Offers link-state dumps and version strings on the bus and runs the dumps on a worker. A method
 * handler checks the sender and the monitor state, stores the target and posts the semaphore; the
 * worker wakes, marks itself busy, dumps one retimer or all of them and clears the mark. The two
 * sides meet in the target, the pending and busy flags and the semaphore.
 */
#include "retimer_sdk.hpp"

#include "monitor_state.hpp"
#include "retimer_device.hpp"
#include "retimer_log.hpp"
#include "sensor_interfaces.hpp"
#include "sensor_object.hpp"
#include "time.hpp"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace phosphor::retimer
{

namespace
{

constexpr const char* ltssmPath = "/xyz/openbmc_project/RetimerSDK/LTSSM";
constexpr const char* ltssmInterface = "xyz.openbmc_project.Retimer.LTSSM";
constexpr const char* versionPath = "/xyz/openbmc_project/RetimerSDK/Version";
constexpr const char* versionInterface = "xyz.openbmc_project.Retimer.Version";

// Read by the worker after its wait; it holds still until then because new requests are refused
// while pending or busy.
std::atomic<int> ltssmTarget{0};
// Accepted and not yet taken by the worker: a second request is refused.
std::atomic<bool> ltssmPending{false};

sd_bus_slot* ltssmSlot = nullptr;
sd_bus_slot* versionSlot = nullptr;

// Fills the error and returns its negative errno, which makes sd-bus send the error as the reply.
int denied(sd_bus_error* error)
{
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            "Only root may request link-state dumps");
}

// The Part's checks in order; true when the request may go ahead.
bool requestAllowed()
{
    // dumpRetimerLtssm uses the retimers' records without checking them, so power and set-up must
    // be settled before a request is accepted.
    if (basePowerOn != 1)
    {
        std::cerr << "Base Power is not ready , RetimerLTSSM_Task cannot be "
                     "executed."
                  << std::endl;
        return false;
    }
    if (!allRetimersSetUp)
    {
        std::cerr << "All the Retimer device setup is not completed yet , "
                     "RetimerLTSSM_Task cannot be executed."
                  << std::endl;
        return false;
    }
    if (retimerUpdateOnGoing)
    {
        std::cerr << "Retimer update start , RetimerLTSSM_Task cannot be "
                     "executed."
                  << std::endl;
        return false;
    }
    // Pending covers the time between the post and the worker's wake-up, busy the time from there
    // to the end of the dump.
    if (ltssmDumpBusy || ltssmPending)
    {
        RT_LOG(logFailure, "RetimerLTSSM_Task is currently in progress and "
                           "cannot be executed concurrently.\n");
        return false;
    }
    return true;
}

void accept(int target)
{
    // The post comes last, so the worker finds the flag and the target in place when it wakes.
    ltssmPending = true;
    ltssmTarget = target;
    sem_post(&ltssmSemaphore);
}

int onRetimerLtssm(sd_bus_message* m, void* /*userdata*/, sd_bus_error* error)
{
    int32_t index = 0;
    if (int rc = sd_bus_message_read(m, "i", &index); rc < 0)
    {
        return rc;
    }
    if (!common::sensors::senderIsRoot(m))
    {
        return denied(error);
    }
    if (requestAllowed())
    {
        // An index of -1 is logged and dropped, while 255 passes and means every retimer.
        if ((index < 0 || index >= retimerCount) && index != ltssmAllRetimers)
        {
            RT_LOG(logFailure,
                   "Invalid retimer index %d , RetimerLTSSM_Task cannot be "
                   "executed.",
                   index);
        }
        else
        {
            accept(index);
            RT_LOG(logProgress, "Initiating LTSSM dump for Retimer %d", index);
        }
    }
    // Refused and invalid requests get the same empty reply as accepted ones; the reason goes only
    // to the log or the error stream.
    return sd_bus_reply_method_return(m, "");
}

int onRetimerLtssmParallel(sd_bus_message* m, void* /*userdata*/,
                           sd_bus_error* error)
{
    if (!common::sensors::senderIsRoot(m))
    {
        return denied(error);
    }
    if (requestAllowed())
    {
        accept(ltssmAllRetimers);
        RT_LOG(logProgress, "Initiating LTSSM dump for Retimer in parallel");
    }
    return sd_bus_reply_method_return(m, "");
}

int getFinish(sd_bus*, const char*, const char*, const char*,
              sd_bus_message* reply, void*, sd_bus_error*)
{
    const int finished = ltssmDumpBusy ? 0 : 1;
    return sd_bus_message_append(reply, "b", finished);
}

// A version string: userdata is the index, the property name tells which.
int getVersion(sd_bus*, const char*, const char*, const char* property,
               sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    // The vtable entries supply 0 to 7, which keeps n inside the eight-element arrays.
    const auto n = reinterpret_cast<uintptr_t>(userdata);
    // A copy taken under the lock, so set-up can replace the strings while this reply is built.
    const auto versions = retimerVersions();
    const std::string name = property;
    const bool sdk = name.find("_SDKVersion") != std::string::npos;
    return sd_bus_message_append(reply, "s",
                                 (sdk ? versions.sdk : versions.fw)[n].c_str());
}

// Every Set is accepted (from root) and changes nothing.
int ignoreSet(sd_bus*, const char*, const char*, const char*,
              sd_bus_message* value, void*, sd_bus_error* error)
{
    if (!common::sensors::senderIsRoot(value))
    {
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                                "Only root may write this property");
    }
    // Zero makes sd-bus answer the Set with success although the value is thrown away.
    return sd_bus_message_skip(value, nullptr) < 0 ? -EINVAL : 0;
}

// The unprivileged flag turns off sd-bus's own privilege check, so the methods and the setter
// check the sender themselves.
const sd_bus_vtable ltssmVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RetimerLTSSM", "i", "", onRetimerLtssm,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RetimerLTSSMParallel", "", "", onRetimerLtssmParallel,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_WRITABLE_PROPERTY("RetimerLTSSMFinish", "b", getFinish, ignoreSet, 0,
                             SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE |
                                 SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// One retimer's two properties. VERSION_PROPERTIES(3) makes RETIMER3_SDKVersion and
// RETIMER3_FWVersion and puts 3 in the offset field, from which getVersion learns the index.
#define VERSION_PROPERTIES(n)                                                  \
    SD_BUS_WRITABLE_PROPERTY(                                                  \
        "RETIMER" #n "_SDKVersion", "s", getVersion, ignoreSet, n,             \
        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE | SD_BUS_VTABLE_UNPRIVILEGED |     \
            SD_BUS_VTABLE_ABSOLUTE_OFFSET),                                    \
        SD_BUS_WRITABLE_PROPERTY(                                              \
            "RETIMER" #n "_FWVersion", "s", getVersion, ignoreSet, n,          \
            SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE | SD_BUS_VTABLE_UNPRIVILEGED | \
                SD_BUS_VTABLE_ABSOLUTE_OFFSET)

const sd_bus_vtable versionVtable[] = {
    SD_BUS_VTABLE_START(0), VERSION_PROPERTIES(0), VERSION_PROPERTIES(1),
    VERSION_PROPERTIES(2),  VERSION_PROPERTIES(3), VERSION_PROPERTIES(4),
    VERSION_PROPERTIES(5),  VERSION_PROPERTIES(6), VERSION_PROPERTIES(7),
    SD_BUS_VTABLE_END,
};

void logFailedEmit(const std::string& what, const char* path, int rc)
{
    journalErrorLine("Retimer SDK objects: " + what + " on " + path +
                     " failed: " + std::strerror(-rc));
}

// Registers one interface, announces it and sends each property's value.
int publish(sd_bus* bus, sd_bus_slot** slot, const char* path,
            const char* interface, const sd_bus_vtable* vtable,
            const std::vector<std::string>& properties)
{
    // Only a failed registration is returned. Once the object exists, a failed announcement is
    // logged and the rest go on, as clients can still read the properties.
    const int rc =
        sd_bus_add_object_vtable(bus, slot, path, interface, vtable, nullptr);
    if (rc < 0)
    {
        logFailedEmit(std::string("registration of ") + interface, path, rc);
        return rc;
    }
    if (const int e =
            sd_bus_emit_interfaces_added(bus, path, interface, nullptr);
        e < 0)
    {
        logFailedEmit(std::string("InterfacesAdded of ") + interface, path, e);
    }
    for (const std::string& name : properties)
    {
        if (const int e = sd_bus_emit_properties_changed(bus, path, interface,
                                                         name.c_str(), nullptr);
            e < 0)
        {
            logFailedEmit("PropertiesChanged of " + name, path, e);
        }
    }
    return 0;
}

} // namespace

int SetupRetimerDbus(sd_bus* bus)
{
    // The announcements need an object manager above the objects; it lives
    // while they are added, and then the objects stand on their own.
    sd_bus_slot* manager = nullptr;
    // A failure here is logged and not returned: the objects can be registered without a manager,
    // and only their announcement depends on it.
    if (const int rc = sd_bus_add_object_manager(bus, &manager, "/"); rc < 0)
    {
        logFailedEmit("object manager", "/", rc);
    }
    // These names must match the ones the macro builds, since the change signal looks each one up
    // in the vtable.
    std::vector<std::string> versionNames;
    for (int n = 0; n < retimerCount; ++n)
    {
        const std::string prefix = "RETIMER" + std::to_string(n);
        versionNames.push_back(prefix + "_SDKVersion");
        versionNames.push_back(prefix + "_FWVersion");
    }
    // With an absolute offset the userdata handed to the getters is the
    // offset itself: the retimer index.
    int rc = publish(bus, &ltssmSlot, ltssmPath, ltssmInterface, ltssmVtable,
                     {"RetimerLTSSMFinish"});
    // If the version object fails, the dump object stays registered and the negative code is
    // returned.
    if (rc >= 0)
    {
        rc = publish(bus, &versionSlot, versionPath, versionInterface,
                     versionVtable, versionNames);
    }
    sd_bus_slot_unref(manager);
    return rc < 0 ? rc : 0;
}

void dumpRetimerLtssm(int n)
{
    RT_LOG(logProgress,
           "Capturing LTSSM dump for Retimer %d. Current state: %d", n,
           retimerLinks[n].state.state);
    RT_LOG(logProgress, "Initiating detailed link status and log capture");
    ariesGetMaxTemp(retimerDevices[n]);
    RT_LOG(logProgress, "Starting LTSSM dump for Retimer %d", n);
    ariesLinkDumpDebugInfo(&retimerLinks[n]);
    RT_LOG(logProgress, "LTSSM dump for Retimer %d completed", n);
}

void dumpAllRetimersLtssm()
{
    std::vector<std::thread> threads;
    for (int n = 0; n < retimerCount; ++n)
    {
        try
        {
            threads.emplace_back(dumpRetimerLtssm, n);
        }
        catch (const std::system_error&)
        {
            dumpRetimerLtssm(n); // no thread to be had: this one does it
        }
    }
    for (auto& t : threads)
    {
        // Destroying a thread that is not joined ends the process, and the join also keeps busy
        // raised until the last dump is done.
        t.join();
    }
}

void ltssmWorker()
{
    for (;;)
    {
        // A signal can interrupt the wait; without the retry a dump would run that no one asked
        // for.
        while (sem_wait(&ltssmSemaphore) != 0 && errno == EINTR)
        {}
        // Busy goes up before pending comes down. In the other order there would be a moment with
        // both false in which a second request could be accepted.
        ltssmDumpBusy = true;
        ltssmPending = false;
        // Sensor ticks already skip while busy is set, so a read in progress has five seconds to
        // finish before the dump uses the same records.
        common::time::sleepFor(std::chrono::seconds(5));
        const int target = ltssmTarget;
        if (target == ltssmAllRetimers)
        {
            dumpAllRetimersLtssm();
        }
        else if (target >= 0 && target < retimerCount)
        {
            dumpRetimerLtssm(target);
        }
        ltssmDumpBusy = false;
    }
}

} // namespace phosphor::retimer
