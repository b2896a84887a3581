#pragma once

// The standby rails on the SMC FPGA: the rail catalogue and lists, switching
// a list with power-good waits and retries, read-modify-write of register
// bits, and the bounded power-good poll.

#include <cstdint>
#include <string>
#include <vector>

struct PowerContext;

// Board devices that several power steps use.
inline constexpr unsigned smcFpgaBus = 4;
inline constexpr unsigned smcFpgaAddress = 0x25;
inline constexpr unsigned ubbFpgaBus = 3;
inline constexpr unsigned ubbFpgaAddress = 0x56;
inline constexpr unsigned ioExpanderBus = 14;
inline constexpr unsigned moduleIdExpander = 0x27;

// Rail event numbers beyond the thirteen standby rails.
inline constexpr uint32_t hotswapRailEvent = 17;
inline constexpr uint32_t moduleRailEvent = 18;
inline constexpr uint32_t noFailedRailEvent = 19;

struct RailControlEntry
{
    uint32_t eventNumber;
    uint8_t powerGoodMask;
    uint8_t powerGoodRegister;
    // Switch on: ORed into the control register; off: ANDed into it.
    uint8_t controlMask;
};

using RailList = std::vector<RailControlEntry>;

// Control registers of the lists.
inline constexpr uint8_t fpgaRailControl = 0x08;
inline constexpr uint8_t oamRailControl = 0x09;
inline constexpr uint8_t retimerRailControl = 0x0A;
inline constexpr uint8_t retimerNewRailControl = 0x0B;

RailList FpgaRailsOn();
RailList FpgaRailsOff();
RailList RetimerRailsOn();
RailList RetimerRailsOff();
RailList RetimerNewRailsOn();
RailList RetimerNewRailsOff();
RailList OamRailsOn();
RailList OamRailsOff();

// Switches the rails of the list one by one, 3 attempts each; false when a
// rail failed three times or the list is empty.  A failed power good leaves
// the rail's number in lastPowerFaultEvent.
bool SwitchRails(PowerContext& context, int& status, const RailList& rails,
                 unsigned address, uint8_t controlRegister, unsigned bus,
                 bool switchOn);

// Read, OR (set) or AND (clear) the mask, write, and read back (verify).
bool UpdateRegisterBits(int& status, unsigned bus, unsigned address,
                        uint8_t reg, uint8_t mask, uint8_t& readBack,
                        uint8_t& value, bool set, bool verify);
bool UpdateRegisterBitsWithRetry(int& status, int attempts, unsigned bus,
                                 uint16_t address, uint8_t reg, uint8_t mask,
                                 uint8_t& readBack, uint8_t& value, bool set,
                                 bool verify, const std::string& failureText);

// Polls the power-good bit(s) for about 2 s until they show the expected
// state; lastReading gets the last reading ANDed with the mask.  While the
// board is fully powered, an unexpected board-level reading is recorded
// once per wait.
bool WaitPowerGood(PowerContext& context, int& status, unsigned bus,
                   unsigned address, uint8_t reg, uint8_t mask, bool expected,
                   uint8_t& lastReading);

// The board-level check of a power-good reading of the hot-swap or rail
// registers; true when it wrote a critical entry.
bool RecordBoardLevelReading(unsigned bus, unsigned address, uint8_t reg,
                             uint8_t raw);

bool GetRailName(uint32_t eventNumber, std::string& name);

// GetRailName that logs a number without a name.
void LookUpRailName(uint32_t eventNumber, std::string& name);
