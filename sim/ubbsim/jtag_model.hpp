#pragma once

// The SoC's JTAG controller behind /dev/jtag0 and the KCS device behind
// /dev/kcs0, as pelkod drives them.  The JTAG model keeps a TAP state,
// the TCK frequency and mode, a count of TCK pulses and a chain: after a
// TAP reset the first DR read gives the board's 64-bit IDCODE, otherwise
// TDO is TDI delayed by the bypass bits, unless a scripted TDO pattern is
// queued.  Every request is logged.  The KCS model hands out a snapshot
// of the POST-code record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ubbsim
{

inline constexpr const char* kcsFileName = "kcs0";

// The client's memory, as the FUSE request names it.
struct PeerMemory
{
    int (*read)(void* dst, const void* src, size_t n);
    int (*write)(void* dst, const void* src, size_t n);
};

// One JTAG request: data holds the request's copied-in (and copied-out)
// payload; arg is the client's own argument.  0 or -errno.
int jtagIoctl(unsigned cmd, void* arg, void* data, const PeerMemory& peer);

bool kcsPresent();
int kcsIoctl(unsigned cmd, void* arg, const PeerMemory& peer);

// "jtag state|log|clear|idcode LOW HIGH|bypass N|tdo HEX...|tdo clear|
//  fault KIND|fault clear" (the missing|present pair stays in
// debug_access.cpp)
std::string jtagModelRequest(const std::vector<std::string>& args);
// "kcs snapshot END:T1:T2 ... codes HEX... | raw HEX | missing | present"
std::string kcsRequest(const std::vector<std::string>& args);

// The JTAG and KCS faults in effect, as the requests that set them.
void debugFaultsInEffect(std::vector<std::string>& out);

// board.json "jtag": {"idcode_low": .., "idcode_high": ..}
void setJtagIdcode(uint32_t low, uint32_t high);

} // namespace ubbsim
