#pragma once

// bootwright's calls to the eROT: one wrapper per command of the
// root-of-trust library.  Each writes its start line, calls the library
// and reports a failure as an event; a failed call of a command the boot
// cannot do without halts through the handle (a non-halting handle
// answers 255 instead).  Results are the eROT's status byte.

#include "secureboot/boot_section.hpp"

#include <erotlib.hpp>

#include <cstdint>
#include <functional>
#include <string>

struct SecureBootService;
struct BootPartitionRecord;

int RunErotActiveFlashConfigRead(const BootSectionHandle& handle, int* inUse,
                                 int* configured, uint8_t* updateOnReboot);
int RunErotImageVerify(const BootSectionHandle& handle, uint16_t componentId,
                       const uint8_t* digest, const uint8_t* header);
int RunErotSignalBootSuccess(const BootSectionHandle& handle, uint8_t deferArb);
// Repeats a malformed reply (-71) up to five calls, one second apart.
int RunErotGetComponentInfo(const BootSectionHandle& handle, uint32_t* count,
                            ComponentInfoEntry** entries);
int RunErotBPRRead(const BootSectionHandle& handle, uint32_t* count,
                   BPREntry** entries);
int RunErotSelectActiveFlash(const BootSectionHandle& handle, uint8_t side,
                             uint8_t updateOnReboot);
// Waits 10 seconds before it sends the request.
int RunErotSystemReset(const BootSectionHandle& handle, uint8_t resetType);
int RunErotSMCPersistGet(const BootSectionHandle& handle,
                         SMCPersistRecord* record, size_t length,
                         uint16_t* recordLength);
int RunErotSMCPersistSet(const BootSectionHandle& handle,
                         const SMCPersistRecord* record, size_t length);
// The anti-rollback wrappers never halt: a failed call answers 255.
int RunErotARBCommit(const BootSectionHandle& handle);
int RunErotGetAutoARBCommit(const BootSectionHandle& handle, uint8_t* enabled);
int RunErotSetAutoARBCommit(const BootSectionHandle& handle, uint8_t enable);
// Never halts and writes no event: 255 after a failed call.
int RunErotResetReasonSet(const BootSectionHandle& handle, uint32_t reason);

void PrintBootPartitionRecord(const BootPartitionRecord& record);

// Bits of the SMC persist record that bootwright gives a meaning.
namespace smc_persist
{
inline constexpr unsigned flagsByte = 0;
inline constexpr uint8_t secureBootFinished = 0x04;
inline constexpr uint8_t FIRMWARE_COPY_COMPLETED = 0x08;
inline constexpr unsigned smcFpgaRecoveryByte = 4;
inline constexpr unsigned failoverByte = 10;
// The failover-flip bit of a component in byte 10; 0 when it has none.
uint8_t FailoverBit(uint32_t componentId);
} // namespace smc_persist

struct PersistChange
{
    bool read = false;    // the record was read with status 0, 16 bytes
    bool written = false; // it was sent back
    int writeStatus = 0;  // the eROT's status of that write
};

// One read-change-write of the SMC persist record, under the service's
// persist lock: reads into the service's buffer, lets change edit it (it
// answers whether to write it back) and writes it back.  No two such
// sequences overlap.
PersistChange ChangeSMCPersist(
    SecureBootService& service, const BootSectionHandle& handle,
    const std::function<bool(SMCPersistRecord&)>& change);

// Marks the component flipped, selects the other flash side with
// update-on-reboot and resets the system; 1 when it did, 0 when not.  A
// reset the eROT refuses is taken back (side in use selected again, mark
// cleared) and gives 0.
int FailoverFlip(SecureBootService& service, const std::string& name,
                 uint32_t componentId);
