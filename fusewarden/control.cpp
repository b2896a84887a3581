/*
 * Switches the eFuse and IBC enables of an RM and reads its hash over I2C. Both public functions
 * take the bus from rmBusTable by OAM number, ask the RMhandle for the base address of the area
 * they need, and work at fixed offsets from it. Switching is driven by the step tables, which
 * runStep carries out one entry at a time.
 */
#include "control.hpp"

#include "i2c_bus.hpp"
#include "log.hpp"
#include "time.hpp"

#include <array>
#include <chrono>

namespace fusewarden
{

namespace
{

using namespace std::chrono_literals;

constexpr uint16_t PSEQ_PARAM = 5;
constexpr uint16_t PSEQ_TRIGGER = 13;
constexpr uint8_t triggerValue = 0x03;
constexpr uint16_t HASH_OFFSET = 0x1A;

struct SwitchStep
{
    std::array<uint8_t, 4> param;
    // Pause after the trigger, on the scaled clock; 0 means none.
    std::chrono::milliseconds wait;
    const char* done;        // followed by the OAM number
    const char* paramFailed; // the parameter write failed
    const char* triggerFailed;
};

// Enabling switches the eFuse first, disabling the IBC first.
constexpr std::array<SwitchStep, 2> enableSteps{{
    {{0, 0, 0, 0},
     3ms,
     "enabled Efuse EN on RM",
     "Failed step 1 of enabling EFUSE EN",
     "Failed step 2 of enabling EFUSE EN"},
    {{0, 0, 0, 2},
     3ms,
     "enabled IBC EN on RM",
     "Failed step 1 of enabling IBC EN",
     "Failed step 2 of enabling IBC EN"},
}};
constexpr std::array<SwitchStep, 2> disableSteps{{
    {{0, 0, 0, 0},
     1ms,
     "disabled IBC EN on RM",
     "Failed step 1 of disabling IBC EN",
     "Failed step 2 of disabling IBC EN"},
    {{0, 0, 0, 1},
     0ms,
     "disabled Efuse EN on RM",
     "Failed step 1 of disabling EFUSE EN",
     "Failed step 2 of disabling EFUSE EN"},
}};

// The parameter has to be in place before the trigger is written. If its write fails, the step
// returns without triggering, so the device does not act on an older parameter.
bool runStep(I2cBus& bus, uint16_t base, const SwitchStep& step, int oam)
{
    if (!bus.WriteToMemFrom(RM_I2C_ADDR,
                            static_cast<uint16_t>(base + PSEQ_PARAM),
                            step.param.data(), step.param.size()))
    {
        console(level::error, srcMain) << step.paramFailed;
        return false;
    }
    if (!bus.WriteToMemFrom(RM_I2C_ADDR,
                            static_cast<uint16_t>(base + PSEQ_TRIGGER),
                            &triggerValue, 1))
    {
        console(level::error, srcMain) << step.triggerFailed;
        return false;
    }
    // Says that both writes succeeded; no state is read back from the device.
    console(level::info, srcMain) << step.done << oam;
    if (step.wait.count() > 0)
    {
        common::time::sleepFor(step.wait);
    }
    return true;
}

} // namespace

bool Ctrl_IBC_Efuse_Enable(RMhandle& handle, int oam, bool enable)
{
    I2cBus bus(rmBusTable.at(static_cast<size_t>(oam)));
    uint16_t base = handle.getFuncAreaBaseAddr(oam, "POWER_SEQUENCER");
    // 0 stands for an area that was not found, so no register is touched.
    if (base == 0)
    {
        console(level::error, srcMain)
            << "Cannot probe the RM POWER_SEQUENCER address on OAM" << oam;
        return false;
    }
    // Stops at the first failed step and does not undo the one before: if the second enabling step
    // fails, the first stays triggered.
    for (const auto& step : enable ? enableSteps : disableSteps)
    {
        if (!runStep(bus, base, step, oam))
        {
            return false;
        }
    }
    return true;
}

// out must have room for rmHashSize bytes.
bool get_RM_SHA256_HASH(RMhandle& handle, int oam, uint8_t* out)
{
    I2cBus bus(rmBusTable.at(static_cast<size_t>(oam)));
    uint16_t base = handle.getFuncAreaBaseAddr(oam, "TOOLS_NVM");
    if (base == 0)
    {
        console(level::error, srcMain)
            << "Cannot probe the RM TOOLS_NVM address on OAM" << oam;
        return false;
    }
    const auto addr = static_cast<uint16_t>(base + HASH_OFFSET);
    // A result of 0 is the failure case here.
    if (bus.ReadFromMem(RM_I2C_ADDR, addr, out, rmHashSize) == 0)
    {
        console(level::error, srcMain) << "Failed to read the RM" << oam
                                       << " HASH addr=0x" << hex(addr, 4);
        return false;
    }
    std::string digest;
    for (unsigned i = 0; i < rmHashSize; ++i)
    {
        // Two hex digits and a space for each byte, for the log line only; the caller gets the raw
        // bytes in out.
        digest += hex(out[i], 2) + " ";
    }
    console(level::info, srcMain) << "RM" << oam << " HASH: " << digest;
    return true;
}

} // namespace fusewarden
