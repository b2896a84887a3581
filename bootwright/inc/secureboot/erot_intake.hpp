#pragma once

// What the service makes of the eROT's boot partition record and
// component information while it is built: the flash side of every
// component, the records of the eROT-side components (eROT, SMC firmware,
// SMC FPGA, APCFG) and the SMC FPGA's payload hashes.

#include "secureboot/boot_section.hpp"

#include <erotlib.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct SecureBootService;
struct BootPartitionRecord;
struct ServiceAhdrs;
struct ComponentInfoRecord;

// Calls read up to three times back to back while it answers a non-zero
// status; each refused try writes its retry entry naming command, and the
// third halts the boot through the handle.
void ReadWithThreeTries(const BootSectionHandle& handle, const char* command,
                        const char* retryText, const char* finalText,
                        const std::function<int()>& read);

// Sets each entry's side in the record (an unlisted id is added), with
// its lines.  True when the SMC FPGA had an entry.
bool TakeBootPartitionRecord(BootPartitionRecord& flash,
                             const BPREntry* entries, uint32_t count);

// Where the component information goes.
struct ComponentIntake
{
    BootPartitionRecord& flash;
    ServiceAhdrs& ahdrs;
    std::map<std::string, ComponentInfoRecord>& componentInfo;
};

// Files every entry in order: each known one in componentInfo, the
// eROT-side ones also logged and written into their active or inactive
// header record, the SMC FPGA's hashes.  False (after that entry's lines
// and record) when an active eROT-side image failed the eROT's check; the
// entries after it are left alone.
bool TakeComponentInformation(ComponentIntake& intake,
                              const ComponentInfoEntry* entries,
                              uint32_t count);

// Reads and prints the boot partition record; true when it named the SMC
// FPGA.  Three refusals halt the boot.
bool ReadBootPartitionRecord(SecureBootService& service);
// The SMC FPGA did not boot: flips it to its other flash side and resets,
// once; a second time halts the boot.
void AutoRecoverSmcFpga(SecureBootService& service);
// Reads the component information into the service; three refusals, or a
// failed check of an active eROT-side image, halt the boot.
void ReadComponentInformation(SecureBootService& service);
