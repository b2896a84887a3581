/*
 * Reads the IFWI flash back over SPI, checks it against the stored images and reprograms it when
 * the check fails. CheckAndUpdateIFWI drives this: ReadIFWIImage dumps the flash to ifwiDumpPath,
 * HashIfwiDump puts the dump's digest in strategy.deviceHash, and the two IsIfwiDeviceEqual checks
 * compare that digest with a stored one, so the three have to run in that order. Programming is
 * left to the burn script. The read, the script run and LoadIfwiPerOam each hold spiPathLock while
 * they work, so they take turns on the one SPI path.
 */
#include "secureboot/ifwi_device.hpp"

#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "imagestore/version_texts.hpp"
#include "power/power_log.hpp"
#include "process.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/ubb_spi_path.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The library's functions are C, so the header needs C linkage here; without it the linker would
// look for mangled C++ names.
extern "C"
{
#include <i2c/smbus.h>
}

#include <gpiod.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

// An event to the journal only (no console, no persistent log).
#define IFWI_JOURNAL(lvl, messageId)                                           \
    Logger(phosphor::logging::level::lvl, __FILE__, __LINE__, false, false,    \
           true, messageId, "", "", "")

namespace
{

constexpr const char* fpgaBus = "/dev/i2c-3";
// LoadIfwiPerOam passes the same bus, address and register numbers to the i2c tools as literal
// text, and the failure messages spell some of them out too. A change to one of these constants
// has to be repeated there.
constexpr unsigned fpgaAddress = 0x56;
constexpr uint8_t presenceReg = 0x63;
constexpr uint8_t mismatchReg = 0x42;
constexpr uint8_t selectReg = 0x40;
constexpr uint8_t selectReg2 = 0x41;
constexpr int attempts = 3;

// The UBB FPGA's register file for the length of one read.
class FpgaRegisters
{
  public:
    FpgaRegisters() : fd(open(fpgaBus, O_RDWR | O_CLOEXEC)) {}
    ~FpgaRegisters()
    {
        if (fd >= 0)
        {
            close(fd);
        }
    }
    // The object owns its descriptor. A copy would close the same number a second time, by when it
    // may belong to another open file.
    FpgaRegisters(const FpgaRegisters&) = delete;
    FpgaRegisters& operator=(const FpgaRegisters&) = delete;

    bool opened() const
    {
        return fd >= 0;
    }
    bool selectDevice() const
    {
        // Has to succeed before read or write: the SMBus calls carry only a register number and go
        // to whichever address was set on the descriptor.
        return ioctl(fd, I2C_SLAVE, fpgaAddress) >= 0;
    }
    std::optional<uint8_t> read(uint8_t reg) const
    {
        // The call returns the byte as 0 to 255, or a negative number on an error. Keeping the int
        // until the sign is checked separates a register that holds 0xFF from a failed read.
        const int v = i2c_smbus_read_byte_data(fd, reg);
        return v < 0 ? std::nullopt : std::optional<uint8_t>(v);
    }
    // Logs the step's own line for a failed write.
    bool write(uint8_t reg, uint8_t value) const
    {
        if (i2c_smbus_write_byte_data(fd, reg, value) >= 0)
        {
            return true;
        }
        POWER_CONSOLE(ERR) << "Fail to write data 0x" << hex2(value)
                           << " at Slave address 0x56 reg 0x" << hex2(reg);
        return false;
    }

