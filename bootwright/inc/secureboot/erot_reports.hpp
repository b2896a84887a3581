#pragma once

// What bootwright reads out of the eROT besides the images: the debug
// trace log with its error events, the BKC manifest, and the SVN
// revocation states turned into events.

#include "secureboot/boot_section.hpp"

#include <erotlib.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

struct SecureBootService;

// Remembers what the trace-log printer has shown: the highest time stamp
// printed and every entry printed with it, so that a later read prints only
// newer entries, even when several share the last time stamp.  Starts as if
// an all-zero entry at time 0 had been printed.
class TraceLogPrinter
{
  public:
    TraceLogPrinter();
    // Prints the entries not shown yet with their events; healthByte gates
    // the non-fatal error events (bit 1).
    void print(const TraceLogEntry* entries, uint32_t count,
               uint8_t healthByte);

  private:
    using Key = std::tuple<std::array<uint8_t, 4>, uint32_t, uint32_t>;
    bool shown(const TraceLogEntry& entry) const;
    void remember(const TraceLogEntry& entry);

    uint64_t lastTimestamp = 0;
    std::set<Key> atLastTimestamp;
};

// Reads the debug trace log and the health byte and prints the new entries
// through the process-wide printer.  Failures are logged; never halts.
void PrintDebugTraceLog(SecureBootService& service);
// The same through a printer of the caller's.
void PrintDebugTraceLog(TraceLogPrinter& printer);

// Reads the BKC manifest into the service's BKCManifestMap (existing
// entries only) and appends each version to the component's version text.
// False when the command failed; the boot goes on.
bool ReadBKCManifest(SecureBootService& service);
// The same into a map of the caller's (by service name).
bool ReadBKCManifest(std::map<std::string, BKCManifestEntry>& manifest);

// The BKC version text the manifest left for a service name ("UBB_FPGA",
// "RM", "Retimer", ...): "0x" and eight digits per manifest entry, empty when
// none named it.
std::string BkcVersionText(const std::string& serviceName);

// Reads the component information and writes the SVN revocation events.
// A refused read halts the boot through the handle; a non-halting handle
// (the D-Bus methods) only logs it and skips the report.
void ReportSvnRevocation(const BootSectionHandle& handle);
// The boot's report, with the service's halting handle.
void ReportSvnRevocation(SecureBootService& service);
