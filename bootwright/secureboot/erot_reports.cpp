// The eROT's debug trace log, its BKC manifest and its SVN revocation
// states, as bootwright reports them.

#include "secureboot/erot_reports.hpp"

#include "imagestore/version_texts.hpp"
#include "power/power_log.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/secure_boot.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// The library's arrays are released with free, so delete would not match. Owned hands this to
// unique_ptr, which frees the array on every way out of a function.
struct Freed
{
    void operator()(void* p) const
    {
        std::free(p);
    }
};
template <typename T>
using Owned = std::unique_ptr<T, Freed>;

// The access-failure event of a command this file calls directly.
void accessFailure(const char* function, int code, const char* lineText)
{
    POWER_PERSISTENT(CRIT, "ResourceEvent.1.2.1.ResourceSelfTestFailed",
                     std::string("[Secure-Boot] Fail to access eRoT API - ") +
                         function + "; Return code: " + std::to_string(code))
        << "Fail to run " << function << lineText << code;
}

std::string identifierOf(const TraceLogEntry& e)
{
    // The identifier is taken by its fixed length of four, not up to a closing zero, so zero bytes
    // stay in the string.
    return std::string(reinterpret_cast<const char*>(e.identifier), 4);
}

std::string traceLine(const TraceLogEntry& e)
{
    char text[64];
    std::snprintf(text, sizeof text, "%12llu ",
                  static_cast<unsigned long long>(e.timestamp));
    // The first half must be copied into line before the buffer is used again for the second half.
    std::string line = text + identifierOf(e);
    std::snprintf(text, sizeof text, " 0x%08x 0x%08x %x", e.data1, e.data2,
                  e.severity);
    return line + text;
}

void traceEvents(const TraceLogEntry& e, uint8_t healthByte)
{
    // This event comes on top of the severity events below; one entry can raise both.
    if (std::memcmp(e.identifier, "BPup", 4) == 0)
    {
        POWER_PERSISTENT(INFO, "AutomaticRecoveryTriggered", "ERoT")
            << "Auto self-recovery was performed.";
    }
    const std::string args =
        identifierOf(e) + "," + hex8(e.data1) + "," + hex8(e.data2);
    // Severity 3 is reported regardless of the health byte, severity 4 only when bit 0x02 is set
    // there: 0x06 lets it through, 0x05 does not. Other severities raise no event.
    if (e.severity == 3)
    {
        POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourceEROTFatalErrorsOEM",
                         args)
            << "EROT fatal error occured";
    }
    else if (e.severity == 4 && (healthByte & 0x02) != 0)
    {
        POWER_PERSISTENT(
            INFO, "ResourceEvent.1.2.1.ResourceEROTNonFatalErrorsOEM", args)
            << "EROT Non fatal error occured";
    }
}

} // namespace

// ---- Trace log -------------------------------------------------------------

TraceLogPrinter::TraceLogPrinter()
{
    // The set starts with a default-made key, so a blank entry at the starting timestamp counts as
    // shown and is not printed. remember() drops this key when the first different timestamp
    // arrives.
    atLastTimestamp.insert(Key{});
}

// Tells whether an entry was printed before. With lastTimestamp at 100, 99 counts as shown, 101 is
// new, and 100 is new only if its key is not in the set. This relies on entries coming in rising
// time order: a late 99 would be dropped. Severity is not in the key, so entries that differ only
// there count as one.
bool TraceLogPrinter::shown(const TraceLogEntry& e) const
{
    if (e.timestamp != lastTimestamp)
    {
        return e.timestamp < lastTimestamp;
    }
    Key key{
        {e.identifier[0], e.identifier[1], e.identifier[2], e.identifier[3]},
        e.data1,
        e.data2};
    return atLastTimestamp.count(key) != 0;
}

void TraceLogPrinter::remember(const TraceLogEntry& e)
{
    // print() calls this only for entries that shown() let through, so a different timestamp is a
    // later one. The old keys can go, since shown() rejects earlier times without them.
    if (e.timestamp != lastTimestamp)
    {
        lastTimestamp = e.timestamp;
        atLastTimestamp.clear();
    }
    atLastTimestamp.insert(Key{
        {e.identifier[0], e.identifier[1], e.identifier[2], e.identifier[3]},
        e.data1,
        e.data2});
}

// Prints the entries not seen before and raises their events. The state lasts between calls, so
// reading the whole log again yields just its new part. The array must hold count entries.
void TraceLogPrinter::print(const TraceLogEntry* entries, uint32_t count,
                            uint8_t healthByte)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        // A copy: the library's array is packed.
        TraceLogEntry e;
        std::memcpy(&e, &entries[i], sizeof e);
        if (shown(e))
        {
            continue;
        }
        POWER_CONSOLE(INFO) << traceLine(e);
        traceEvents(e, healthByte);
        remember(e);
    }
}

