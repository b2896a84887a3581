#pragma once

// What the board's platform holds beside its buses: the SoC's reset event
// word, seen by daemons through /dev/mem, and how the power-manager
// recovery script stand-in behaves on its next runs.

#include <cstdint>
#include <string>
#include <vector>

namespace ubbsim
{

// The SoC system control block as a sparse file that board-up.sh binds
// over /dev/mem: only the page at its physical address is ever written.
inline constexpr uint64_t socControlBase = 0x1E6E2000;
inline constexpr uint64_t socResetEventOffset = 0x64;
inline constexpr uint64_t socPageSize = 0x1000;

// Creates (or truncates) the file, sized to end with the control block's
// page, reset word 0.  Throws on failure.
void openSocMemory(const std::string& path);
// False while no file was opened or the write failed.
bool setResetWord(uint32_t value);
uint32_t resetWord();
// Raw bytes of the memory file (ubbsim-ctl mem get|set); false outside it
// or while no file was opened.
bool readSocMemory(uint64_t address, std::vector<uint8_t>& bytes);
bool writeSocMemory(uint64_t address, const std::vector<uint8_t>& bytes);

// The recovery script stand-in asks for its plan: exit status and the OAMs
// (bit n = OAM n) it reports recovered and unrecovered; it counts its runs.
struct RecoveryPlan
{
    int exitStatus = 0;
    uint8_t recovered = 0;
    uint8_t unrecovered = 0;
    unsigned runs = 0;
};
RecoveryPlan& recoveryPlan();

// The plan of a platform tool's stand-in (ping, systemctl): the exit status
// of its next runs, and what it was run with.
struct ToolPlan
{
    int exitStatus = 0;
    unsigned runs = 0;
    std::string lastArgs;
};
ToolPlan& toolPlan(const std::string& tool);

} // namespace ubbsim
