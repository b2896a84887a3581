/*
 * Turns the argument list into an Options record in one pass. A lambda pairs each option that
 * takes a value with its number parser and steps over the consumed argument. Neither parser checks
 * ranges, and trailing text after a number is ignored.
 */
#include "options.hpp"

#include <cstdio>
#include <cstring>

namespace pelko
{

namespace
{

// "unsigned decimal, kept as signed": -1 reads as 4294967295, which is -1.
void unsignedValue(const char* text, int& setting)
{
    unsigned value = 0;
    if (std::sscanf(text, "%u", &value) == 1)
    {
        setting = static_cast<int>(value);
    }
}

// The base follows the prefix: "16", "0x10" and "020" all give 16.
void signedAnyBase(const char* text, int& setting)
{
    int value = 0;
    if (std::sscanf(text, "%i", &value) == 1)
    {
        setting = value;
    }
}

} // namespace

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // The next argument is consumed even when it does not parse. In "-v -p 7000", -v takes
        // "-p", 7000 is then unknown, and both settings keep their defaults.
        const auto take = [&](auto parse, int& setting) {
            if (value != nullptr)
            {
                parse(value, setting);
                ++i;
            }
        };
        if (std::strcmp(arg, "-v") == 0)
            take(unsignedValue, o.verbosity);
        else if (std::strcmp(arg, "-p") == 0)
            take(unsignedValue, o.port);
        else if (std::strcmp(arg, "--pre") == 0)
            take(unsignedValue, o.preShift);
        else if (std::strcmp(arg, "--post") == 0)
            take(unsignedValue, o.postShift);
        else if (std::strcmp(arg, "--timeout") == 0)
            take(signedAnyBase, o.timeout);
        else if (std::strcmp(arg, "--jtag_sw_mode") == 0)
            o.jtagSoftwareMode = true;
        else if (std::strcmp(arg, "-h") == 0)
        {
            o.help = true;
            // Later arguments are not looked at; main prints the usage and ends.
            return o;
        }
    }
    return o;
}

void printUsage(const char* program)
{
    std::printf("%s [ -v { 0 - 5 } ] [ -p TCP_PORT_NUMBER ] [ --pre "
                "TCK_PRE_SHIFT_CYCLES ] [ --post TCK_POST_SHIFT_CYCLES ] [ "
                "--timeout PELKO_TIMEOUT_TIME ] [ --jtag_sw_mode ]  \n",
                program);
}

} // namespace pelko
