#pragma once

// The rules of the PCIe link and throttle monitors as plain state machines
// over one cell, apart from the bus and the sideband library:
//  - a link quantity (speed code or width) below its rating is reported
//    when its fifth abnormal reading in a row, taken with base power on,
//    differs from the last accepted value;
//  - every start and every end of a throttle cause is reported, unless the
//    previous state is unknown.
// The texts of the Redfish entries they write are built here as well.

#include <cstdint>
#include <optional>
#include <string>

namespace gpumetricd
{

inline constexpr uint32_t ratedSpeedCode = 5;
inline constexpr uint32_t ratedWidth = 16;
// The counter before the fifth abnormal reading.
inline constexpr uint8_t judgedCount = 4;

inline constexpr uint32_t speedCodeMask = 0xF;
inline constexpr uint32_t widthMask = 0x3F;
inline constexpr uint32_t throttleCauseMask = 0xF;
inline constexpr int throttleCauseCount = 4;

// What one successful reading does to a link quantity.
struct LinkStep
{
    std::optional<uint32_t> cell; // the value to store; none: cell kept
    uint8_t count;                // the abnormal counter afterwards
    bool report;                  // write the degradation entry first
};

// The reading `value` of a quantity rated `rated`, with its abnormal
// counter.  powerOn() is asked only for an abnormal reading, cellValue()
// only for the judged one.  The 8-bit counter wraps, so a link that stays
// degraded is judged again at its 261st abnormal reading.
template <typename PowerOn, typename CellValue>
LinkStep linkReading(uint32_t value, uint32_t rated, uint8_t count,
                     PowerOn&& powerOn, CellValue&& cellValue)
{
    if (value == rated)
    {
        return {value, 0, false};
    }
    if (!powerOn())
    {
        return {std::nullopt, count, false};
    }
    const auto next = static_cast<uint8_t>(count + 1);
    if (count != judgedCount || value == cellValue())
    {
        return {std::nullopt, next, false};
    }
    return {value, next, true};
}

// The text of a speed code: 1 "2.5GT/s" .. 5 "32.0GT/s", else "Undefined".
std::string pcieSpeedText(unsigned code);

// A cell that holds no previous throttle state: a marker value of a 16-bit
// or a 32-bit cell.
bool throttleStateAbsent(uint32_t cell);

// What one successful throttle reading does: the new cell and the cause
// bits that started and ended (none when the previous state was absent).
// Before an OAM's first successful reading the previous state is the start
// value, no cause, even where a closed gate has marked the cell meanwhile:
// the gate is closed for the first seconds of every start, while the host
// drivers come up.
struct ThrottleStep
{
    uint32_t cell;
    uint32_t started;
    uint32_t ended;
};
ThrottleStep throttleReading(uint32_t value, uint32_t cell,
                             bool firstReading = false);

// One Redfish entry: its level, message name (after
// "ResourceEvent.1.2.1."), arguments text and message text.
struct MonitorEvent
{
    uint32_t level;
    std::string name;
    std::string args;
    std::string message;
};
MonitorEvent linkSpeedEvent(int oam, uint32_t code);
MonitorEvent linkWidthEvent(int oam, uint32_t width);
MonitorEvent throttleStartEvent(int oam, int bit);
MonitorEvent throttleEndEvent(int oam, int bit);

} // namespace gpumetricd
