/*
 * Answers control requests, already split into words, about the JTAG node and the SoC memory file.
 * The JTAG presence flag lives here: jtagRequest changes it and hands every other request to the
 * JTAG model. memRequest checks its words first, then moves bytes between hex text and the memory
 * file, replying with "ok" or "error".
 */
#include "debug_access.hpp"

#include "jtag_model.hpp"
#include "parse.hpp"
#include "platform.hpp"

#include <atomic>
#include <cstdio>

namespace ubbsim
{

namespace
{

// Atomic because doOpen tests it through jtagPresent() without holding the board lock.
std::atomic<bool> jtagThere{true};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool jtagPresent()
{
    return jtagThere;
}

void setJtagPresent(bool present)
{
    jtagThere = present;
}

std::string jtagRequest(const std::vector<std::string>& args)
{
    if (args.size() == 2 && (args[1] == "missing" || args[1] == "present"))
    {
        setJtagPresent(args[1] == "present");
        return "ok";
    }
    return jtagModelRequest(args);
}

std::string memRequest(const std::vector<std::string>& args)
{
    // The size test keeps a short request from reaching args[2]; it ends in the usage text
    // instead.
    const auto address = args.size() > 2 ? parseNumber(args[2]) : std::nullopt;
    if (!address || args.size() != 4)
    {
        return "error mem get ADDR LEN | mem set ADDR HEX";
    }
    if (args[1] == "get")
    {
        const auto length = parseNumber(args[3]);
        if (!length || *length > 65536)
        {
            return "error bad length " + args[3];
        }
        std::vector<uint8_t> bytes(*length);
        if (!readSocMemory(*address, bytes))
        {
            return "error cannot read the SoC memory file there";
        }
        std::string hex;
        for (uint8_t b : bytes)
        {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        return hex.empty() ? "ok" : "ok " + hex;
    }
    if (args[1] == "set")
    {
        const std::string& hex = args[3];
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size() + 1 && i < hex.size(); i += 2)
        {
            const int hi = hexValue(hex[i]);
            // An odd digit count leaves the last byte without a low half, which counts as bad hex:
            // "a5f" fails, while "a5" gives 10 << 4 | 5 = 0xa5.
            const int lo = i + 1 < hex.size() ? hexValue(hex[i + 1]) : -1;
            if (hi < 0 || lo < 0)
            {
                return "error bad hex " + hex;
            }
            bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        // Nothing is written until the whole string has parsed, so bad hex leaves the memory as it
        // was.
        if (!writeSocMemory(*address, bytes))
        {
            return "error cannot write the SoC memory file there";
        }
        return "ok";
    }
    return "error mem get ADDR LEN | mem set ADDR HEX";
}

} // namespace ubbsim
