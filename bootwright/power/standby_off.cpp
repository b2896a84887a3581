/*
 * Takes standby power down by undoing only the steps that the last recorded power fault event says
 * were reached. The event number is turned into an ordered list of steps, and the power-off walks
 * that list, driving the ready lines directly and the rails through a small table. Most failures
 * are remembered while the walk goes on, and the standby flag in the context and its D-Bus
 * property change only if the whole walk succeeds.
 */
#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "platform/events.hpp"
#include "platform/utils.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "power/rails.hpp"

using Step = StandbyOffStep;

// Each range adds steps in front of the shorter list: event 5 gives the FPGA rails and HMC ready,
// event 6 puts both retimer steps before them, and event 12 puts the OAM rails first. HMC ready is
// last in every list, which StandbyPowerOff relies on when it returns early.
std::vector<StandbyOffStep> StandbyPowerOffSteps(uint32_t event)
{
    if (event == 0)
    {
        return {Step::hmcReady};
    }
    if (event <= 5)
    {
        return {Step::fpgaRails, Step::hmcReady};
    }
    if (event <= 11)
    {
        return {Step::retimerNewRails, Step::retimerRails, Step::fpgaRails,
                Step::hmcReady};
    }
    if (event <= 13)
    {
        return {Step::oamRails, Step::retimerNewRails, Step::retimerRails,
                Step::fpgaRails, Step::hmcReady};
    }
    // Base power stages and a completed base power-on: everything may be on.
    return {Step::fpgaReady,    Step::oamRails,  Step::retimerNewRails,
            Step::retimerRails, Step::fpgaRails, Step::hmcReady};
}

namespace
{

struct RailStep
{
    // Kept as a function pointer so that the rail list is built only when the step runs.
    RailList (*list)();
    uint8_t control;
    const char* failure;
    const char* success;
};

RailStep railStepOf(Step step)
{
    switch (step)
    {
        case Step::oamRails:
            return {OamRailsOff, oamRailControl,
                    "Power Sequence: [Standby power-off] OAM rail fail.",
                    "OAM rail is off."};
        case Step::retimerNewRails:
            return {RetimerNewRailsOff, retimerNewRailControl,
                    "Power Sequence: [Standby power-off] k517 rt new rail "
                    "rail fail.",
                    "rt rail is off."};
        case Step::retimerRails:
            return {RetimerRailsOff, retimerRailControl,
                    "Power Sequence: [Standby power-off] rt rail fail.",
                    "rt rail is off."};
        // Serves the FPGA rails. The two ready steps do not reach this function, because
        // StandbyPowerOff handles them itself; a new rail step needs its own case or it would
        // switch the FPGA rails.
        default:
            return {FpgaRailsOff, fpgaRailControl,
                    "Power Sequence: [Standby power-off] FPGA rail fail.",
                    "FPGA rail is off."};
    }
}

bool runRailStep(PowerContext& context, Step step)
{
    const RailStep s = railStepOf(step);
    int status = i2cOk;
    if (!SwitchRails(context, status, s.list(), smcFpgaAddress, s.control,
                     smcFpgaBus, false))
    {
        POWER_UNEXPECTED() << s.failure;
        return false;
    }
    POWER_CONSOLE(INFO) << s.success;
    return true;
}

} // namespace

bool StandbyPowerOff(PowerContext& context)
{
    POWER_CONSOLE(INFO) << "Standby power-off starting...";
    LogPowerStateEvent(false, true);
    bool ok = true;
    for (Step step : StandbyPowerOffSteps(context.lastPowerFaultEvent))
    {
        if (step == Step::fpgaReady)
        {
            if (!SetGPIOOutput("GPU_BASE_FPGA_READY", 0))
            {
                POWER_UNEXPECTED() << "Power Sequence: [Standby power-off] "
                                      "Fail to set GPIO - GPU_BASE_FPGA_READY "
                                      "output to low.";
                // Unlike HMC ready below, this failure does not end the walk, so the rails are
                // still switched off before false is returned.
                ok = false;
            }
        }
        else if (step == Step::hmcReady)
        {
            if (!SetGPIOOutput("GPU_BASE_HMC_READY", 0))
            {
                POWER_UNEXPECTED() << "Power Sequence: [Standby power-off] "
                                      "Fail to set GPIO - GPU_BASE_HMC_READY "
                                      "output to low.";
                return false;
            }
        }
        else
        {
            // The new retimer pair's switch-off does not decide the result.
            const bool done = runRailStep(context, step);
            // The step has already run before this line combines the results. Calling it inside
            // the && would skip the later rails after a first failure; as written, a failed OAM
            // step still lets the retimer and FPGA rails go off.
            ok = ok && (done || step == Step::retimerNewRails);
        }
    }
    if (!ok)
    {
        return false;
    }
    // Reached only when no counted step failed, so after a failure the context and the property
    // keep reporting the earlier standby state.
    context.standbyOn = false;
    set_property("StandbyPowerStatus", context.standbyOn);
    POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourcePoweredOff",
                     "Standby Power")
        << "Standby powered off.";
    return true;
}