void PrintDebugTraceLog(TraceLogPrinter& printer)
{
    uint32_t count = 0;
    TraceLogEntry* raw = nullptr;
    // Starts at 1, so a flag the call leaves unset reads as an overflow and not as a complete log.
    uint8_t overflow = 1;
    uint8_t status = 0;
    const int result = ErotGetDebugTraceLog(&count, &raw, &overflow, &status);
    // Takes ownership before the result is looked at, so the early returns free the array too.
    Owned<TraceLogEntry> entries(raw);
    if (result != 0)
    {
        accessFailure("ErotGetTraceLog", result, ". Error Code: ");
        return;
    }
    if (status != 0)
    {
        POWER_CONSOLE(ERR) << "Status Error 0x" << hex2(status);
        return;
    }
    // An overflowed log is not printed even in part, and the printer's state stays as it was.
    if (overflow != 0)
    {
        POWER_CONSOLE(ERR) << "Trace log overflowed!";
        return;
    }
    POWER_CONSOLE(INFO) << "Got " << count << " logs:";
    if (!entries)
    {
        return;
    }
    uint8_t health[2]{};
    // Polled before printing because severity 4 entries need the health byte. If the poll fails,
    // nothing is printed or remembered, so a later call can still show these entries.
    const int polled = ErotHealthStatusPoll(health, &status);
    if (polled != 0)
    {
        accessFailure("ErotHealthStatusPoll", polled, ". Error Code: ");
        return;
    }
    if (status != 0)
    {
        POWER_CONSOLE(ERR) << "Status Error 0x" << hex2(status);
        return;
    }
    printer.print(entries.get(), count, health[0]);
}

// The printer is static and keeps its memory for the life of the process, so repeated calls do not
// print or report the same entries again.
void PrintDebugTraceLog(SecureBootService& /*service*/)
{
    // The flow runs on the main thread only.
    static TraceLogPrinter printer;
    PrintDebugTraceLog(printer);
}

// ---- BKC manifest ----------------------------------------------------------

bool ReadBKCManifest(SecureBootService& service)
{
    return ReadBKCManifest(service.bkcManifestMap);
}

// Stores the version of each manifest entry under its service name, both in the given map and as
// text for BkcVersionText. False means that the call failed or was refused, and then nothing was
// changed.
bool ReadBKCManifest(std::map<std::string, BKCManifestEntry>& manifest)
{
    uint32_t count = 0;
    BKCManifestEntry* raw = nullptr;
    uint8_t status = 0;
    const int result = ErotGetBKCManifest(&count, &raw, &status);
    Owned<BKCManifestEntry> entries(raw);
    if (result != 0)
    {
        accessFailure("ErotGetBKCManifest", result, ". MCTP Error Code: ");
        return false;
    }
    if (status != 0)
    {
        accessFailure("ErotGetBKCManifest", status, ". Error Code: ");
        return false;
    }
    POWER_CONSOLE(INFO) << "Got " << count << " entries:";
    for (uint32_t i = 0; entries && i < count; ++i)
    {
        BKCManifestEntry e;
        std::memcpy(&e, &entries.get()[i], sizeof e);
        char id[16];
        std::snprintf(id, sizeof id, "%x", e.componentId);
        const std::string version = "0x" + hex8(e.version);
        POWER_CONSOLE(INFO) << "0x" << id << "version " << version;
        std::vector<std::string> names;
        // An id anywhere in this range stands for all three retimer names. Three such entries
        // would append to each name three times, and the map would keep the last version.
        if (e.componentId >= component_id::retimer &&
            e.componentId <= component_id::retimer2)
        {
            // These names are spelled out because one entry fills three services, while
            // ServiceNameOf gives a single name for an id.
            names = {"Retimer", "Retimer_1", "Retimer_2"};
        }
        else if (e.componentId != component_id::vr)
        {
            const std::string name = ServiceNameOf(e.componentId);
            // An unlisted id has an empty name; names then stays empty and the entry is only
            // logged.
            if (!name.empty())
            {
                names = {name};
            }
        }
        for (const auto& name : names)
        {
            // Only names already in the map are updated, none are added. The text below is
            // appended in either case.
            auto entry = manifest.find(name);
            if (entry != manifest.end())
            {
                entry->second.version = e.version;
            }
            versionTexts().append(name, version);
        }
    }
    return true;
}

// Gives the text that ReadBKCManifest appended under the same name, so the manifest has to be read
// first.
std::string BkcVersionText(const std::string& serviceName)
{
    return versionTexts().read(serviceName);
}

// ---- SVN revocation report -------------------------------------------------

void ReportSvnRevocation(const BootSectionHandle& handle)
{
    uint32_t count = 0;
    ComponentInfoEntry* raw = nullptr;
    const int status = RunErotGetComponentInfo(handle, &count, &raw);
    Owned<ComponentInfoEntry> entries(raw);
    if (status != 0)
    {
        POWER_CONSOLE(INFO) << "Get_Component_Info fail.";
        // For a failed call the wrapper has already gone to HandleBootFailure through a halting
        // handle. This covers the refused command, whose status the wrapper only reports and
        // returns.
        if (handle.halts)
        {
            HandleBootFailure(handle);
        }
        return;
    }
    for (uint32_t i = 0; entries && i < count; ++i)
    {
        ComponentInfoEntry e;
        std::memcpy(&e, &entries.get()[i], sizeof e);
        const std::string name = ReportNameOf(e.componentId);
        // Covers both an id missing from the table and a row whose report name is empty.
        if (name.empty())
        {
            continue;
        }
        // Only an active image gives its number; for an inactive one the event arguments end in
        // ",SVN," with nothing after it.
        const std::string version = e.active != 0 ? "0x" + hex8(e.svn) : "";
        const std::string args = name + ",SVN," + version;
        // Status 2 reports success and 1 failure; other values pass without an event.
        if (e.svnRevocationStatus == 2)
        {
            POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.RevocationSuccessOEM",
                             args)
                << name << " SVN Revocation success";
        }
        else if (e.svnRevocationStatus == 1)
        {
            POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.RevocationFailedOEM",
                             args)
                << name << " SVN Revocation failed";
        }
    }
}

void ReportSvnRevocation(SecureBootService& service)
{
    ReportSvnRevocation(service.bootSection);
}
