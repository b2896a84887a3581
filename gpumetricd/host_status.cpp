/*
 * Decides for each OAM whether its host driver counts as up and publishes the changes. The monitor
 * thread polls about once a second while base power is on and keeps the run of positive answers in
 * hostUpCycles. updateHostDriverStatus compares that run with the threshold and moves
 * hostDriverUp. checkHostStatus lets other code take an OAM down between polls by the same route.
 * The count has to be changed before the update is called, since the update judges nothing else.
 */
#include "host_status.hpp"

#include "viruzavo64.h"

#include "log.hpp"
#include "power_state.hpp"
#include "time.hpp"

#include <pthread.h>

#include <mutex>

namespace gpumetricd
{

std::array<std::atomic<uint64_t>, 8> hostUpCycles{};
std::array<std::atomic<uint8_t>, 8> hostDriverUp{};

namespace
{

constexpr uint8_t hostBit = 0x02;
constexpr const char* valueInterface = "xyz.openbmc_project.Sensor.Value";

// One transition at a time per OAM, whichever thread finds it.
std::array<std::mutex, 8> transitionLocks;

const char* errorText(int code)
{
    const char* text = trelm_get_err_msg(code);
    return text != nullptr ? text : "";
}

void recover(int oam, int rc)
{
    GM_LOG(6) << "Attempting Vorel QLT recovery, OAM " << oam << " Err[" << rc
              << "]: " << errorText(rc);
    const int r = vorel_recover_dev(static_cast<uint8_t>(oam), 0);
    if (r != 0)
    {
        GM_LOG(6) << "Vorel QLT recovery failed, OAM " << oam << " Err[" << r
                  << "]: " << errorText(r);
    }
    else
    {
        GM_LOG(6) << "Vorel QLT recovery succeeded, OAM " << oam;
    }
}

void evaluateOam(int oam)
{
    uint8_t status = 0;
    const int rc = get_host_status(static_cast<uint8_t>(oam), &status);
    if (rc != 0)
    {
        // A failed query breaks the run just as a negative answer does: nine good polls and then
        // one error start again from zero.
        hostUpCycles[oam].store(0);
        if (rc != hostStatusNoRecovery)
        {
            recover(oam, rc);
        }
    }
    else if ((status & hostBit) != 0)
    {
        hostUpCycles[oam].fetch_add(1);
    }
    else
    {
        hostUpCycles[oam].store(0);
    }
    // Runs after a recovery attempt too, whatever its outcome, so a lost host is published in this
    // cycle; a recovered one still needs ten new positive polls.
    updateHostDriverStatus(oam);
}

// Undetermined at start (the watch had no answer from bootwright yet): read
// the watch until it knows, so that a powered board is not taken for an
// unpowered one until the next change signal.
void settleUndeterminedPower()
{
    if (basePowerState.load() != -1)
    {
        return;
    }
    int32_t state = queryBasePowerStatus();
    if (state == 1 || state == 0)
    {
        int32_t expected = -1;
        // Replaces only -1: if a change signal stored 0 while the query was returning 1, the
        // exchange fails and the signal's value stays.
        basePowerState.compare_exchange_strong(expected, state);
    }
}

} // namespace

void setThreadName(const char* name)
{
    char shortName[16] = {};
    // Long names are cut because Linux rejects them with ERANGE and sets nothing: "Vorel Host
    // status monitor" becomes "Vorel Host stat". The last byte stays zero and ends the string.
    for (size_t i = 0; i < sizeof shortName - 1 && name[i] != '\0'; ++i)
    {
        shortName[i] = name[i];
    }
    pthread_setname_np(pthread_self(), shortName);
}

void* hostStatusMonitorThread(void*)
{
    setThreadName("Vorel Host status monitor");
    GM_LOG(6) << "Vorel Host status monitor start.";
    bool firstCycle = true;
    bool wasOn = false;
    while (true)
    {
        settleUndeterminedPower();
        if (basePowerState.load() == 1)
        {
            if (!firstCycle && !wasOn)
            {
                GM_LOG(6) << "Vorel Host status monitor resumed.";
            }
            for (int n = 0; n < 8; ++n)
            {
                evaluateOam(n);
            }
            wasOn = true;
        }
        else
        {
            if (wasOn)
            {
                GM_LOG(6) << "Vorel Host Driver status monitor suspended. "
                             "Waiting for base power on.";
                firstCycle = false;
            }
            for (int n = 0; n < 8; ++n)
            {
                // Zeroed before the update, which would otherwise still see a full count; once an
                // OAM is down, further unpowered cycles publish nothing.
                hostUpCycles[n].store(0);
                updateHostDriverStatus(n);
            }
            wasOn = false;
        }
        common::time::sleepFor(std::chrono::seconds(1));
    }
    return nullptr;
}

int32_t checkHostStatus(int oam)
{
    uint8_t status = 0;
    if (get_host_status(static_cast<uint8_t>(oam), &status) != 0)
    {
        return -1;
    }
    if ((status & hostBit) != 0)
    {
        return 1;
    }
    hostUpCycles[oam].store(0);
    updateHostDriverStatus(oam);
    return 0;
}

void updateHostDriverStatus(int oam)
{
    // Testing and changing the state under one lock makes two threads that find the same drop
    // publish it once. The lock is held during setHostDriverStatus, which must therefore not call
    // back here for the same OAM.
    std::lock_guard guard(transitionLocks[oam]);
    if (hostUpCycles[oam].load() >= hostUpThreshold)
    {
        if (hostDriverUp[oam].load() == 0)
        {
            GM_LOG(6) << "OAM_" << oam << " Vorel host status is enabled.";
            hostDriverUp[oam].store(1);
            setHostDriverStatus(oam, valueInterface, "HostDriverStatus", true);
        }
    }
    else if (hostDriverUp[oam].load() == 1)
    {
        hostDriverUp[oam].store(0);
        setHostDriverStatus(oam, valueInterface, "HostDriverStatus", false);
        GM_LOG(4) << "OAM_" << oam << " Vorel host status is disabled.";
    }
}

} // namespace gpumetricd
