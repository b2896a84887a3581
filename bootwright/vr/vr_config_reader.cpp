// vr_config.json as text and its usable records, apart from the board so
// that the fuzz target can drive it alone.

#include "json_depth.hpp"
#include "logging.hpp"
#include "vr/vr_inventory.hpp"
#include "zalvolib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

using phosphor::logging::level;

// Turns a VR configuration file into usable records in two independent steps: ReadVRConfigText
// loads the whole file as a string, and ParseVRConfig reads such a string as JSON. The second
// opens nothing; its file argument only names the source in log lines. Array elements pass through
// isCandidate and then entryOf, and a record that fails in either is dropped without losing the
// others. A file that cannot be read gives an empty optional, while JSON of the wrong shape gives
// an empty vector.
#define CONSOLE_LINE(lvl)                                                      \
    Logger(level::lvl, __FILE__, __LINE__, true, false, true, "", "", "", "")

namespace
{

// A record of "VRConfigs" the reader cannot use.
struct BadRecord : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The returned reference points into record and is valid only as long as record is. A missing key
// makes at() throw a JSON exception, and ParseVRConfig catches only BadRecord, so isCandidate must
// have accepted the record first.
const std::string& textOf(const nlohmann::json& record, const char* key)
{
    const auto& value = record.at(key);
    if (!value.is_string())
    {
        throw BadRecord(std::string("\"") + key + "\" is not a string");
    }
    return value.get_ref<const std::string&>();
}

VRConfigEntry entryOf(const nlohmann::json& record)
{
    VRConfigEntry entry;
    const std::string& address = textOf(record, "SlaveAddress");
    // stoul reads "0x" alone as 0, the general-call address: a prefix
    // needs a digit after it.
    const bool prefixed = address.size() >= 2 && address[0] == '0' &&
                          (address[1] == 'x' || address[1] == 'X');
    // isxdigit is undefined for negative values, hence the cast to unsigned char.
    const bool digitAfterPrefix =
        address.size() > 2 &&
        std::isxdigit(static_cast<unsigned char>(address[2])) != 0;
    try
    {
        if (prefixed && !digitAfterPrefix)
        {
            throw std::invalid_argument(address);
        }
        // Base 16 makes the prefix optional: "0x60" and "60" both give 96. For text such as "zz"
        // or a number too large, stoul throws exceptions derived from logic_error, as is the one
        // thrown above, so one catch turns them all into BadRecord.
        entry.slaveAddress =
            static_cast<uint8_t>(std::stoul(address, nullptr, 16) & 0xFFU);
    }
    catch (const std::logic_error&)
    {
        throw BadRecord("\"SlaveAddress\" " + address +
                        " is not a hexadecimal address");
    }
    entry.model = textOf(record, "Model");
    entry.name = textOf(record, "Name");
    return entry;
}

bool isCandidate(const nlohmann::json& record)
{
    return record.is_object() && record.contains("SlaveAddress") &&
           record.contains("Model") && record.contains("Name");
}

} // namespace

std::optional<std::string> ReadVRConfigText(const std::string& file)
{
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the fstat check
    // then rejects it.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        CONSOLE_LINE(ERR) << "Cannot open " << file << ": "
                          << std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    struct stat st
    {};
    // Failures after open are noted here instead of returned at once, so that the single close(fd)
    // below is reached in each case.
    const char* problem = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        problem = "not a regular file";
    }
    char block[4096];
    while (problem == nullptr)
    {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            problem = std::strerror(errno);
        }
        else if (n == 0)
        {
            break;
        }
        else
        {
            text.append(block, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (problem != nullptr)
    {
        CONSOLE_LINE(ERR) << "Invalid " << file << ": " << problem;
        return std::nullopt;
    }
    // An empty file gives an empty string, which is distinct from nullopt. Text gathered before a
    // read error is dropped.
    return text;
}

std::vector<VRConfigEntry> ParseVRConfig(std::string_view text,
                                         const std::string& file)
{
    const auto config = common::json::parseBounded(text);
    if (config.is_discarded())
    {
        CONSOLE_LINE(ERR) << "Invalid " << file << ": not JSON";
        return {};
    }
    if (!config.is_object())
    {
        CONSOLE_LINE(ERR) << "Invalid " << file << ": not a JSON object";
        return {};
    }
    const auto records = config.find("VRConfigs");
    if (records == config.end())
    {
        // Unlike the other early returns this one logs nothing: a config without the key simply
        // has no records.
        return {};
    }
    if (!records->is_array())
    {
        CONSOLE_LINE(ERR) << "Invalid " << file
                          << ": \"VRConfigs\" is not an array";
        return {};
    }
    std::vector<VRConfigEntry> entries;
    for (const auto& record : *records)
    {
        if (!isCandidate(record))
        {
            continue;
        }
        try
        {
            entries.push_back(entryOf(record));
        }
        catch (const BadRecord& e)
        {
            CONSOLE_LINE(ERR)
                << "Skipped a record of " << file << ": " << e.what();
        }
    }
    return entries;
}
