#pragma once

// How the per-VR results of a run become result lines and the exit value.
// Pure, so every case of the table can be tested.

#include <string>
#include <vector>

namespace rf
{

enum class RunCase
{
    programming, // update enabled, no SMC reset
    smcReset,    // both "true": nothing is programmed
    disabled,    // any other pair
    readCycles,  // write-cycle read mode
};

RunCase runCaseOf(const std::string& updateEnabled, const std::string& smcReset,
                  bool readCyclesMode);

// The line after one VR: "Slave 0x<addr>" or "Device at Slave 0x<addr>"
// followed by text.
struct ResultLine
{
    unsigned level;
    bool deviceAt;
    std::string text;
};
ResultLine resultLine(RunCase runCase, int result);

struct Summary
{
    int exitCode;
    std::vector<std::pair<unsigned, std::string>> lines; // level, text
};

class Verdict
{
  public:
    explicit Verdict(RunCase runCase) : runCase(runCase) {}

    // Adds the result of one VR; true when it was programmed (the later
    // VRs are then no longer the first to go into programming).
    bool add(int result);
    Summary summary() const;

  private:
    RunCase runCase;
    int handled = 0;
    int sum = 1;
    bool allWell = true;
    bool currentWell = true;
    bool outOfCycles = false;
    bool allRead = true;
};

} // namespace rf
