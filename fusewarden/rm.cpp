/*
 * Implements the per-OAM RM handle: finding function areas, reading and writing the REMOTE_UPDATE
 * window, loading an image and programming it. Discovery and update run as protocols over a
 * RegisterSpace; BusSpace gives them the whole device on one open bus, RemoteWindow gives them
 * offsets from the stored REMOTE_UPDATE base. Both need a password from a store shared by all
 * handles, which has to be filled through setPasswords first. An update also needs the base
 * address to be known already, from a discovery or SetRemoteAddr.
 */
#include "rm.hpp"

#include "i2c_bus.hpp"
#include "log.hpp"
#include "update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

namespace fusewarden
{

std::array<RMhandle, oamCount> rmHandles;

namespace
{

constexpr const char* remoteUpdateArea = "REMOTE_UPDATE";

// The one copy all handles share. It has no lock, so setPasswords has to finish before another
// thread uses a handle; main calls it before the daemon starts its service thread.
RmPasswords& passwords()
{
    static RmPasswords current;
    return current;
}

// The RMs are read several times a second: why a password is missing is
// said once, and again only when the reason changes or a password came
// meanwhile.
class MissingPasswordNotice
{
  public:
    bool due(const std::string& problem)
    {
        std::lock_guard hold(lock);
        // An unset optional equals no string, not even an empty one, so the first call is due
        // whatever the reason.
        if (said == problem)
        {
            return false;
        }
        said = problem;
        return true;
    }
    void passwordCame()
    {
        std::lock_guard hold(lock);
        said.reset();
    }

  private:
    std::mutex lock;
    std::optional<std::string> said;
};

// Kept apart so that one password arriving does not re-arm the message about the other.
MissingPasswordNotice unlockNotice;
MissingPasswordNotice updateNotice;

// The RM's register space through a bus opened by the caller.
class BusSpace : public RegisterSpace
{
  public:
    explicit BusSpace(I2cBus& bus) : bus(bus) {}

    bool read(uint16_t offset, std::span<uint8_t> out) override
    {
        return bus.ReadFromMem(RM_I2C_ADDR, offset, out.data(),
                               static_cast<unsigned>(out.size())) ==
               static_cast<int>(out.size());
    }
    bool write(uint16_t offset, std::span<const uint8_t> data) override
    {
        return bus.WriteToMemFrom(RM_I2C_ADDR, offset, data.data(),
                                  static_cast<unsigned>(data.size()));
    }

  private:
    // Borrowed: the I2cBus has to outlive this object, as channel does in FindFuncArea.
    I2cBus& bus;
};

// The REMOTE_UPDATE window: offsets from its base, one fresh bus per access.
class RemoteWindow : public RegisterSpace
{
  public:
    RemoteWindow(RMhandle& handle, unsigned bus) : handle(handle), bus(bus) {}

    bool read(uint16_t offset, std::span<uint8_t> out) override
    {
        // Reads are limited to one byte; any other size is refused before a bus is opened.
        return out.size() == 1 && handle.QLT_Offset_Read(bus, offset, out[0]);
    }
    bool write(uint16_t offset, std::span<const uint8_t> data) override
    {
        // The whole span goes out in a single bus write, so a block is not split here.
        return handle.QLT_Offset_Write(bus, offset, data.data(),
                                       static_cast<unsigned>(data.size()));
    }

