// The retimer vendor library stand-in.  Every call is one or a few SMBus
// I2C block reads of the retimer's management registers (MODELS.md,
// "retimer-monitor"); before doing its work a call reads its scripted
// result code from the model and returns it when it is not 0.

#include "aries_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// The wrapper gives the SMBus functions C linkage even if the header does not do so itself; with
// C++ name mangling they would not link.
extern "C"
{
#include <i2c/smbus.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Atomic because a log call may read the level on one thread while another sets it.
std::atomic<int> logLevel{0};

// The values are positions in the script register table, two bytes per call, so their order is
// part of the register layout. Inserting one in the middle would shift the codes of all later
// calls.
enum Call
{
    openCall,
    initCall,
    tempCall,
    maxTempCall,
    healthCall,
    dumpCall,
};

constexpr uint8_t versionReg = 0x00;
constexpr uint8_t tempReg = 0x10;
constexpr uint8_t maxTempReg = 0x12;
constexpr uint8_t linkReg = 0x20;
constexpr uint8_t scriptReg = 0x40;
constexpr uint8_t dumpLengthReg = 0x60;
constexpr uint8_t dumpReg = 0x80;
constexpr const char* dumpDir = "/var/log/retimer-ltssm";
constexpr unsigned dumpsKept = 16;

// The bus call returns the number of bytes read or a negative value. A short read is an error as
// well, so callers can use all length bytes after ARIES_SUCCESS.
int readBlock(int handle, uint8_t reg, uint8_t* out, uint8_t length)
{
    const int got = i2c_smbus_read_i2c_block_data(handle, reg, length, out);
    if (got < 0)
    {
        return ARIES_I2C_READ_FAILURE;
    }
    return got == length ? ARIES_SUCCESS : ARIES_UNEXPECTED_DATA;
}

// Low byte first, and signed: 0x18 0xFC is 0xFC18, which is -1000.
int16_t le16(const uint8_t* b)
{
    return static_cast<int16_t>(b[0] | (b[1] << 8));
}

// The code the board scripted for this call, or a bus failure's.
int scripted(int handle, Call call)
{
    uint8_t b[2];
    // healthCall is 4, so its code is read from 0x40 + 8 = 0x48. A failed read yields a nonzero
    // code too, so callers stop in either case with one test.
    const int rc =
        readBlock(handle, static_cast<uint8_t>(scriptReg + 2 * call), b, 2);
    return rc != ARIES_SUCCESS ? rc : le16(b);
}

// A missing record or driver becomes -1, which callers refuse as an invalid argument before any
// bus access.
int handleOf(const AriesDeviceType* device)
{
    return device && device->i2cDriver ? device->i2cDriver->handle : -1;
}

// Dump files of one retimer: their sequence numbers.
std::vector<unsigned> dumpSequences(int retimer)
{
    std::vector<unsigned> out;
    DIR* dir = opendir(dumpDir);
    if (dir == nullptr)
    {
        return out;
    }
    // The dash belongs to the prefix: without it the files of retimer 10 would count as those of
    // retimer 1.
    const std::string prefix = "retimer" + std::to_string(retimer) + "-";
    while (dirent* e = readdir(dir))
    {
        const std::string name = e->d_name;
        unsigned seq = 0;
        char tail[8] = {};
        // The tail must be exactly ".log", so names such as "retimer1-5.log.gz" are left out and
        // never pruned.
        if (name.rfind(prefix, 0) == 0 &&
            std::sscanf(name.c_str() + prefix.size(), "%u%7s", &seq, tail) ==
                2 &&
            std::strcmp(tail, ".log") == 0)
        {
            out.push_back(seq);
        }
    }
    closedir(dir);
    // readdir gives no useful order; writeDump needs the highest number last and the oldest first.
    std::sort(out.begin(), out.end());
    return out;
}

std::string dumpPath(int retimer, unsigned seq)
{
    return std::string(dumpDir) + "/retimer" + std::to_string(retimer) + "-" +
           std::to_string(seq) + ".log";
}

// Creates the new file before pruning, so the new dump counts among those kept.
int writeDump(int retimer, const std::string& text)
{
    static std::mutex lock; // two dumps of one retimer take two numbers
    std::lock_guard guard(lock);
    if (mkdir(dumpDir, 0700) != 0 && errno != EEXIST)
    {
        return ARIES_DUMP_FILE_FAILURE;
    }
    auto seqs = dumpSequences(retimer);
    // Numbering goes on from the highest file present: with 3 and 7 on disk the next is 8, and
    // gaps are not filled.
    unsigned next = seqs.empty() ? 1 : seqs.back() + 1;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt, ++next)
    {
        // The mutex covers only this process. O_EXCL makes the open fail if another process has
        // just taken the number, and the loop then tries the next one, up to 100 times.
        fd = open(dumpPath(retimer, next).c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
        {
            return ARIES_DUMP_FILE_FAILURE;
        }
    }
    if (fd < 0)
    {
        return ARIES_DUMP_FILE_FAILURE;
    }
    const bool ok = write(fd, text.data(), text.size()) ==
                    static_cast<ssize_t>(text.size());
    close(fd);
    seqs = dumpSequences(retimer);
    // Adding to i avoids an unsigned underflow when fewer than 16 files exist. With 18 files,
    // indexes 0 and 1 go, the two lowest numbers.
    for (size_t i = 0; i + dumpsKept < seqs.size(); ++i)
    {
        unlink(dumpPath(retimer, seqs[i]).c_str());
    }
    return ok ? ARIES_SUCCESS : ARIES_DUMP_FILE_FAILURE;
}

} // namespace

