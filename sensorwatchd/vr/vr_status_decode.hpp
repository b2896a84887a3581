#pragma once

// What the PMBus status registers of an OAM rail mean: the status word as
// published and the fault flags that the detail bytes (or, on the MPC12109,
// the status word itself) set.  Pure functions over device bytes.

#include <array>
#include <cstddef>
#include <cstdint>

namespace sensorwatchd
{

constexpr uint8_t pmbusPage = 0x00;
constexpr uint8_t pmbusStatusWord = 0x79;
constexpr uint8_t pmbusStatusVout = 0x7A;
constexpr uint8_t pmbusStatusIout = 0x7B;
constexpr uint8_t pmbusStatusInput = 0x7C;
constexpr uint8_t pmbusStatusTemperature = 0x7D;

struct VrFlag
{
    const char* name;
    bool set;
};

struct VrFlags
{
    std::array<VrFlag, 7> flag{};
    size_t count = 0;
};

// The detail registers in the order the round reads them, with the text of
// a failed read.
struct VrDetailRegister
{
    uint8_t command;
    const char* failText;
};
extern const std::array<VrDetailRegister, 4> vrDetailRegisters;

// PAGE is written before each status read on these models.
bool vrModelPaged(int32_t model);
// Every model but the MPC12109 is read with PEC.
bool vrModelUsesPec(int32_t model);

// STATUS_WORD (low byte first) as published: bit 11 (power good) reads 0
// when good on some models and is turned around for them.
uint16_t vrStatusWord(int32_t model, uint8_t lo, uint8_t hi);

// The flags a detail byte sets, in publishing order; none for a command
// that is no detail register.
VrFlags vrDetailFlags(uint8_t command, uint8_t value);

// The MPC12109 has no detail registers: its seven flags come from the
// status word.
VrFlags mpc12109Flags(uint8_t lo, uint8_t hi);

} // namespace sensorwatchd
