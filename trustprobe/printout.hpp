#pragma once

// trustprobe's listings of what the eROT returned.

#include "erotlib.hpp"

#include <cstddef>
#include <cstdint>

namespace trustprobe
{

// "    Hash: " and the bytes in rows of 16 after ten blanks.
void printHash(const uint8_t* hash);
// Base64 with a line end after every 57 input bytes.
void printBase64(const uint8_t* bytes, size_t length);

enum class ComponentStyle
{
    full,    // the command-line listing
    compact, // the TCP server's: no active line, no revocation lines
};
void printComponents(const ComponentInfoEntry* entries, uint32_t count,
                     unsigned format, ComponentStyle style);

void printTraceLog(const TraceLogEntry* entries, uint32_t count,
                   uint8_t overflow, bool severity);

void printBpr(const BPREntry* entries, uint32_t count);
// The three value lines of the active-flash configuration.
void printActiveConfig(int inUse, int configured, uint8_t updateOnReboot);

// Each byte as "0x%02x " and a line end.
void printPersist(const uint8_t* bytes, size_t length);

// The listing of the certs test.
void printChain(const CertificateChain& chain);

const char* resetReasonName(uint32_t reason);

} // namespace trustprobe
