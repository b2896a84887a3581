/*
 * Turns the command line into an Options value. ParseOptions walks the arguments with getopt_long
 * and hands bus and address texts to their own parsers, which share ParseUnsigned and store a
 * value only if it is in range. A rejected number is logged but does not stop parsing; the option
 * just keeps what it had. Help or an unknown option ends parsing at once.
 */
#include "options.hpp"

#include "log.hpp"
#include "own_address.hpp"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace busdock
{

std::optional<unsigned long> ParseUnsigned(const char* text)
{
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix decide: 0x57 is 87, 010 is octal 8, and 10 is ten.
    const unsigned long value = std::strtoul(text, &end, 0);
    if (end == text)
    {
        logLine("Invalid string [%s] to conver to unsigned integer", text);
        return std::nullopt;
    }
    // strtoul reports overflow only through errno, which is why it is cleared before the call.
    if (errno == ERANGE)
    {
        logLine("Input [%s] is out of the range of representable values", text);
        return std::nullopt;
    }
    return value;
}

namespace
{

void parseBus(Options& options, const char* text)
{
    auto value = ParseUnsigned(text);
    // The limit is that of a signed 32-bit number because startAndServe() stores the bus as
    // int32_t.
    if (!value || *value > static_cast<unsigned long>(INT32_MAX))
    {
        // When there is no value, ParseUnsigned has already logged the reason.
        if (value)
        {
            logLine("Input [%s] is out of the range of representable values",
                    text);
        }
        logLine("Failed to parse I2C bus from arguments");
        return;
    }
    options.bus = static_cast<uint32_t>(*value);
}

void parseAddress(Options& options, const char* text)
{
    auto value = ParseUnsigned(text);
    if (!value)
    {
        logLine("Failed to parse I2C address from arguments");
        return;
    }
    // I2C addresses here have 7 bits, so 0x7F is the highest accepted.
    if (*value >= 128)
    {
        logLine("Invalid I2C address 0x%02lx from arguments", *value);
        return;
    }
    options.address = static_cast<uint8_t>(*value);
}

} // namespace

Options ParseOptions(int argc, char* const argv[])
{
    static const option longOptions[] = {
        {"bus", required_argument, nullptr, 'b'},
        {"address", required_argument, nullptr, 'a'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    optind = 0; // full reset: ParseOptions may run more than once
    // Silences getopt's own error text; main prints the usage for a bad option instead.
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, "b:a:vh", longOptions, nullptr)) != -1)
    {
        switch (c)
        {
            case 'b':
                parseBus(options, optarg);
                break;
            case 'a':
                parseAddress(options, optarg);
                break;
            case 'v':
                // Counted without a limit here; runEndpoint() caps it at maxVerbosity.
                ++options.verbose;
                break;
            case 'h':
                options.help = true;
                return options;
            // Reached for an unknown option and for -b or -a without its argument.
            default:
                options.badOption = true;
                return options;
        }
    }
    return options;
}

void PrintUsage()
{
    logLine("%s [-b bus] [-a address] [-v] [-h]", "busdock");
    logLine("Options");
    logLine("\t-b\tDevice I2C bus. Default is %d", defaultBus);
    logLine("\t-a\tDevice I2C address. Default is 0x%02x", defaultOwnAddress);
    logLine("\t-v\tIncrease verbose level. Max level is 2");
    logLine("\t-h\tPrint help message");
}

} // namespace busdock
