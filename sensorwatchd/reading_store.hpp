/*
 * Holds the latest board and GPU readings in one global store, which code on different threads
 * reads and writes directly. Arrays are built on AtomicArray, which gives every element the same
 * start value, in many cases -1 for a reading not yet taken. Per-OAM data is indexed by OAM
 * number, and rail tables by rail first and OAM second. No order is promised between two elements,
 * so values that belong together may be seen half updated.
 */
#pragma once

// The latest value of every reading, shared by the polling tasks, the
// service threads and the sensor reads without a lock: each element is its
// own lock-free atomic, read and written whole with relaxed ordering.

#include <array>
#include <atomic>
#include <cstdint>

namespace sensorwatchd
{

constexpr unsigned oamCount = 8;
constexpr unsigned oamVrRailCount = 18;

// Rails of oamVrTemp/oamVrCurrent/oamVrVoltage, first index.
enum OamVrRail : unsigned
{
    railIbc = 0,
    railIbc2 = 1,
    railVdd18 = 2,
    rail04HbmB = 9,
    rail04HbmD = 10,
};

template <class T, size_t N>
struct AtomicArray : std::array<std::atomic<T>, N>
{
    // Braces call this constructor, so {-1.0} sets every element; in a plain std::array it would
    // set only the first.
    AtomicArray(T initial = T{})
    {
        for (auto& element : *this)
        {
            element.store(initial, std::memory_order_relaxed);
        }
    }
};

template <class T>
using PerOam = AtomicArray<T, oamCount>;

// The three members are separate atomics, so nothing here ensures that a reader gets them from the
// same sample.
struct EnergySample
{
    std::atomic<uint64_t> timestampNs{0};
    std::atomic<uint64_t> energy{0};
    std::atomic<bool> valid{false};
};

struct ReadingStore
{
    std::atomic<int32_t> ubbPower{-1};
    std::atomic<int32_t> ibcHscTemp{-1};
    std::atomic<int32_t> ibcTemp{-1};
    AtomicArray<double, 7> ubbBoardTemp{-1.0};
    AtomicArray<int32_t, 4> oamPairHscTemp{-1};
    AtomicArray<double, 14> ubbRailCurrent{-1.0};
    AtomicArray<double, 14> ubbRailVoltage{-1.0};
    AtomicArray<double, 14> ubbRailStatus{-1.0};
    AtomicArray<double, 6> ibcReadings{-1.0};
    std::array<PerOam<double>, oamVrRailCount> oamVrCurrent;
    std::array<PerOam<double>, oamVrRailCount> oamVrVoltage;
    AtomicArray<int32_t, 3> consolidatedTemp{65535};
    PerOam<int32_t> dieTemp{-1};
    PerOam<int32_t> prevDieHotspot{-1};
    PerOam<int32_t> hbmTemp{-1};
    PerOam<int32_t> gpuPower{-1};
    // Sideband statistics 1..8 at index 0..7.
    std::array<PerOam<int32_t>, 8> statistics;
    PerOam<double> hbmWarningHigh{115.0};
    PerOam<int32_t> hbmSlowdownTemp{115};
    // Bit n stands for OAM n; 0xFF marks all eight as present until something stores another mask.
    std::atomic<uint8_t> oamPresentMask{0xFF};
    AtomicArray<double, 10> ubbVrTemp{0.0};
    std::array<PerOam<int32_t>, oamVrRailCount> oamVrTemp{};
    PerOam<bool> oamSetupDone{false};
    PerOam<bool> hostDriverUp{false};
    std::array<EnergySample, oamCount> energySamples{};

    // A nested array cannot pass a start value to its inner arrays, which therefore begin at 0;
    // these three are set to -1 here, while oamVrTemp keeps its 0.
    ReadingStore()
    {
        for (auto& rail : oamVrCurrent)
            fill(rail, -1.0);
        for (auto& rail : oamVrVoltage)
            fill(rail, -1.0);
        for (auto& statistic : statistics)
            fill(statistic, -1);
    }

  private:
    template <class T>
    static void fill(PerOam<T>& array, T value)
    {
        for (auto& e : array)
        {
            e.store(value, std::memory_order_relaxed);
        }
    }
};

extern ReadingStore readingStore;

// Process-wide state beside the store.
extern std::atomic<int32_t> base_pwr_status;
extern std::atomic<uint8_t> basePowerSettling;
extern std::atomic<uint8_t> all_oams_booted;
extern std::atomic<int32_t> gpuDriverLoaded;
extern PerOam<double> IBC_VR_CURRENT_multipler;

inline bool oamPresent(unsigned oam)
{
    // The range test comes first, so numbers from 8 up give false without reaching the shift. With
    // a mask of 0x07, OAM 2 (bit 0x04) is present and OAM 3 (bit 0x08) is not.
    return oam < oamCount &&
           (readingStore.oamPresentMask.load(std::memory_order_relaxed) &
            (1U << oam));
}

} // namespace sensorwatchd