  private:
    RMhandle& handle;
    unsigned bus;
};

// The first entry of folder whose name contains ".fnl"; empty when none.
bool findImageInFolder(const std::string& folder, std::string& file)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
    {
        console(level::error, srcRm) << "Fail to open " << folder;
        return false;
    }
    while (const dirent* entry = readdir(dir))
    {
        std::string name = entry->d_name;
        // readdir gives no sorted order, so with several matching names the one taken depends on
        // the file system.
        if (name != "." && name != ".." &&
            name.find(".fnl") != std::string::npos)
        {
            file = folder + "/" + name;
            break;
        }
    }
    closedir(dir);
    return true;
}

// Reads until buffer is full or the file ends; the bytes read.
size_t readFully(int fd, std::vector<uint8_t>& buffer)
{
    size_t done = 0;
    while (done < buffer.size())
    {
        ssize_t n = read(fd, buffer.data() + done, buffer.size() - done);
        // A signal may interrupt the read before any byte arrives; that is a retry, not an error.
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // End of file and a real error both stop here; the caller tells them from success by the
        // short count.
        if (n <= 0)
        {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

} // namespace

RMhandle::RMhandle()
{
    // Later lookups use at(), which throws for a name the map lacks, so the map is set up before
    // any of them can run.
    initFuncAreaMap(funcAreas);
}

// Re-arms the notice of each password that is present, so losing it later is logged again even for
// the same reason. The checks come before the move, which leaves value emptied.
void RMhandle::setPasswords(RmPasswords value)
{
    if (value.unlock)
    {
        unlockNotice.passwordCame();
    }
    if (value.update)
    {
        updateNotice.passwordCame();
    }
    passwords() = std::move(value);
}

// Needs the unlock password even to look up a single area, and returns false without one. Repeated
// calls with the same problem text log it once.
bool RMhandle::FindFuncArea(unsigned bus, const std::string& name)
{
    I2cBus channel(bus);
    const auto& unlock = passwords().unlock;
    if (!unlock)
    {
        if (unlockNotice.due(passwords().problem))
        {
            console(level::error, srcRm)
                << "No RM unlock password (" << passwords().problem << ")";
        }
        return false;
    }
    BusSpace space(channel);
    return discoverFuncAreas(space, *unlock, name, funcAreas,
                             consoleNote(srcRm));
}

uint16_t RMhandle::getFuncAreaBaseAddr(int oam, const std::string& name)
{
    auto& area = funcAreas.at(name);
    // 0 stands for not found yet. Each call made in that state runs one full discovery; area
    // refers into the map, so the return yields what was stored, or still 0 on failure, which
    // callers have to test.
    if (area.baseAddr == 0)
    {
        FindFuncArea(rmBusTable.at(static_cast<size_t>(oam)), allAreas);
    }
    return area.baseAddr;
}

void RMhandle::PrintFuncArea() const
{
    console(level::info, srcRm) << describeFuncAreas(funcAreas);
}

void RMhandle::SetRemoteAddr(unsigned addr)
{
    // Only the low 16 bits are kept: 0x12340 is stored as 0x2340.
    funcAreas.at(remoteUpdateArea).baseAddr = static_cast<uint16_t>(addr);
}

uint16_t RMhandle::GetRemoteAddr() const
{
    return funcAreas.at(remoteUpdateArea).baseAddr;
}

bool RMhandle::QLT_Offset_Write(unsigned bus, uint16_t offset,
                                const uint8_t* data, unsigned len)
{
    I2cBus channel(bus);
    return channel.WriteToMemFrom(
        RM_I2C_ADDR, static_cast<uint16_t>(GetRemoteAddr() + offset), data,
        len);
}

bool RMhandle::QLT_Offset_Read(unsigned bus, uint16_t offset, uint8_t& out)
{
    I2cBus channel(bus);
    return channel.ReadFromMem(RM_I2C_ADDR,
                               static_cast<uint16_t>(GetRemoteAddr() + offset),
                               &out, 1) != 0;
}

bool RMhandle::ReadImage(const std::string& path, std::vector<uint8_t>& image,
                         long& size)
{
    std::error_code ec;
    // The error_code overload does not throw; a missing path yields a type that falls through to
    // the last branch.
    auto type = std::filesystem::status(path, ec).type();
    std::string file;
    if (type == std::filesystem::file_type::directory)
    {
        if (!findImageInFolder(path, file))
        {
            return false;
        }
    }
    else if (type == std::filesystem::file_type::regular)
    {
        file = path;
    }
    else
    {
        console(level::error, srcRm)
            << " This is neither a file nor a directory.";
        return false;
    }
    // An empty name means the folder held no match; fd then stays -1 and takes the common error
    // branch below.
    int fd = file.empty() ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st
    {};
    // Checking the opened descriptor also rejects a folder entry that matches ".fnl" but is itself
    // a directory, which open would accept for reading.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        if (fd >= 0)
        {
            close(fd);
        }
        console(level::error, srcRm) << "Read File: " << file << " Error";
        return false;
    }
    image.resize(static_cast<size_t>(st.st_size));
    const size_t got = readFully(fd, image);
    close(fd);
    if (got != image.size())
    {
        // Programming a truncated image would leave the RM half written.
        console(level::error, srcRm)
            << "Read File: " << file << " Error: short read";
        return false;
    }
    size = static_cast<long>(st.st_size);
    return true;
}

bool RMhandle::RMUpdate(unsigned bus, long& size, std::vector<uint8_t>& image)
{
    const auto& update = passwords().update;
    if (!update)
    {
        if (updateNotice.due(passwords().problem))
        {
            console(level::error, srcRm)
                << "No RM update password (" << passwords().problem << ")";
        }
        return false;
    }
    // Clamps the caller's size to the bytes really held: -1 gives 0, and 4096 with a 100-byte
    // image gives 100, so the span cannot run past the vector.
    const size_t length =
        std::min(image.size(), static_cast<size_t>(std::max(size, 0L)));
    // The window adds the REMOTE_UPDATE base itself and nothing here discovers it; with a base of
    // 0 the accesses would land on the bare offsets.
    RemoteWindow window(*this, bus);
    return programRemoteUpdate(window, 0, *update,
                               std::span<const uint8_t>(image.data(), length),
                               consoleNote(srcRm));
}

void FindAllFunctionArea()
{
    for (unsigned n = 0; n < oamCount; ++n)
    {
        // The result is not used: an RM that fails does not stop the rest, and its map is logged
        // as it stands.
        rmHandles[n].FindFuncArea(rmBusTable[n], allAreas);
        console(level::info, srcMain) << "##### RM" << n << " #####";
        rmHandles[n].PrintFuncArea();
    }
}

} // namespace fusewarden