  private:
    int fd;
};

// SMC_UBB_FPGA_SPI_SEL held at 0 for the read, released at its end.
class SpiSelectHold
{
  public:
    // Returns true only once the line is requested and driven low. The object must then outlive
    // the whole transfer, since its destructor gives the line up.
    bool take()
    {
        try
        {
            line = gpiod::find_line(spiSelectLine);
        }
        catch (const std::exception&)
        {
            // A lookup that throws is turned into an empty line, so both ways of not finding it
            // end in the one test below.
            line = {};
        }
        if (!line)
        {
            return false;
        }
        try
        {
            // The last argument is the initial output value: the line is already low when it
            // becomes an output, with no moment at the other level.
            line.request(
                {"ReadIFWIImage", gpiod::line_request::DIRECTION_OUTPUT, 0}, 0);
            line.set_value(0);
            return true;
        }
        catch (const std::exception& e)
        {
            POWER_CONSOLE(ERR)
                << "Failed to drive " << spiSelectLine << ": " << e.what();
            return false;
        }
    }
    ~SpiSelectHold()
    {
        try
        {
            // The line may be empty or never requested if take() failed. Exceptions are swallowed
            // because one that leaves a destructor ends the process.
            if (line && line.is_requested())
            {
                line.release();
            }
        }
        catch (const std::exception&)
        {}
    }