extern "C"
{
    void asteraLogSetLevel(int level)
    {
        logLevel = level;
    }

    void asteraLogMsg(int level, const char* file, int line, const char* format,
                      ...)
    {
        if (level < logLevel)
        {
            return;
        }
        // Longer messages are cut to 1023 characters.
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::fprintf(stderr, "%d %s:%d %s\n", level, file ? file : "?", line,
                     text);
        std::fflush(stderr);
    }

    const char* ariesGetSDKVersion(void)
    {
        return "2.14.0-sim";
    }

    // The handle is the file descriptor itself. The address is selected once here and holds for
    // all later reads on it, so it has to come before the scripted code is read. Every failure
    // after the open closes the descriptor again.
    int asteraI2COpenConnection(int bus, int address)
    {
        const std::string path = "/dev/i2c-" + std::to_string(bus);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
        {
            return ARIES_I2C_OPEN_FAILURE;
        }
        if (ioctl(fd, I2C_SLAVE, address) < 0)
        {
            close(fd);
            return ARIES_I2C_SELECT_FAILURE;
        }
        if (const int rc = scripted(fd, openCall); rc != 0)
        {
            close(fd);
            return rc;
        }
        return fd;
    }

    int asteraI2CCloseConnection(int handle)
    {
        return handle >= 0 && close(handle) == 0 ? ARIES_SUCCESS
                                                 : ARIES_INVALID_ARGUMENT;
    }

    int ariesInitDevice(AriesDeviceType* device, uint8_t /*address*/)
    {
        const int h = handleOf(device);
        if (h < 0)
        {
            return ARIES_INVALID_ARGUMENT;
        }
        if (const int rc = scripted(h, initCall); rc != 0)
        {
            return rc;
        }
        uint8_t b[4];
        // The version fields are stored only after a complete read; a failure leaves the record as
        // it was.
        if (const int rc = readBlock(h, versionReg, b, 4); rc != 0)
        {
            return rc;
        }
        device->fwVersion.major = b[0];
        device->fwVersion.minor = b[1];
        device->fwVersion.build = static_cast<uint16_t>(b[2] | (b[3] << 8));
        device->revNumber = 2;
        return ARIES_SUCCESS;
    }

    // Shared by both temperature calls, which differ in script slot, register and target field. On
    // failure out keeps its earlier value, so callers must look at the result code before using
    // the temperature.
    static int readTemperature(AriesDeviceType* device, Call call, uint8_t reg,
                               float& out)
    {
        const int h = handleOf(device);
        if (h < 0)
        {
            return ARIES_INVALID_ARGUMENT;
        }
        if (const int rc = scripted(h, call); rc != 0)
        {
            return rc;
        }
        uint8_t b[2];
        if (const int rc = readBlock(h, reg, b, 2); rc != 0)
        {
            return rc;
        }
        // The register counts hundredths of a degree: 10000 gives 100.0, -1000 gives -10.0.
        out = static_cast<float>(le16(b)) / 100.0F;
        return ARIES_SUCCESS;
    }

    int ariesGetCurrentTemp(AriesDeviceType* device)
    {
        return readTemperature(device, tempCall, tempReg, device->currentTempC);
    }

    int ariesGetMaxTemp(AriesDeviceType* device)
    {
        return readTemperature(device, maxTempCall, maxTempReg,
                               device->maxTempC);
    }

    int ariesCheckLinkHealth(AriesLinkType* link)
    {
        const int h = link ? handleOf(link->device) : -1;
        if (h < 0)
        {
            return ARIES_INVALID_ARGUMENT;
        }
        if (const int rc = scripted(h, healthCall); rc != 0)
        {
            return rc;
        }
        uint8_t b[8];
        // All eight bytes come from a single transfer, and link->state is changed only once they
        // have arrived.
        if (const int rc = readBlock(h, linkReg, b, 8); rc != 0)
        {
            return rc;
        }
        link->state.state = b[0];
        link->state.linkOkay = b[1];
        link->state.rate = b[2];
        link->state.width = b[3];
        link->state.linkMinFoM = le16(b + 4);
        // Unsigned, unlike the figure before it: 0xFF 0xFF is 65535 recoveries, where le16 would
        // give -1.
        link->state.recoveryCount = static_cast<uint16_t>(b[6] | (b[7] << 8));
        return ARIES_SUCCESS;
    }

    int ariesLinkDumpDebugInfo(AriesLinkType* link)
    {
        const int h = link ? handleOf(link->device) : -1;
        // linkId becomes part of the dump file's name, so a negative one is refused here.
        if (h < 0 || link->linkId < 0)
        {
            return ARIES_INVALID_ARGUMENT;
        }
        if (const int rc = scripted(h, dumpCall); rc != 0)
        {
            return rc;
        }
        uint8_t b[32];
        if (const int rc = readBlock(h, dumpLengthReg, b, 2); rc != 0)
        {
            return rc;
        }
        // Dump data starts at 0x80 and register numbers have eight bits, so at most 0x80 bytes
        // fit. The cap keeps dumpReg + at from wrapping round to the low registers.
        const unsigned length =
            std::min<unsigned>(static_cast<uint16_t>(b[0] | (b[1] << 8)), 0x80);
        std::string text;
        for (unsigned at = 0; at < length; at += 32)
        {
            // An SMBus block carries at most 32 bytes, which is also the size of b. A length of 70
            // is read as 32, 32 and 6 bytes from 0x80, 0xA0 and 0xC0.
            const auto chunk = static_cast<uint8_t>(std::min(32U, length - at));
            if (const int rc =
                    readBlock(h, static_cast<uint8_t>(dumpReg + at), b, chunk);
                rc != 0)
            {
                return rc;
            }
            text.append(reinterpret_cast<const char*>(b), chunk);
        }
        // Reached only when every chunk was read, so a bus failure halfway leaves no file. A
        // length of 0 still writes an empty one.
        return writeDump(link->linkId, text);
    }

} // extern "C"
