#pragma once

// wellnessd's process-wide state.  Every value has one writing thread; the
// single-word ones are atomics, oamInfos is published record by record.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wellnessd
{

constexpr unsigned oamCount = 8;

struct OamHealthRecord
{
    std::atomic<uint32_t> health{3}; // 1 healthy, 2 absent, 3 off or critical
    std::vector<std::string> sensorPaths; // 68 sensor objects
    std::vector<std::string> statusPaths; // 18 VR status objects
};

struct OamInfoRecord
{
    uint8_t oamIndex = 0;
    std::string partNumber;
    std::string thermalSku;
    std::string relocate;
};

// Filled once by OAMInfos_Task; readers see a record only after its slot
// count was published, so the storage is reserved up front and never moves.
class OamInfoList
{
  public:
    OamInfoList()
    {
        records_.reserve(oamCount);
    }
    void append(OamInfoRecord record);
    // The record of an OAM, or nullptr while there is none.
    const OamInfoRecord* find(unsigned oam) const;

  private:
    std::vector<OamInfoRecord> records_;
    std::atomic<size_t> published_{0};
};

// A string set once by one thread and read by others afterwards.
class PublishedText
{
  public:
    void set(std::string text);
    std::string get() const;

  private:
    std::string text_;
    std::atomic<bool> ready_{false};
};

struct State
{
    std::array<OamHealthRecord, oamCount> oamHealth;
    OamInfoList oamInfos;
    PublishedText thermalDirection;
    std::atomic<uint32_t> vnicStatus{4};
    std::atomic<bool> logAlert{false};
    std::atomic<uint32_t> logAlertClearId{0};
    std::atomic<uint32_t> newCriticalEventId{0};
    std::atomic<bool> vnicResetRequested{false};
    std::atomic<bool> smcResetRequested{false};
    std::atomic<bool> smcResetToDefaultRequested{false};
    std::array<std::atomic<bool>, oamCount> hostDriverUp{};
    // Set once the host status monitor has read every initial flag.
    std::atomic<bool> hostDriverStatusRead{false};
    std::atomic<uint8_t> oamPresentMask{0};
    std::atomic<bool> oamPresenceRead{false};
    std::atomic<uint32_t> secureBootHealth{0};
    // Link settings; empty when the settings file lacks a valid one.
    std::string vnicPeerAddress;
    std::string vnicLocalAddress;
};

State& state();

// The object paths checked for OAM n, in the order they are checked.
std::vector<std::string> statusPathsOf(unsigned oam);
std::vector<std::string> sensorPathsOf(unsigned oam);

// ("/var/lib/wellnessd", "power_cap") and ("/var/log", "rf_event_log_index").
struct PersistFile
{
    const char* folder;
    const char* file;
    std::string path() const
    {
        return std::string(folder) + "/" + file;
    }
};
extern const std::array<PersistFile, 2> persistFiles;

} // namespace wellnessd
