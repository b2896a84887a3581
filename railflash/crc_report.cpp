/*
 * Compares two CRC values, logs the outcome at info level for both cases and returns whether they
 * were equal. The log line is given the caller's source place instead of this helper's.
 */
#include "crc_report.hpp"

#include "hex.hpp"
#include "log.hpp"

namespace rf
{

bool reportCrcMatch(uint32_t deviceCrc, uint32_t expectedCrc,
                    uint16_t slaveAddress, int mismatchWidth, const char* tail,
                    std::source_location at)
{
    if (deviceCrc == expectedCrc)
    {
        line(lvlInfo, at) << "No VR update. Expected crc 0x"
                          << hexText(expectedCrc, 8)
                          << " matches readback crc 0x" << hexText(deviceCrc)
                          << " at addr 0x" << hexText(slaveAddress, 2);
        return true;
    }
    // Widths are minimums padded with zeros: an expected CRC of 0x1A2B prints as 00001a2b.
    line(lvlInfo, at) << "expected crc 0x" << hexText(expectedCrc, 8)
                      << " doesn't match readback crc 0x"
                      << hexText(deviceCrc, mismatchWidth) << " at addr 0x"
                      << hexText(slaveAddress, 2) << tail;
    return false;
}

} // namespace rf
