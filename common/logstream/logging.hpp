#pragma once

// The log stream shared by the daemons: one Logger per line, committed when
// the object is destroyed, either to standard output (console lines) or to
// libzalvolib as a volatile and, for persistent lines, a non-volatile Redfish
// message entry.
//
//   Logger(level::ERR, __FILE__, __LINE__, true, false, true, "", "", "", "")
//       << "Fail to OpenChannel";
//
// Included by every daemon: keep it free of heavy headers.

#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>

namespace phosphor::logging
{
enum class level : unsigned;
} // namespace phosphor::logging

class Logger : public std::ostringstream
{
  public:
    // Source of the wall-clock time of the prefix; tests fix it.
    using TimeSource = std::time_t (*)();

    Logger(uint32_t level, const std::string& file, unsigned line, bool console,
           bool persistent, bool prefix, const std::string& messageId,
           const std::string& args, const std::string& originOfCondition,
           const std::string& filePath);
    Logger(phosphor::logging::level level, const std::string& file,
           unsigned line, bool console, bool persistent, bool prefix,
           const std::string& messageId, const std::string& args,
           const std::string& originOfCondition, const std::string& filePath);
    ~Logger() override;

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    Logger(Logger&&) = delete;
    Logger& operator=(Logger&&) = delete;

    // Replaces the time source of every later prefix; nullptr restores the
    // system clock.
    static void setTimeSource(TimeSource source);

  protected:
    // railflash names itself in the prefix and mirrors console lines into
    // the journal; RailflashLogger selects that.
    enum class Variant
    {
        standard,
        railflash,
    };

    Logger(Variant variant, uint32_t level, const std::string& file,
           unsigned line, bool console, bool persistent, bool prefix,
           const std::string& messageId, const std::string& args,
           const std::string& originOfCondition, const std::string& filePath);

  private:
    void writePrefix(const std::string& file, unsigned line);
    void commitConsole();

    uint32_t level;
    std::string messageId;
    std::string args;
    std::string originOfCondition;
    std::string filePath;
    bool console;
    bool persistent;
    Variant variant;
};

// railflash's log stream: the same lines with " railflash " between the
// level name and the file name, and console lines also sent to the journal
// as "VR: " followed by the line.
class RailflashLogger : public Logger
{
  public:
    RailflashLogger(uint32_t level, const std::string& file, unsigned line,
                    bool console, bool persistent, bool prefix,
                    const std::string& messageId, const std::string& args,
                    const std::string& originOfCondition,
                    const std::string& filePath);
    RailflashLogger(phosphor::logging::level level, const std::string& file,
                    unsigned line, bool console, bool persistent, bool prefix,
                    const std::string& messageId, const std::string& args,
                    const std::string& originOfCondition,
                    const std::string& filePath);
};
