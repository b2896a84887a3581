/*
 * Turns text that comes from outside the daemon into plain values and reports bad input through
 * the result. The two number parsers scan by hand from left to right: one takes the leading number
 * and clamps it, the other accepts the whole line or nothing. Secure-boot text is mapped to small
 * codes, and link settings are gathered first and validated afterwards. No state is shared, so
 * calls may come in any order.
 */
#include "parsing.hpp"

#include "settings_file.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <sstream>

namespace wellnessd
{

uint32_t parseEventLogIndex(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() &&
           std::isspace(static_cast<unsigned char>(text[at])) != 0)
    {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
    {
        negative = text[at] == '-';
        ++at;
    }
    int64_t value = 0;
    bool digits = false;
    for (; at < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[at])) != 0;
         ++at)
    {
        digits = true;
        // Accumulation stops once the value passes 2147483648, so a long run of digits cannot
        // overflow int64_t. "99999999999" stops at 9999999999 and is then clamped to 2147483647.
        if (value <= static_cast<int64_t>(INT_MAX) + 1)
        {
            value = value * 10 + (text[at] - '0');
        }
    }
    if (!digits)
    {
        return 0;
    }
    value = negative ? -value : value;
    if (value > INT_MAX)
    {
        value = INT_MAX;
    }
    if (value < INT_MIN)
    {
        value = INT_MIN;
    }
    // A negative index wraps when taken as unsigned: "-1" returns 4294967295.
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

std::optional<unsigned long> parseHexLine(const std::string& line)
{
    size_t at = 0;
    if (line.size() >= 2 && line[0] == '0' &&
        (line[1] == 'x' || line[1] == 'X'))
    {
        at = 2;
    }
    // Rejects an empty line and a bare "0x". At most eight digits are accepted, so the value fits
    // 32 bits; "0x1F" gives 1 * 16 + 15 = 31.
    if (at == line.size() || line.size() - at > 8)
    {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (; at < line.size(); ++at)
    {
        const char c = line[at];
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0)
        {
            return std::nullopt;
        }
        value =
            value * 16 +
            static_cast<unsigned long>(
                std::isdigit(static_cast<unsigned char>(c)) != 0
                    ? c - '0'
                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return value;
}

int secureBootStatusFromText(const std::string& text)
{
    static const struct
    {
        const char* text;
        int result;
    } table[] = {
        {"Success", 1},
        {"SingleDeviceAutorecovery", 1},
        {"MultipleDeviceAutorecovery", 1},
        {"InProgress", 0},
        {"Halt", 2},
        {"Fail", 3},
    };
    // Matching is by case-sensitive substring and the first row found wins, so text holding both
    // "Success" and "Fail" yields 1.
    for (const auto& row : table)
    {
        if (text.find(row.text) != std::string::npos)
        {
            return row.result;
        }
    }
    return -1;
}

uint32_t secureBootHealthFor(const std::string& status)
{
    // Unlike the table lookup above, this needs the exact status text.
    if (status == "SingleDeviceAutorecovery" ||
        status == "MultipleDeviceAutorecovery")
    {
        return 3;
    }
    return status == "ManualRecovery" ? 4 : 0;
}

namespace
{

bool isIpv4(const std::string& text)
{
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

} // namespace

LinkSettings parseLinkSettings(const std::string& text)
{
    LinkSettings settings;
    std::string peer;
    std::string local;
    // A key that is delivered twice keeps its last value.
    common::forEachSetting(text, [&peer, &local](const std::string& key,
                                                 const std::string& value) {
        if (key == "vnic_peer_address")
        {
            peer = value;
        }
        else if (key == "vnic_local_address")
        {
            local = value;
        }
    });
    auto take = [&settings](const std::string& value, const char* key,
                            std::string& into) {
        if (isIpv4(value))
        {
            into = value;
        }
        else if (settings.problem.empty())
        {
            settings.problem =
                std::string(key) +
                (value.empty() ? " is missing" : " is not an IPv4 address");
        }
    };
    take(peer, "vnic_peer_address", settings.peerAddress);
    take(local, "vnic_local_address", settings.localAddress);
    return settings;
}

} // namespace wellnessd
