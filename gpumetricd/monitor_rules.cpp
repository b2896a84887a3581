/*
 * Works out what a throttle reading changes and builds the texts of link and throttle events.
 * throttleReading compares the new cause bits with the stored cell and returns both the new cell
 * and the edges. The event builders then turn an OAM and a code, width or bit number into a
 * MonitorEvent. Nothing here keeps state, so the caller has to store the returned cell for the
 * next comparison.
 */
#include "monitor_rules.hpp"

#include <array>

namespace gpumetricd
{

namespace
{

constexpr uint32_t levelCritical = 2;
constexpr uint32_t levelWarning = 4;
constexpr uint32_t levelInfo = 6;

// The index is the bit number in the throttle state, so the order is fixed; at() throws for a bit
// above 3.
constexpr std::array<const char*, throttleCauseCount> causeTexts{
    "VR Hot", "Die Over Temp", "HBM Over Temp", "PWRBRK"};

std::string oamName(int oam)
{
    return "OAM_" + std::to_string(oam);
}

} // namespace

std::string pcieSpeedText(unsigned code)
{
    static constexpr std::array<const char*, 6> texts{
        "Undefined", "2.5GT/s", "5.0GT/s", "8.0GT/s", "16.0GT/s", "32.0GT/s"};
    return code < texts.size() ? texts[code] : texts[0];
}

bool throttleStateAbsent(uint32_t cell)
{
    // A stored state is masked to four bits and is at most 0xF, so it cannot fall into either
    // marker range.
    return (cell >= 0xFFFCU && cell <= 0xFFFFU) || cell >= 0xFFFFFFFCU;
}

ThrottleStep throttleReading(uint32_t value, uint32_t cell, bool firstReading)
{
    constexpr uint32_t notAvailable = 0xFFFFFFFEU;
    // Must precede the absence test, which would otherwise swallow causes already active at the
    // first successful reading.
    if (firstReading && cell == notAvailable)
    {
        cell = 0;
    }
    const uint32_t now = value & throttleCauseMask;
    if (throttleStateAbsent(cell))
    {
        return {now, 0, 0};
    }
    const uint32_t old = cell & throttleCauseMask;
    // With old 0x3 and now 0x6, started is 0x4 and ended is 0x1; bit 1 is in both and reports
    // nothing.
    return {now, now & ~old, old & ~now};
}

MonitorEvent linkSpeedEvent(int oam, uint32_t code)
{
    const std::string rated = pcieSpeedText(ratedSpeedCode);
    const std::string current = pcieSpeedText(code);
    // OAM 2 at code 3 gives the arguments "OAM_2 PCIe Link,Link Speed,32.0GT/s,8.0GT/s", while the
    // message writes OAM2 without the underscore.
    return {levelCritical, "ResourcePerfChange",
            oamName(oam) + " PCIe Link" + "," + "Link Speed" + "," + rated +
                "," + current,
            "OAM" + std::to_string(oam) +
                "_GPU PCIe Abnormal Speed Change. Rated: " + rated +
                " Current: " + current};
}

MonitorEvent linkWidthEvent(int oam, uint32_t width)
{
    const std::string rated = std::to_string(ratedWidth);
    const std::string current = std::to_string(width);
    return {levelCritical, "ResourcePerfChange",
            oamName(oam) + " PCIe Link" + "," + "Link Width" + "," + rated +
                "," + current,
            "OAM" + std::to_string(oam) +
                "_GPU PCIe Abnormal Width Change. Rated: " + rated +
                " Current: " + current};
}

MonitorEvent throttleStartEvent(int oam, int bit)
{
    return {levelWarning, "ResourceStatusChangedWarning",
            oamName(oam) + ",throttling due to " + causeTexts.at(bit),
            oamName(oam) + " enter into throttle state - " +
                causeTexts.at(bit)};
}

MonitorEvent throttleEndEvent(int oam, int bit)
{
    return {levelInfo, "ResourceStatusChangedOK",
            oamName(oam) + ",Not Throttling",
            oamName(oam) + " throttle state - " + causeTexts.at(bit) +
                " - deassert"};
}

} // namespace gpumetricd