  private:
    gpiod::line line;
};

// The caller supplies the start of the failure message, as the wording differs between the unbind
// before the transfer and the one after it.
bool LoggedUnbind(const char* failure)
{
    if (!UnbindSpiController())
    {
        POWER_CONSOLE(ERR) << failure << spiUnbindFile;
        return false;
    }
    POWER_CONSOLE(INFO) << "Unbind to " << spiUnbindFile;
    return true;
}

// Steps with the driver bound: the arm, the copy, the unbind and the
// mismatch register.  Empty on a failure.
std::optional<uint8_t> TransferAndCompare(const FpgaRegisters& fpga,
                                          uint32_t size)
{
    if (!BindSpiController())
    {
        POWER_CONSOLE(ERR) << "Failed to bind " << spiBindFile;
        return std::nullopt;
    }
    POWER_CONSOLE(INFO) << "Bind to " << spiBindFile;
    common::time::sleepFor(std::chrono::seconds(1));
    // The register was already set to 0xFF before the bind. Setting it again here, after the bind
    // and the one-second wait, means the value read after the dump does not date from before them.
    if (!fpga.write(mismatchReg, 0xFF))
    {
        UnbindSpiController();
        return std::nullopt;
    }
    const std::string device = FindUbbFlashDevice();
    if (device.empty())
    {
        // Nothing read: a true result would hash an earlier read-back.
        POWER_CONSOLE(ERR) << "Failed to find the device to load IFWI image";
        UnbindSpiController();
        return std::nullopt;
    }
    if (!DumpFlash("/dev/" + device, ifwiDumpPath, size))
    {
        POWER_CONSOLE(ERR) << "IFWI file dump failed";
        LoggedUnbind("Failed to unbind ");
        return std::nullopt;
    }
    // The register is read only after the driver has let go of the controller. If the unbind
    // fails, the dump is given up even though it was written.
    if (!LoggedUnbind("Failed to unbind "))
    {
        return std::nullopt;
    }
    auto m = fpga.read(mismatchReg);
    if (!m)
    {
        POWER_CONSOLE(ERR)
            << "Fail to get the value from the Slave address 0x56 reg 0x42";
    }
    return m;
}

// Expects the caller to hold spiPathLock. True means that the dump was written and that the
// mismatch register ended equal to the presence register; the dump's content is not checked
// against a stored image here.
bool ReadIFWIImageLocked(ImageProcessStrategy& strategy)
{
    const uint32_t size = strategy.activeAhdr.verifiablePayloadSize;
    POWER_CONSOLE(INFO) << "Verifying in parallel...";
    // Declared before fpga, so it is destroyed after it: on every return path the I2C descriptor
    // closes first and the select line is released last.
    SpiSelectHold select;
    if (!select.take())
    {
        POWER_CONSOLE(ERR) << "Failed to find GPIOH0 line";
        return false;
    }
    // A driver that is still bound is detached before the registers are touched, so
    // TransferAndCompare can do its own bind once the selection is set.
    if (SpiControllerBound() && !LoggedUnbind("Failed unbind to "))
    {
        return false;
    }
    FpgaRegisters fpga;
    if (!fpga.opened())
    {
        POWER_CONSOLE(ERR) << "Fail to open I2C bus";
        return false;
    }
    if (!fpga.selectDevice())
    {
        POWER_CONSOLE(ERR)
            << "Failed to acquire bus access and/or talk to slave";
        return false;
    }
    const auto p = fpga.read(presenceReg);
    if (!p)
    {
        POWER_CONSOLE(ERR) << "Fail to get the value from Slave address 0x63";
        return false;
    }
    POWER_CONSOLE(INFO) << "OAM presence register - 0x" << hex2(*p);
    // The writes run left to right and stop at the first failure. Here 0x40 gets 0xFF, whereas
    // LoadIfwiPerOam writes a single bit to it to pick one position.
    if (!fpga.write(mismatchReg, 0xFF) || !fpga.write(selectReg, 0xFF) ||
        !fpga.write(selectReg2, 0x00))
    {
        return false;
    }
    const auto m = TransferAndCompare(fpga, size);
    if (!m)
    {
        return false;
    }
    // The expected value is the presence value, not zero. With a presence of 0xF0, a mismatch
    // value of 0xF0 passes, while 0xF1 fails because bit 0 differs.
    if (*m == *p)
    {
        POWER_CONSOLE(INFO) << "All good MISO neq val - 0x" << hex2(*m);
    }
    else
    {
        POWER_CONSOLE(ERR) << "MISO neq reg val is non zero - 0x" << hex2(*m)
                           << "OAM pres: 0x" << hex2(*p);
    }
    // Runs after a mismatch as well. A failed write here makes the whole read fail, even if the
    // two registers agreed.
    if (!fpga.write(selectReg2, 0x00) || !fpga.write(selectReg, 0xFF))
    {
        return false;
    }
    return *m == *p;
}

// An update requested for the reboot is expected, so it gets one console line; otherwise the
// mismatch goes to the journal and the recovery to the persistent log.
void LogRecovery(bool updateOnReboot, const char* bundleText)
{
    if (updateOnReboot)
    {
        POWER_CONSOLE(INFO) << "Update IFWI FW (updateOnReboot=true)";
        return;
    }
    IFWI_JOURNAL(WARNING, "BundleCheckFailure") << bundleText;
    POWER_PERSISTENT(INFO, "AutomaticRecoveryTriggered", "IFWI")
        << "Component IFWI enters auto recovery mode.";
}

// Always returns false, so callers can put it after || as the last step of a failed retry loop.
bool UpdateFailed(ImageProcessStrategy& strategy, uint32_t side)
{
    const std::string version =
        FormatImageVersion(strategy, static_cast<uint8_t>(side));
    POWER_PERSISTENT(WARNING, "FirmwareUpdateFailed", "IFWI," + version)
        << "The IFWI is update error the " << attempts << " time.";
    POWER_CONSOLE(WARNING) << "The IFWI contents not matching after retries.";
    return false;
}

// Up to three programmings; confirm (when set) must agree after one.
template <class Confirm>
bool ProgramWithRetries(ImageProcessStrategy& strategy,
                        const std::string& image, Confirm confirm)
{
    for (int n = 1; n <= attempts; ++n)
    {
        // confirm runs only when the script reported success, so a failed programming goes
        // straight to the next try. The retry line names the coming attempt: "#2" after the first
        // failure, "#3" after the second and none after the third.
        if (strategy.UpdateIFWI(image) && confirm())
        {
            return true;
        }
        if (n < attempts)
        {
            POWER_CONSOLE(INFO) << "Retry updating IFWI, attempt #" << n + 1;
        }
    }
    return false;
}

int RunBurnScript(const std::string& image, const std::string& version)
{
    // Held for the script's whole run and released before the confirming read, which takes the
    // lock for itself.
    std::lock_guard pathGuard(spiPathLock());
    return RunForWaitStatus({ifwiBurnScript, image, version});
}

// SHA-384 of a file into digest (zeroed first); false when it could not
// be calculated.
bool DigestOf(const std::string& path, uint32_t minimum, uint8_t* digest)
{
    // 48 bytes are the 384 bits of the digest. Clearing them first keeps an earlier image's digest
    // from being taken for this one if the calculation fails.
    std::fill_n(digest, 48, 0);
    return CalculateHash(path, minimum, digest);
}

// Logs the mismatch line of the side when the digests differ (or the
// device's could not be made: device is null).
bool SameDigest(const uint8_t* device, const uint8_t* stored, bool active)
{
    // The null test has to come first, as memcmp may not be given a null pointer.
    if (device != nullptr && std::memcmp(device, stored, 48) == 0)
    {
        return true;
    }
    POWER_CONSOLE(INFO) << "Hash mismatch found for IFWI DeviceImage with "
                        << (active ? "ActiveImagefile." : "InActiveImagefile.");
    return false;
}

std::string I2cToolValue(unsigned value)
{
    return std::to_string(value);
}

} // namespace

