#pragma once

// bootwright's VR update jobs: one for the eight OAMs, one for the UBB.
// They share the board design table, the FRU scan and the VR_Info writes;
// each runs railflash for its boards.  The secure-boot service creates both
// once and keeps them as shared pointers of their concrete types.

#include <semaphore.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What ScanFru scans.
enum FruScanKind : int
{
    UBB = 0,
    OAM = 1,
};

// One FRU board accepted by ScanFru.
struct VRFruInfo
{
    uint8_t index = 0; // OAM 0..7; 14 (its bus) for the UBB
    uint32_t address = 0;
    uint32_t bus = 0;
    std::string vrModel;
    std::string version;
    int32_t vrRev = 0; // 0 when the design is in no table row
    std::string thermalInfo;
};

// One row of the board design table.
struct VRDesignEntry
{
    std::string design;
    int32_t vrRev;
    std::string thermalInfo;
};

class VRService
{
  public:
    VRService(const VRService&) = delete;
    VRService& operator=(const VRService&) = delete;

    // Walks the FRU objects, keeps the boards of kind in fruInfos and
    // publishes their HW_DESIGN, PART_NUMBER and THERMAL_INFO.  A scanned
    // board without a VR design halts the boot.  Expects fruObjectPaths
    // empty.
    virtual bool ScanFru(FruScanKind kind);
    // Programs the job's VRs from the bundle of image side (0 = A).
    virtual void RunUpdate(unsigned side) = 0;
    virtual bool IsUpdated() = 0;
    // Records the boot failure, releases the boot critical section and
    // parks the calling thread for good.
    [[noreturn]] virtual void BootFailure() = 0;
    virtual void ReadWriteCycles() = 0;

    bool IsUpdateEnabled() const;
    void SetUpdateEnabled(bool enabled);

    // Thermal label of a board from its thermal-model (OAM) or airflow (UBB)
    // text.
    static std::string GetThermalInfo(const std::string& productName,
                                      const std::string& thermalText,
                                      FruScanKind kind);

    // Bit n set when OAM n is present; 0 when the register is unreadable.
    uint8_t ReadOamPresence();
    // Sets record.vrRev (and thermalInfo) from the design table.
    void LookupVrDesign(VRFruInfo& record, FruScanKind kind) const;
    // Ask the FRU inventory to read the UBB's bus, or every bus, again.
    bool RescanFruBus();
    bool RescanFru();
    // One string property of a VR_Info board interface; failures logged.
    void SetVrInfoProperty(const std::string& interface,
                           const std::string& property,
                           const std::string& value);
    // Appends the FRU object paths to fruObjectPaths.
    bool GetFruSubtree();

    std::vector<std::unique_ptr<VRDesignEntry>> designTable;
    std::vector<VRFruInfo> fruInfos;
    std::vector<std::string> fruObjectPaths;
    bool updateEnabled = false;

  protected:
    VRService();
    // Never deleted through the base: no virtual destructor.
    ~VRService() = default;

    // The body of BootFailure that both jobs share.
    [[noreturn]] static void haltBoot(sem_t* bootCriticalSection);
    // ScanFru after a rescan, up to five times a second apart, then a last
    // time; true when a scan succeeded.
    bool scanWithRescans(FruScanKind kind);
    // The FruValid check of the FRU inventory: false halts the boot through
    // this job's BootFailure; an unreadable or non-bool flag is logged and
    // counts as no verdict.
    void haltOnInvalidFru();
};

class OAMVRService final : public VRService
{
  public:
    OAMVRService(sem_t* bootCriticalSection, bool smcResetBoot);

    void RunUpdate(unsigned side) override;
    bool IsUpdated() override;
    [[noreturn]] void BootFailure() override;
    void ReadWriteCycles() override;

    bool updated = false;
    sem_t* bootCriticalSection;
    bool smcResetBoot;
    // The configuration folder of each OAM handled by the last run, by OAM
    // index; ReadWriteCycles skips OAMs without one.
    std::map<uint8_t, std::string> oamConfigDirs;

  private:
    // Halts the boot when an OAM's revision does not go with the UBB's.
    void refuseForbiddenPairs();
    // One OAM record's railflash run; status gains or loses its bit.
    void updateOne(const VRFruInfo& record, const std::string& bundle,
                   bool sideB, uint32_t& status);
    [[noreturn]] void failAndHalt(uint32_t statusWithoutOam);
    // The entries of a run that makes the boot unsafe, then the halt.
    [[noreturn]] void haltAfterRun(const std::string& applyArgs,
                                   const std::string& applyText,
                                   uint32_t statusWithoutOam,
                                   const std::string& revArg,
                                   const std::string& failedText);
};

class UBBVRService final : public VRService
{
  public:
    UBBVRService(sem_t* bootCriticalSection, bool smcResetBoot);

    void RunUpdate(unsigned side) override;
    bool IsUpdated() override;
    [[noreturn]] void BootFailure() override;
    void ReadWriteCycles() override;

    // The UBB FRU scan with rescans and the FruValid check before the UBB
    // update; true when the UBB was found.
    bool ScanFruUBBRailFlash();

    sem_t* bootCriticalSection;
    bool updated = false;
    bool smcResetBoot;

  private:
    // One UBB record's railflash run; false when it did not count as
    // handled.
    bool updateOne(const VRFruInfo& record, const std::string& bundle,
                   bool sideB, std::string& hexRevisions, std::string& version);
    [[noreturn]] void failAndHalt();
    [[noreturn]] void haltAfterRun(const std::string& applyArgs,
                                   const std::string& revArg,
                                   const std::string& failedText);
};
