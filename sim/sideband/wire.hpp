#pragma once

// The sideband stand-in's wire format, shared by the client library and
// ubbsim.  One request line per connection, one reply line:
//   request: CALL OAM [ARG ...] [@CALLER]
//                                  ARG: unsigned decimal numbers; CALLER
//                                  names the calling thread for the board's
//                                  call log ([A-Za-z0-9_.-], at most 32)
//   reply:   RC [OUT ...]          OUT: a decimal number, a float, or hex
//                                  bytes, as the call defines
// Header-only: the client library stays free of ubbsim's code.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sideband
{

inline constexpr const char* socketPath = "/run/ubbsim/sideband.sock";
inline constexpr size_t maxLine = 512;
inline constexpr size_t maxArgs = 8;

struct Request
{
    std::string call;
    unsigned oam = 0;
    std::vector<uint64_t> args;
    std::string caller;
};

inline constexpr size_t maxCaller = 32;

inline bool callerChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

inline std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size())
    {
        const size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos)
        {
            break;
        }
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
        {
            end = line.size();
        }
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

// A decimal number of at most 20 digits that fits 64 bits.
inline std::optional<uint64_t> parseUnsigned(const std::string& text)
{
    if (text.empty() || text.size() > 20)
    {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
        {
            return std::nullopt;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
        {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// nullopt for anything that is not a well-formed request; the call name is
// checked by the receiver.
inline std::optional<Request> parseRequest(const std::string& line)
{
    if (line.size() > maxLine)
    {
        return std::nullopt;
    }
    auto words = splitWords(line);
    std::string caller;
    if (words.size() > 2 && words.back().front() == '@')
    {
        caller = words.back().substr(1);
        words.pop_back();
        if (caller.empty() || caller.size() > maxCaller)
        {
            return std::nullopt;
        }
        for (char c : caller)
        {
            if (!callerChar(c))
            {
                return std::nullopt;
            }
        }
    }
    if (words.size() < 2 || words.size() > 2 + maxArgs || words[0].size() > 64)
    {
        return std::nullopt;
    }
    for (char c : words[0])
    {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
        {
            return std::nullopt;
        }
    }
    Request request;
    request.call = words[0];
    request.caller = caller;
    const auto oam = parseUnsigned(words[1]);
    if (!oam || *oam > 255)
    {
        return std::nullopt;
    }
    request.oam = static_cast<unsigned>(*oam);
    for (size_t i = 2; i < words.size(); ++i)
    {
        const auto arg = parseUnsigned(words[i]);
        if (!arg)
        {
            return std::nullopt;
        }
        request.args.push_back(*arg);
    }
    return request;
}

inline std::string formatRequest(const Request& request)
{
    std::string line = request.call + " " + std::to_string(request.oam);
    for (uint64_t arg : request.args)
    {
        line += " ";
        line += std::to_string(arg);
    }
    if (!request.caller.empty())
    {
        line += " @" + request.caller;
    }
    return line + "\n";
}

inline std::string hexBytes(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i)
    {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

// Fills out with exactly length bytes; false when the text is not that.
inline bool parseHex(const std::string& text, uint8_t* out, size_t length)
{
    if (text.size() != 2 * length)
    {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < length; ++i)
    {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
        {
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

} // namespace sideband
