/*
 * Collects one log line in a string stream and delivers it when the object is destroyed. The
 * public constructors all end in the protected one, which stores the routing data and, if asked,
 * puts the prefix into the stream ahead of the caller's text. The destructor then sends the line
 * either to standard output or to the log library, never to both. Only the time source is shared
 * between loggers, which is why it is atomic.
 */
#include "logging.hpp"

#include "zalvolib.hpp"

#include <systemd/sd-journal.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <iostream>

namespace
{

std::atomic<Logger::TimeSource> timeSource{nullptr};

std::time_t currentTime()
{
    // Loaded once, so the null check and the call see the same pointer even if another thread
    // resets it in between. Relaxed order is enough because no other data is published with it.
    Logger::TimeSource source = timeSource.load(std::memory_order_relaxed);
    return source != nullptr ? source() : std::time(nullptr);
}

// Wall clock in whole seconds as UTC; empty when it cannot be formatted.
std::string utcTimestamp()
{
    std::time_t now = currentTime();
    std::tm parts{};
    std::array<char, 32> text{};
    // gmtime_r fills the caller's own struct, so threads formatting at the same time do not
    // disturb each other.
    if (gmtime_r(&now, &parts) == nullptr)
    {
        return {};
    }
    size_t length =
        std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text.data(), length);
}

const char* levelName(uint32_t level)
{
    static constexpr std::array<const char*, 8> names{
        "EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
        "WARNING",   "NOTICE", "INFO",     "DEBUG"};
    // Level 3 gives "ERROR"; 8 and above give an empty name instead of reading past the table.
    return level < names.size() ? names[level] : "";
}

} // namespace

Logger::Logger(uint32_t level, const std::string& file, unsigned line,
               bool console, bool persistent, bool prefix,
               const std::string& messageId, const std::string& args,
               const std::string& originOfCondition,
               const std::string& filePath) :
    Logger(Variant::standard, level, file, line, console, persistent, prefix,
           messageId, args, originOfCondition, filePath)
{}

Logger::Logger(phosphor::logging::level level, const std::string& file,
               unsigned line, bool console, bool persistent, bool prefix,
               const std::string& messageId, const std::string& args,
               const std::string& originOfCondition,
               const std::string& filePath) :
    Logger(Variant::standard, static_cast<uint32_t>(level), file, line, console,
           persistent, prefix, messageId, args, originOfCondition, filePath)
{}

// Console output wins over persistence: with both flags set, persistent is stored as false. The
// variant comes in as an argument because the prefix is written here, before a derived class's own
// part exists.
Logger::Logger(Variant variant, uint32_t level, const std::string& file,
               unsigned line, bool console, bool persistent, bool prefix,
               const std::string& messageId, const std::string& args,
               const std::string& originOfCondition,
               const std::string& filePath) :
    level(level),
    messageId(messageId), args(args), originOfCondition(originOfCondition),
    filePath(filePath), console(console),
    persistent(console ? false : persistent), variant(variant)
{
    if (prefix)
    {
        writePrefix(file, line);
    }
}

void Logger::setTimeSource(TimeSource source)
{
    timeSource.store(source, std::memory_order_relaxed);
}

void Logger::writePrefix(const std::string& file, unsigned line)
{
    *this << "(" << utcTimestamp() << ") [" << levelName(level);
    *this << (variant == Variant::railflash ? " railflash " : " ");
    // A path streams quoted, with '"' and '\' escaped.
    *this << std::filesystem::path(file).filename();
    *this << ":" << std::dec << line << "] ";
}

void Logger::commitConsole()
{
    const std::string text = str();
    // One write per line, so that lines of two threads never run together.
    std::cout << text + '\n' << std::flush;
    if (variant == Variant::railflash)
    {
        // The journal knows priorities 0 to 7 only, so a level such as 9 is sent as LOG_INFO.
        int priority = level < 8 ? static_cast<int>(level) : LOG_INFO;
        // The journal's location fields name this function, not the caller; the caller's file and
        // line appear only in a prefixed text. The text is an argument to "%s", so a percent sign
        // in it is not taken as a format.
        sd_journal_print_with_location(priority, "CODE_FILE=" __FILE__,
                                       "CODE_LINE=" _SD_STRINGIFY(__LINE__),
                                       "~Logger", "VR: %s", text.c_str());
    }
}

// The stream base is destroyed after this body, so str() still works. A RailflashLogger's own part
// is already gone by now, hence the stored variant instead of a virtual call.
Logger::~Logger()
{
    if (console)
    {
        commitConsole();
        return;
    }
    const std::string text = str();
    const auto libraryLevel = static_cast<phosphor::logging::level>(level);
    // No return follows: a persistent line is added to the non-volatile log first and then to the
    // ordinary one as well.
    if (persistent)
    {
        ZALVOLIB_AddNVLogByLogging(text, libraryLevel, messageId, args,
                                   originOfCondition, filePath);
    }
    ZALVOLIB_AddLogByLogging(text, libraryLevel, messageId, args,
                             originOfCondition, filePath);
}

// Adds no state or behaviour of its own; the variant passed on is the whole difference from
// Logger.
RailflashLogger::RailflashLogger(uint32_t level, const std::string& file,
                                 unsigned line, bool console, bool persistent,
                                 bool prefix, const std::string& messageId,
                                 const std::string& args,
                                 const std::string& originOfCondition,
                                 const std::string& filePath) :
    Logger(Variant::railflash, level, file, line, console, persistent, prefix,
           messageId, args, originOfCondition, filePath)
{}

RailflashLogger::RailflashLogger(phosphor::logging::level level,
                                 const std::string& file, unsigned line,
                                 bool console, bool persistent, bool prefix,
                                 const std::string& messageId,
                                 const std::string& args,
                                 const std::string& originOfCondition,
                                 const std::string& filePath) :
    RailflashLogger(static_cast<uint32_t>(level), file, line, console,
                    persistent, prefix, messageId, args, originOfCondition,
                    filePath)
{}
