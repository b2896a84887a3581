/*
 * Once a second the loop refreshes the statistics, builds a temperature row and passes it to the
 * log, followed by the CTF byte and the power state. In normal running the whole history is
 * rewritten to the live file. Otherwise the live file gets a closing line and is copied into the
 * folder under a part name; the older copies then move up and the part takes the live name. The
 * persisted_ flag limits this to one successful save until the next normal second re-arms it. A
 * row must be added before the save step, or the rewrite would lack it.
 */
#include "gpu_temp_log.hpp"

#include "viruzavo64.h"

#include "logging.hpp"
#include "own_file.hpp"
#include "queries.hpp"
#include "read_tables.hpp"
#include "reading_store.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// The SMBus functions have C linkage; without this block C++ name mangling would break the link.
extern "C"
{
#include <i2c/smbus.h>
}

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace sensorwatchd
{
namespace
{

// A macro, so that file and line are those of the place that logs.
#define LOG_LOG(level)                                                         \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

namespace fs = std::filesystem;

// Owns one descriptor and closes it at scope exit; a negative value means none is held. Copying is
// deleted because two owners would close the same number twice.
class Fd
{
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const
    {
        return fd_;
    }

  private:
    int fd_;
};

// The saved copy in the making: beside the saved logs, so that the rename
// that completes it is atomic, under a name the rotation leaves alone.
const std::string partName = ".gpu-temp-log.csv.part";

// Copies what the open descriptor holds into a new file, flushed to disk;
// on failure nothing of it is left.
bool copyInto(int from, const std::string& to)
{
    // The caller has just appended to this descriptor, so its offset is at the end and a read from
    // there would yield nothing.
    if (::lseek(from, 0, SEEK_SET) != 0)
    {
        return false;
    }
    ::unlink(to.c_str()); // a part left by a killed instance
    Fd out(::open(to.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0)
    {
        return false;
    }
    bool copied = true;
    char buffer[16384];
    for (;;)
    {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // Zero is the end of the file and the only good way out of the loop; a negative count is a
        // read error.
        if (n <= 0)
        {
            copied = n == 0;
            break;
        }
        if (!writeAll(out.get(), std::string(buffer, static_cast<size_t>(n))))
        {
            copied = false;
            break;
        }
    }
    // The data must be on disk before the caller renames the part, or a power cut could leave a
    // complete name on incomplete content.
    if (!copied || ::fsync(out.get()) != 0)
    {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

// Flushes the directory entry, so that a rename in it survives a power cut. This is best effort: a
// failure isn't reported.
void syncFolder(const std::string& folder)
{
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
    {
        ::fsync(dir.get());
    }
}

std::string localTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

} // namespace

void updateVorelStatistics()
{
    for (uint8_t oam = 0; oam < oamCount; ++oam)
    {
        for (uint16_t id = 1; id <= 8; ++id)
        {
            uint32_t value = 0;
            const bool read =
                get_statistics(oam, StatisticsRequest{id, 0}, &value) == 0;
            // Ids start at 1 and the store at 0, so id 8 goes to index 7.
            readingStore.statistics[id - 1][oam].store(
                read ? static_cast<int32_t>(value) : -1);
        }
        // Comes after all eight reads, since clearing earlier would lose values not yet fetched.
        clear_statistics(oam);
    }
}

int i2cReadByteData(const char* device, int address, int reg, uint8_t* value)
{
    Fd fd(::open(device, O_RDWR | O_CLOEXEC));
    if (fd.get() < 0 || ::ioctl(fd.get(), I2C_SLAVE, address) < 0)
    {
        return 0;
    }
    // Kept as an int until the sign is tested: a register byte of 0xFF is 255 here, while an error
    // is negative.
    const int byte =
        i2c_smbus_read_byte_data(fd.get(), static_cast<uint8_t>(reg));
    if (byte < 0)
    {
        return 0;
    }
    *value = static_cast<uint8_t>(byte);
    return 1;
}

std::string gpuTempLogHeader()
{
    std::string header = "Timestamp";
    for (unsigned oam = 0; oam < oamCount; ++oam)
    {
        for (size_t i = 0; i < sensorFields.size(); ++i)
        {
            // The first three fields get the GPU_ prefix, the others OAM_. The loops must nest as
            // in logGpuTemperatures, or the names would stand over the wrong columns.
            header += (i < 3 ? ",GPU_" : ",OAM_") + std::to_string(oam) + "_" +
                      sensorFields[i].first;
        }
    }
    return header;
}

std::string gpuTempLogCtfLine(const std::string& time, uint8_t ctf)
{
    std::string line = time + ",The following OAM(s) have triggered CTF "
                              "Register:";
    for (unsigned oam = 0; oam < oamCount; ++oam)
    {
        // A clear bit means triggered: 0xFA has bits 0 and 2 clear, so the line ends in " 0 2".
        if ((ctf & (1U << oam)) == 0)
        {
            line += ' ';
            line += std::to_string(oam);
        }
    }
    return line;
}

GpuTempLog::GpuTempLog(std::string liveFile, std::string folder) :
    liveFile_(std::move(liveFile)), folder_(std::move(folder))
{
    // File names are appended directly to the folder, so it must end in a slash. An empty folder
    // stays empty rather than turning into the root.
    if (!folder_.empty() && folder_.back() != '/')
    {
        folder_ += '/';
    }
}

void GpuTempLog::add(std::string row)
{
    rows_.push_back(std::move(row));
    while (rows_.size() > maxRows)
    {
        rows_.pop_front();
    }
}

bool GpuTempLog::rewrite() const
{
    Fd fd(openOwnFile(liveFile_, O_RDWR | O_CREAT));
    if (fd.get() < 0 || ::ftruncate(fd.get(), 0) != 0)
    {
        return false;
    }
    static const std::string header = gpuTempLogHeader() + "\n";
    size_t size = header.size();
    for (const std::string& row : rows_)
    {
        size += row.size() + 1;
    }
    std::string text;
    text.reserve(size);
    text = header;
    for (const std::string& row : rows_)
    {
        text += row;
        text += '\n';
    }
    return writeAll(fd.get(), text);
}

bool GpuTempLog::rotate() const
{
    std::error_code error;
    if (!fs::is_directory(folder_, error))
    {
        fs::create_directories(folder_);
        return true;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
    {
        if (fs::is_regular_file(entry.status(error)))
        {
            names.push_back(entry.path().filename().string());
        }
    }
    // The order keeps a rename from overwriting a log that has yet to move. With copies 1 and 2
    // and the live name, 2 is deleted, 1 becomes 2, then the live name becomes 1.
    sortGpuTempLogNames(names);
    for (const std::string& name : names)
    {
        const int number = savedGpuTempLogNumber(name);
        if (number >= 2)
        {
            fs::remove(folder_ + name);
        }
        else if (number >= 0)
        {
            fs::rename(folder_ + name, folder_ + "gpu-temp-log." +
                                           std::to_string(number + 1) + ".csv");
        }
        else if (name == gpuTempLogLiveName)
        {
            fs::rename(folder_ + name, folder_ + "gpu-temp-log.1.csv");
        }
    }
    return true;
}

bool GpuTempLog::saveWith(const std::string& closingLine)
{
    // Append mode puts the closing line after the rows already in the file.
    Fd fd(openOwnFile(liveFile_, O_RDWR | O_APPEND | O_CREAT));
    if (fd.get() < 0 || !writeAll(fd.get(), closingLine + "\n"))
    {
        return false;
    }
    // The saved logs move on only once the new one is complete: a full or
    // read-only folder leaves them as they are.
    std::error_code error;
    if (!fs::is_directory(folder_, error))
    {
        fs::create_directories(folder_, error);
    }
    const std::string part = folder_ + partName;
    bool saved = copyInto(fd.get(), part);
    if (saved)
    {
        // Rotation frees the live name before the part takes it. Filesystem errors arrive as
        // exceptions, so a failed rotation skips the rename; the part is then removed and the live
        // file stays for the next try.
        try
        {
            rotate();
            fs::rename(part, folder_ + gpuTempLogLiveName);
            syncFolder(folder_);
        }
        catch (const std::exception&)
        {
            ::unlink(part.c_str());
            saved = false;
        }
    }
    if (!saved)
    {
        // Retried each second; one line for the failure, not one a second.
        if (!failureLogged_)
        {
            LOG_LOG(3) << "Failed to save GPU temperature tracking logs.";
            failureLogged_ = true;
        }
        return false;
    }
    ::unlink(liveFile_.c_str());
    failureLogged_ = false;
    return true;
}

void GpuTempLog::save(uint8_t ctf, bool basePowerOn, const std::string& time)
{
    try
    {
        // 0xFF has no clear bit, so no OAM has triggered. This test comes before the power state,
        // so a CTF closes the log even with power on.
        if (ctf != 0xFF)
        {
            if (!persisted_ && saveWith(gpuTempLogCtfLine(time, ctf)))
            {
                persisted_ = true;
            }
        }
        else if (basePowerOn)
        {
            failureLogged_ = false;
            rewrite();
            // Re-arms saving. The flag starts out true, so a start with power off saves nothing
            // until a normal second has passed through here.
            persisted_ = false;
        }
        else if (!persisted_ && saveWith(""))
        {
            persisted_ = true;
        }
    }
    catch (const std::exception&)
    {
        LOG_LOG(3) << "Failed to save GPU temperature tracking logs.";
    }
}

void logGpuTemperatures(GpuTempLog& log)
{
    std::string time;
    try
    {
        time = localTimeNow();
        std::string row = time;
        // Room for a comma and four characters per value; longer values only make the string grow.
        row.reserve(time.size() + oamCount * sensorFields.size() * 5);
        for (unsigned oam = 0; oam < oamCount; ++oam)
        {
            for (const auto& field : sensorFields)
            {
                row += ',';
                row += std::to_string(field.second(oam));
            }
        }
        log.add(std::move(row));
    }
    catch (const std::exception&)
    {
        LOG_LOG(3) << "Failed to get sensor readings for GPU temperature "
                      "tracking logs.";
        return;
    }
    // A failed read counts as no CTF, so a bus error alone doesn't close the log.
    uint8_t ctf = 0xFF;
    if (i2cReadByteData("/dev/i2c-3", 0x56, 0xC0, &ctf) == 0)
    {
        ctf = 0xFF;
    }
    const int power = getBasePowerStatus(false);
    base_pwr_status = power;
    log.save(ctf, power != 0, time);
}

void periodicMonitorThread()
{
    GpuTempLog log;
    for (;;)
    {
        updateVorelStatistics();
        logGpuTemperatures(log);
        // The pause follows the work, so a cycle takes one second plus the time of the reads.
        common::time::sleepFor(std::chrono::seconds(1));
    }
}

} // namespace sensorwatchd
