/*
 * Turns the settings of a run and the result of each VR into log lines and an exit value. The case
 * chosen by runCaseOf selects the wording in resultLine and the rules in Verdict. A Verdict
 * gathers results through add, and summary reads that state without changing it, so it has to be
 * asked after the last add. In the SMC reset and disabled cases the outcome is fixed and the
 * results do not affect it.
 */
#include "verdict.hpp"

#include "levels.hpp"

namespace rf
{

// Read mode wins over both settings. The comparisons are exact, so "true" with an empty smcReset,
// or "True" with "false", ends up as disabled.
RunCase runCaseOf(const std::string& updateEnabled, const std::string& smcReset,
                  bool readCyclesMode)
{
    if (readCyclesMode)
    {
        return RunCase::readCycles;
    }
    if (updateEnabled == "true" && smcReset == "false")
    {
        return RunCase::programming;
    }
    if (updateEnabled == "true" && smcReset == "true")
    {
        return RunCase::smcReset;
    }
    return RunCase::disabled;
}

// Results are 1 for a matching CRC, 0 for done or left alone, and -2 for no write cycles left;
// other values count as failure. The same number reads differently per case: 0 is a success while
// programming but "out-of-date" when updates are disabled.
ResultLine resultLine(RunCase runCase, int result)
{
    switch (runCase)
    {
        case RunCase::readCycles:
            return result == 0
                       ? ResultLine{lvlInfo, false,
                                    " reads write cycles and writes them to "
                                    "Dbus."}
                       : ResultLine{lvlErr, false,
                                    " did not read write cycles and write to "
                                    "Dbus."};
        case RunCase::programming:
            switch (result)
            {
                case 0:
                    return {lvlInfo, false, " update success"};
                case 1:
                    return {lvlInfo, false, " is up-to-date"};
                case -2:
                    return {lvlErr, false, " is out of write cycles"};
                default:
                    return {lvlErr, false, " update failed"};
            }
        case RunCase::smcReset:
            switch (result)
            {
                case 1:
                    return {lvlInfo, false, " is up-to-date"};
                case 0:
                    return {lvlErr, false,
                            " is up-to-date. Skip VR update due to SMC reset"};
                case -2:
                    return {lvlErr, false, " is out of write cycles"};
                default:
                    return {lvlErr, true, " is not updatable."};
            }
        case RunCase::disabled:
            switch (result)
            {
                case 1:
                    return {lvlInfo, false,
                            " is up-to-date. VR update is disabled"};
                case 0:
                    return {lvlErr, false,
                            " is out-of-date. VR update is disabled"};
                case -2:
                    return {lvlErr, false,
                            " is out of write cycles. VR update is disabled"};
                default:
                    return {lvlErr, true,
                            " is not updatable. VR update is disabled"};
            }
    }
    // Each case above returns, so this is reached just for a value outside the enumerators.
    return {lvlErr, false, ""};
}

bool Verdict::add(int result)
{
    if (runCase == RunCase::readCycles)
    {
        allRead = allRead && result == 0;
        return false;
    }
    if (runCase != RunCase::programming)
    {
        return false;
    }
    // Neither -2 nor 1 touches currentWell, so a VR without cycles or already up to date does not
    // spoil the run. Any other non-zero result clears it, and allWell then stays false even if a
    // later VR succeeds.
    if (result == -2)
    {
        outOfCycles = true;
    }
    else if (result != 1)
    {
        currentWell = result == 0;
    }
    // sum starts at 1, so it equals handled + 1 when each result was 1.
    sum += result;
    allWell = allWell && currentWell;
    ++handled;
    return result == 0;
}

Summary Verdict::summary() const
{
    switch (runCase)
    {
        case RunCase::readCycles:
            if (allRead)
            {
                return {0,
                        {{lvlInfo,
                          "All VRs write cycles are read and write to Dbus."}}};
            }
            // No line is given here; the failed VRs have their own from resultLine.
            return {-1, {}};
        case RunCase::smcReset:
            return {14, {{lvlInfo, "Skip VR update due to SMC reset"}}};
        case RunCase::disabled:
            return {15, {{lvlInfo, "VR update is disabled"}}};
        case RunCase::programming:
            break;
    }
    // Results 1 and 1 give sum 3 with handled 2, a match. Results 1 and 0 give sum 2, no match.
    // With no VR at all, 1 equals 0 + 1, so an empty run also exits with 1.
    if (sum == handled + 1)
    {
        return {1,
                {{lvlInfo, "All VRs won't be programmed since CRC matches"}}};
    }
    if (handled > 0 && allWell)
    {
        Summary s{0,
                  {{lvlInfo, "********POWER-CYCLE OAM_3P3V FOR VR TO USE NEW "
                             "CONFIGURATION********"}}};
        // Results 0 and -2 leave allWell true, so the power-cycle line is still given, but the
        // exit value becomes -2.
        if (outOfCycles)
        {
            s.exitCode = -2;
            s.lines.emplace_back(lvlInfo, "VR update successfull ,but some "
                                          "VR's are out of write cycles");
        }
        else
        {
            s.lines.emplace_back(lvlInfo, "");
        }
        return s;
    }
    return {-1, {{lvlInfo, "VR update failed"}}};
}

} // namespace rf