bool ReadIFWIImage(ImageProcessStrategy& strategy)
{
    std::lock_guard pathGuard(spiPathLock());
    return ReadIFWIImageLocked(strategy);
}

bool ImageProcessStrategy::UpdateIFWI(const std::string& imagePath)
{
    // The header is chosen by comparing paths, so a path other than activeImagePath gets the
    // inactive side's version.
    const AHDR& header =
        imagePath == activeImagePath ? activeAhdr : inactiveAhdr;
    const std::string version = versionTexts().replace(
        versionTextName, "0x" + hex8(header.currentSWVersion));
    std::puts("In The ImageProcessStrategy::UpdateIFWI().");
    // Flushed now so that the line does not sit in the buffer while the script runs.
    std::fflush(stdout);
    POWER_PERSISTENT(INFO, "FirmwareUpdateStarted", "IFWI," + version)
        << "Start IFWI firmware update.";
    return RunBurnScript(imagePath, version) == 0;
}

bool HashIfwiDump(ImageProcessStrategy& strategy)
{
    // The size is the one ReadIFWIImageLocked gave to the dump, so both work from the active
    // header.
    return DigestOf(ifwiDumpPath, strategy.activeAhdr.verifiablePayloadSize,
                    strategy.deviceHash);
}

bool IsIfwiDeviceEqualToActive(const ImageProcessStrategy& strategy)
{
    return SameDigest(strategy.deviceHash, strategy.activeHash, true);
}

bool IsIfwiDeviceEqualToInactive(const ImageProcessStrategy& strategy)
{
    return SameDigest(strategy.deviceHash, strategy.inactiveHash, false);
}

bool CheckAndUpdateIFWI(ImageProcessStrategy& strategy, uint32_t side,
                        bool updateOnReboot)
{
    versionTexts().replace(versionTextName, "0x");
    const bool active = side == strategy.activeSide;
    const std::string image =
        active ? strategy.activeImagePath : strategy.inactiveImagePath;
    if (!ReadIFWIImage(strategy))
    {
        LogRecovery(updateOnReboot,
                    "All IFWI firmware are not equal. Do update IFWI with "
                    "active image from SMC storage.");
        // The read itself failed, so each programming is confirmed by a fresh read. That read
        // shows that the devices agree; no digest is taken in this branch.
        return ProgramWithRetries(strategy, image,
                                  [&] { return ReadIFWIImage(strategy); }) ||
               UpdateFailed(strategy, side);
    }
    // A digest that cannot be made is a mismatch, never a match.
    const bool equal = HashIfwiDump(strategy)
                           ? (active ? IsIfwiDeviceEqualToActive(strategy)
                                     : IsIfwiDeviceEqualToInactive(strategy))
                           : SameDigest(nullptr, nullptr, active);
    if (equal)
    {
        return true;
    }
    LogRecovery(updateOnReboot,
                "One or more of the IFWI hash does not match with the IFWI in "
                "SMC storage. Updating IFWI with image in active SMC "
                "parition");
    // The read worked and only the digest differed, so a zero status from the script is enough to
    // end the loop.
    return ProgramWithRetries(strategy, image, [] { return true; }) ||
           UpdateFailed(strategy, side);
}

