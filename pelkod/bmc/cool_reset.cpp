// The cool-reset script: one operation a line, each field followed by a
// tab: the operation in hex, a decimal count and, for shifts, the bytes.

#include "bmc/jtag_hw.hpp"
#include "debug_log.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace bmc
{

using pelko::debugLog;

namespace
{

// The fields of one line, read in place; a line ends where a field is
// missing.
class Fields
{
  public:
    explicit Fields(const std::string& line) : at_(line.c_str()) {}

    bool next(int base, long& value)
    {
        char* end = nullptr;
        value = std::strtol(at_, &end, base);
        if (end == at_)
        {
            return false;
        }
        at_ = end;
        if (*at_ == '\t')
        {
            ++at_;
        }
        return true;
    }

  private:
    const char* at_;
};

bool readLine(std::FILE* script, std::string& line)
{
    line.clear();
    int c = std::getc(script);
    if (c == EOF)
    {
        return false;
    }
    for (; c != EOF && c != '\n'; c = std::getc(script))
    {
        line.push_back(static_cast<char>(c));
    }
    return true;
}

} // namespace

void playCoolReset(std::FILE* script, CoolResetTarget& target)
{
    uint8_t in[coolResetBufferSize] = {};
    uint8_t out[coolResetBufferSize] = {};
    constexpr long maxBits = coolResetBufferSize * 8;
    std::string line;
    while (readLine(script, line))
    {
        Fields fields(line);
        long operation = 0;
        long count = 0;
        if (!fields.next(16, operation) || !fields.next(10, count))
        {
            continue; // an empty or unreadable line
        }
        switch (operation & 0xFF)
        {
            case 2:
                target.tapReset();
                break;
            case 3:
                target.sleepMs(static_cast<int>(count));
                break;
            case 0:
            case 1:
            {
                if (count > maxBits)
                {
                    // The buffers hold 512 bits: such a line cannot be played.
                    debugLog(1, "Unrecognized Operation: %ld bits\n", count);
                    break;
                }
                bool complete = count >= 1;
                for (long k = 0; complete && k < (count + 7) / 8; ++k)
                {
                    long byte = 0;
                    complete = fields.next(16, byte);
                    in[k] = static_cast<uint8_t>(byte);
                }
                if (complete)
                {
                    target.shift(static_cast<int>(operation & 0xFF), in, out,
                                 static_cast<uint32_t>(count));
                }
                std::memset(in, 0, sizeof in);
                std::memset(out, 0, sizeof out);
                break;
            }
            default:
                debugLog(1, "Unrecognized Operation\n");
                break;
        }
    }
}

} // namespace bmc
