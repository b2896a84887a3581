// The power-manager devices' image hashes and programming.  fusewarden owns
// the devices: its service reads a device's hash and finds the function
// areas again, its tool programs all eight.

#include "secureboot/rm_device.hpp"

#include "dbus/dbus_objects.hpp"
#include "dbus/error_reply.hpp"
#include "imagestore/image_hash.hpp"
#include "imagestore/version_texts.hpp"
#include "power/power_log.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/ubb_spi_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace
{

constexpr const char* rmService = "xyz.openbmc_project.rm";
constexpr const char* rmPath = "/xyz/openbmc_project/rm/Ctrl";
constexpr const char* rmInterface = "xyz.openbmc_project.rmIntf";
// CheckRMHash compares its mask with 0xFF, one bit for each of these eight channels, so the two
// must change together.
constexpr unsigned channelCount = 8;
constexpr size_t hashLength = 32;

using HashReply = sdbus::Struct<bool, std::vector<uint8_t>>;

// The whole file; size is the bytes read, -1 when it cannot be opened.
std::string readImage(const std::string& path, long& size)
{
    std::string bytes;
    size = -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return bytes;
    }
    char chunk[4096];
    ssize_t got = 0;
    // Reads until end of file: 10000 bytes arrive, for instance, as 4096, 4096 and 1808, and the
    // next read returns 0. Appending by length keeps zero bytes in the image.
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
    {
        bytes.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    size = static_cast<long>(bytes.size());
    return bytes;
}

// A mismatch lets CheckRMHash go on to the next channel, whereas shortHash ends the whole check at
// once. Failed calls and a false status from the service count as mismatches.
enum class ChannelResult
{
    match,
    mismatch,
    shortHash,
};

// Asks the service for one device's hash and compares it, as hex text, with the hash of the image
// file. No sdbus error leaves this function: each is logged and turned into a result.
ChannelResult checkChannel(uint32_t channel, const std::string& expected)
{
    // The reply is a flag followed by the hash bytes; the bytes are looked at only when the flag
    // is true.
    HashReply reply;
    try
    {
        sdbus::createProxy(ThreadBus(), rmService, rmPath)
            ->callMethod("GetSHA256HASH")
            .onInterface(rmInterface)
            .withArguments(channel)
            .storeResultsTo(reply);
    }
    catch (const sdbus::Error& e)
    {
        if (IsErrorReply(e))
        {
            POWER_CONSOLE(ERR) << "Failed to get RM HASH, method call error.";
        }
        else
        {
            POWER_CONSOLE(ERR)
                << "failed to make a d-bus call GetSHA256HASH, ERROR= "
                << e.what();
        }
        return ChannelResult::mismatch;
    }
    const bool ok = std::get<0>(reply);
    const std::vector<uint8_t>& hash = std::get<1>(reply);
    if (!ok)
    {
        POWER_CONSOLE(ERR) << "Failed to get RM HASH, eStatus=false";
        return ChannelResult::mismatch;
    }
    // This check must precede the conversion below, which reads hashLength bytes from the vector.
    // A longer reply is accepted and only its first 32 bytes, the length of a SHA-256 digest, are
    // compared.
    if (hash.size() < hashLength)
    {
        POWER_CONSOLE(ERR) << "Failed to copy RM HASH, hash.size()="
                           << hash.size();
        return ChannelResult::shortHash;
    }
    const std::string device = BytesToHexString(hash.data(), hashLength);
    POWER_CONSOLE(INFO) << "OAM" << channel << " i2c_output_str =" << device;
    // A plain text comparison, so BytesToHexString and CalculateSha256Hex must write their digits
    // in the same letter case.
    if (device != expected)
    {
        POWER_CONSOLE(INFO)
            << "OAM" << channel << " RM sha256 hash does not match";
        return ChannelResult::mismatch;
    }
    POWER_CONSOLE(INFO) << "OAM" << channel << " RM sha256 pass";
    return ChannelResult::match;
}

} // namespace

// True only when all eight devices report the hash of this image. The file is hashed once, and the
// channels are then asked one after another.
bool CheckRMHash(const std::string& imagePath)
{
    long size = -1;
    const std::string bytes = readImage(imagePath, size);
    std::printf("RM image size = %ld\n", size);
    std::string expected;
    CalculateSha256Hex(bytes, expected);
    std::printf("Calculate RM image Sha256 = %s\n", expected.c_str());
    // Pushes both lines out of the stdio buffer before the D-Bus calls below begin.
    std::fflush(stdout);
    // Has the service find the function areas again before any hash is requested. A failure there
    // is only logged, and the channels are still checked.
    RefreshRMFunctionAreas();
    unsigned passMask = 0;
    for (uint32_t channel = 0; channel < channelCount; ++channel)
    {
        switch (checkChannel(channel, expected))
        {
            case ChannelResult::match:
                // Each matching channel sets its own bit. If only channel 3 differs, the mask ends
                // as 0xF7 and the check fails, but channels 4 to 7 have still been asked and
                // logged.
                passMask |= 1U << channel;
                break;
            case ChannelResult::mismatch:
                break;
            case ChannelResult::shortHash:
                return false;
        }
    }
    return passMask == 0xFF;
}

// Returns nothing to its caller: a failed call and a false status both end as an error line.
void RefreshRMFunctionAreas()
{
    bool ok = false;
    try
    {
        sdbus::createProxy(ThreadBus(), rmService, rmPath)
            ->callMethod("UpdateAllFuncAreaAddr")
            .onInterface(rmInterface)
            .storeResultsTo(ok);
    }
    catch (const sdbus::Error& e)
    {
        if (IsErrorReply(e))
        {
            POWER_CONSOLE(ERR)
                << "Failed to update function area address, method call error.";
        }
        else
        {
            POWER_CONSOLE(ERR)
                << "failed to make a d-bus call UpdateAllFuncAreaAddr, ERROR= "
                << e.what();
        }
        return;
    }
    if (!ok)
    {
        POWER_CONSOLE(ERR)
            << "Failed to update function area address, eStatus=false";
    }
}

// Programs the devices through the external tool and passes it the version from the image header
// of the matching side. service.rmStrategy must be set before the call, since both headers are
// read from it.
bool UpdateRMC(SecureBootService& service, const std::string& imagePath)
{
    const ImageProcessStrategy& s = *service.rmStrategy;
    const auto side = service.bootPartitionRecord.sides.find(0x800);
    // With no side recorded the active header is used, just as when the recorded side equals
    // InUseSide; only a differing side selects the inactive one.
    const bool inUse = side == service.bootPartitionRecord.sides.end() ||
                       side->second == service.InUseSide;
    const AHDR& header = inUse ? s.activeAhdr : s.inactiveAhdr;
    versionTexts().replace(rmVersionTextName, "");
    const std::string version = versionTexts().replace(
        rmVersionTextName, "0x" + hex8(header.currentSWVersion));
    // The tool gets the image path and then the version text. Any status but zero returns false,
    // and the success event is not written.
    if (RunForWaitStatus({rmToolPath, imagePath, version}) != 0)
    {
        return false;
    }
    POWER_PERSISTENT(INFO, "Update.1.0.1.UpdateSuccessful", "RM," + imagePath)
        << "RMC update successfully with image " << imagePath;
    return true;
}
