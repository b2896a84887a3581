/*
 * Turns argv into a CommandLine and prints the usage text. The parser stores options as they come
 * and stops at the first bad one, leaving what it has stored so far in place. Numbers take one of
 * two routes: strict decimal with an upper bound, or the low byte of a lenient conversion.
 */
#include "options.hpp"

#include "probe_tests.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace trustprobe
{
namespace
{

// A whole unsigned decimal number.
bool parseDecimal(const char* text, unsigned long max, unsigned long& value)
{
    // strtoul itself would skip blanks and accept a sign, turning -1 into a huge value, so the
    // first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9')
    {
        return false;
    }
    char* end = nullptr;
    // strtoul reports overflow through errno but does not reset it on success, so an older error
    // must be cleared first.
    errno = 0;
    value = std::strtoul(text, &end, 10);
    // The whole text must be used up: 80a stops at the a and is refused, as is 65536 against a
    // limit of 65535. By then value has been overwritten, so it counts only when the result is
    // true.
    return errno == 0 && *end == '\0' && value <= max;
}

// -b and -S: decimal, only the low 8 bits count.
uint8_t lowByte(const char* text)
{
    // 257 gives 1, -1 gives 255, and text without a leading number gives 0.
    return static_cast<uint8_t>(std::atoi(text) & 0xFF);
}

} // namespace

void printUsage()
{
    std::printf("./trustprobe -t [TEST_NAME] [-a AHDR] [-l PAYLOAD] [-T FILE] "
                "-f [FILE] [-u] [-s] [-p PORT NUMBER] [-b BOOT_SIDE]\n");
    std::printf("  Each [TEST_NAME] can be: \n");
    // The names come from the test table, so a test added there shows up here by itself.
    for (const auto& t : testTable())
    {
        std::printf("\t %s\n", t.name);
    }
    std::printf("\n");
    std::printf(
        "\t -a AHDR    is required for imageverify, negativeverify, and "
        "payloadverify\n"
        "\t -l PAYLOAD required for payloadverify\n"
        "\t -f FILE    optional for certsvalid, if cert information is to be "
        "loaded from\n\t\t    a binary file and not pulled from a device\n"
        "\t -T FILE    for token, a token file\n"
        "\t -u         For Image Verify, Pass FLAG_UPDATE_FLOW\n"
        "\t -u         For Signal Boot Success, don't apply Anti-rollback\n"
        "\t -s         Establish Sock server based communication for "
        "validation suite\n"
        "\t -p         Specify Port Number\n"
        "\t -A         Address the server listens on (default 127.0.0.1)\n"
        "\t -b         Specify Boot Side for activeflash. 0 or 1\n"
        "\t -S         Specify feature for secfeature. 0 to 31\n"
        "\t -x         Extra integer argument\n"
        "\t -v         Verbose mode\n"
        "\t -t all     to run all tests\n");
}

bool parseCommandLine(int argc, char** argv, CommandLine& out, int* exitCode)
{
    test_options& o = out.options;
    unsigned long value = 0;
    int c = 0;
    // getopt keeps its position in this global, so resetting it starts the scan at the first
    // argument.
    optind = 1;
    // The leading colon silences getopt's own messages and returns a missing argument as a colon,
    // which falls to the default case.
    while ((c = getopt(argc, argv, ":t:a:l:b:S:f:T:x:up:svA:")) != -1)
    {
        switch (c)
        {
            case 't':
                out.test = optarg;
                break;
            case 'a':
                o.ahdr_file = optarg;
                break;
            case 'l':
                o.payload_file = optarg;
                break;
            case 'f':
                o.cert_file = optarg;
                break;
            case 'T':
                o.token_file = optarg;
                break;
            case 'u':
                // The test may not be known yet, as -t can follow, so both meanings of the flag
                // are set.
                o.update_flow = o.skip_arb = 1;
                break;
            case 'b':
                o.boot_side = lowByte(optarg);
                if (o.boot_side > 1)
                {
                    std::printf("Bad -b argument, the boot side is 0 or 1\n");
                    *exitCode = exitBadArgument;
                    return false;
                }
                break;
            case 'S':
                o.feature = lowByte(optarg);
                break;
            case 'x':
                if (!parseDecimal(optarg, 0xFFFFFFFFul, value))
                {
                    std::printf("Bad -x argument\n");
                    *exitCode = exitBadArgument;
                    return false;
                }
                o.extra = static_cast<uint32_t>(value);
                // Tells an explicit 0 from the default 0.
                o.extra_given = 1;
                break;
            case 'p':
                if (!parseDecimal(optarg, 0xFFFF, value))
                {
                    printUsage();
                    *exitCode = exitUsage;
                    return false;
                }
                out.port = static_cast<uint16_t>(value);
                break;
            case 'A':
                out.address = optarg;
                break;
            case 's':
                out.server = true;
                break;
            case 'v':
                o.verbose = 1;
                break;
            default: // unknown option or missing argument
                printUsage();
                *exitCode = exitUsage;
                return false;
        }
    }
    return true;
}

} // namespace trustprobe
