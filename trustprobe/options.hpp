#pragma once

// trustprobe's command line.

#include <cstdint>
#include <string>

namespace trustprobe
{

struct test_options
{
    std::string ahdr_file;    // -a
    std::string payload_file; // -l
    std::string cert_file;    // -f
    std::string token_file;   // -T
    uint8_t update_flow = 0;  // -u
    uint8_t skip_arb = 0;     // -u
    uint8_t boot_side = 255;  // -b, 255: not given
    uint8_t feature = 99;     // -S, 99: not given
    uint32_t extra = 0;       // -x
    uint8_t extra_given = 0;
    uint8_t verbose = 0; // -v
};

struct CommandLine
{
    test_options options;
    std::string test; // -t, empty when not given
    bool server = false;
    uint16_t port = 8080;
    std::string address = "127.0.0.1"; // -A: where the server listens
};

inline constexpr int exitUsage = -22;
inline constexpr int exitBadArgument = 1;

// Parses argv; on an error prints what it must and returns the exit status
// through *exitCode (false).
bool parseCommandLine(int argc, char** argv, CommandLine& out, int* exitCode);

void printUsage();

} // namespace trustprobe