bool UpdateIFWIWithImage(SecureBootService& service,
                         const std::string& imagePath)
{
    const ImageProcessStrategy& s = *service.ifwiStrategy;
    const AHDR& header = service.InUseSide != 0 ? s.inactiveAhdr : s.activeAhdr;
    const std::string version = versionTexts().replace(
        versionTextName, "0x" + hex8(header.currentSWVersion));
    if (RunBurnScript(imagePath, version) != 0)
    {
        return false;
    }
    POWER_PERSISTENT(INFO, "Update.1.0.1.UpdateSuccessful", "IFWI," + imagePath)
        << "IFWI update successfully with image " << imagePath;
    return true;
}

bool LoadIfwiPerOam(ImageProcessStrategy& strategy)
{
    std::lock_guard pathGuard(spiPathLock());
    common::process::Options quiet;
    // Keeps the tool's error text out of the output that is parsed as the register value.
    quiet.mergeStderr = false;
    const auto presence = common::process::run(
        {"i2cget", "-f", "-y", "3", "0x56", "0x63"}, quiet);
    if (!presence.started)
    {
        std::printf("Failed to run command: %s\n", std::strerror(errno));
        std::fflush(stdout);
        return false;
    }
    ParseI2cgetValue(presence.output, strategy.ifwiDeviceMask);
    std::printf("OAM presence register - %x\n", strategy.ifwiDeviceMask);
    bool result = false;
    for (unsigned n = 0; n < 8; ++n)
    {
        // A set bit means that the position is skipped. A mask of 0xFC has bits 0 and 1 clear, so
        // only positions 0 and 1 are programmed.
        if (strategy.ifwiDeviceMask & (1U << n))
        {
            continue;
        }
        std::printf("OAM at position %d \n", n);
        std::fflush(stdout);
        // The select value is passed in decimal: position 5 gives 1 << 5, sent as "32".
        common::process::run(
            {"i2cset", "-y", "-f", "3", "0x56", "0x40", I2cToolValue(1U << n)});
        common::process::run(
            {"i2cset", "-y", "-f", "3", "0x56", "0x41", I2cToolValue(0)});
        BindSpiController();
        const std::string device = FindUbbFlashDevice();
        if (device.empty())
        {
            std::puts("Failed to find the device to load IFWI-FPGA image");
            result = false;
        }
        else
        {
            std::printf("Load IFWI-FPGA image from /dev/%s\n", device.c_str());
            std::fflush(stdout);
            if (common::process::run({"flashcp", "-v", strategy.activeImagePath,
                                      "/dev/" + device})
                    .ok())
            {
                result = true;
            }
        }
        // Done on each pass, also when no device was found, so the next position is selected with
        // the driver detached and gets a new bind.
        UnbindSpiController();
    }
    std::fflush(stdout);
    return result;
}

// Uses the dump of position 0 as the reference and compares the others with it, skipping the
// positions set in ifwiDeviceMask, which LoadIfwiPerOam fills in. The reference digest replaces
// whatever HashIfwiDump had left in deviceHash. The first dump that differs or cannot be hashed
// ends the check.
bool CompareIfwiDeviceDumps(ImageProcessStrategy& strategy)
{
    const uint32_t size = strategy.activeAhdr.verifiablePayloadSize;
    const std::string reference = strategy.ifwiDumpPrefix + "0.bin";
    if (!DigestOf(reference, size, strategy.deviceHash))
    {
        POWER_CONSOLE(CRIT) << "Hash mismatch found for file: " << reference;
        return false;
    }
    for (unsigned n = 1; n < 8; ++n)
    {
        if (strategy.ifwiDeviceMask & (1U << n))
        {
            continue;
        }
        const std::string path =
            strategy.ifwiDumpPrefix + std::to_string(n) + ".bin";
        uint8_t digest[48];
        if (!DigestOf(path, size, digest) ||
            std::memcmp(digest, strategy.deviceHash, 48) != 0)
        {
            POWER_CONSOLE(CRIT) << "Hash mismatch found for file: " << path;
            return false;
        }
    }
    return true;
}
