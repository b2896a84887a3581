#include "renesas_common.hpp"

#include "log.hpp"

extern "C"
{
#include <i2c/smbus.h>
}

#include <fstream>

namespace rf::renesas
{

namespace
{

// Configuration files are a few kilobytes; anything far larger is not one.
constexpr std::streamoff maxFileSize = 16 << 20;

} // namespace

bool writeWord(int fd, uint8_t command, uint16_t value)
{
    return i2c_smbus_write_word_data(fd, command, value) == 0;
}

bool blockRead(int fd, uint8_t command, uint8_t* data, uint8_t length)
{
    return i2c_smbus_read_i2c_block_data(fd, command, length, data) == length;
}

bool blockWrite(int fd, uint8_t command, const uint8_t* data, uint8_t length)
{
    return i2c_smbus_write_i2c_block_data(fd, command, length, data) == 0;
}

std::optional<std::string> readTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0)
    {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (static_cast<std::streamoff>(text.size()) > maxFileSize)
        {
            return std::nullopt;
        }
    }
    if (in.bad())
    {
        return std::nullopt;
    }
    return text;
}

int writeConfiguration(int fd, const std::string& path, const char* wordFailure,
                       const char* blockFailure)
{
    auto text = readTextFile(path);
    if (!text)
    {
        line(lvlErr) << "Open() Config file failed";
        return 0;
    }
    auto records = parseRenesasRecords(*text);
    if (records.error)
    {
        logMalformed(path, *records.error);
        return 0;
    }
    for (const auto& write : records.writes)
    {
        auto length = static_cast<uint8_t>(write.data.size());
        if (!blockWrite(fd, write.command, write.data.data(), length))
        {
            line(lvlErr) << (length == 2 ? wordFailure : blockFailure);
            return 0;
        }
    }
    return 1;
}

void logMalformed(const std::string& path, const Malformed& error,
                  std::source_location at)
{
    line(lvlErr, at) << "Malformed configuration file " << path << ", line "
                     << error.line << ": " << error.reason;
}

} // namespace rf::renesas
