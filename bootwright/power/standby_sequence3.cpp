/*
 * Finishes standby power-on: it publishes which OAMs are installed as small files under /run/oam,
 * checks a DAC on each installed OAM and corrects it if needed, then raises the FPGA ready line
 * and marks standby as on. The presence register of the UBB FPGA drives both the files and the DAC
 * loop, with a 0 bit meaning installed. Problems with the files or the DACs do not stop the
 * sequence; only the ready line can.
 */
#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "platform/utils.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "power/rails.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <optional>

// The SMBus helpers come from a C library, so their names must not be mangled or the link would
// fail.
extern "C"
{
#include <i2c/smbus.h>
}

namespace
{

constexpr const char* oamDir = "/run/oam";
constexpr const char* oamPresentDir = "/run/oam/oampresent";

// An existing path counts as success, so the step can run again after a daemon restart. mkdir
// creates a single level, which is why the parent directory is made first.
bool makeDir(const char* path)
{
    if (mkdir(path, 0755) == 0 || errno == EEXIST)
    {
        return true;
    }
    POWER_CONSOLE(WARNING) << "OAM Detect: Failed to create " << path;
    return false;
}

// Creates or truncates the file; an unwritable file is skipped.
void writeFile(const std::string& path, const std::string& content)
{
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        return;
    }
    // Empty content leaves a zero-length file, which is how the per-slot markers are made.
    if (!content.empty())
    {
        (void)!write(fd, content.data(), content.size());
    }
    close(fd);
}

// Holds the two bytes expected from the DAC and the two to write when they differ. The written
// pair is the expected value shifted left by four bits: 0x02E0 becomes 0x2E00, and 0x0406 becomes
// 0x4060.
struct DacSetting
{
    uint8_t expectedHigh, expectedLow;
    uint8_t written[2];
};

std::optional<DacSetting> dacSettingOf(ProductId ubb)
{
    switch (ubb)
    {
        case 7:
            return DacSetting{0x02, 0xE0, {0x2E, 0x00}};
        case 8:
            return DacSetting{0x04, 0x06, {0x40, 0x60}};
        default:
            // For other UBB products no DAC value is known here, so checkOneDac accepts whatever
            // it read and writes nothing.
            return std::nullopt;
    }
}

// Selects OAM n's mux channel and checks its DAC; false on a failed
// transfer, with its line logged.
bool checkOneDac(int fd, int oam)
{
    constexpr int muxAddress = 0x70;
    constexpr int dacAddress = 0x60;
    constexpr uint8_t dacCommand = 0x60;
    POWER_CONSOLE(INFO) << "Writing to the OAM mux, for DAC config check ";
    // I2C_SLAVE sets the target for all later transfers on this descriptor, so it is set to the
    // mux first and changed to the DAC afterwards.
    if (ioctl(fd, I2C_SLAVE, muxAddress) < 0)
    {
        POWER_CONSOLE(ERR) << "Failed to set MUX address: ";
        return false;
    }
    // One bit per channel: OAM 3 writes 0x08. Each OAM's DAC is addressed at 0x60, so the mux must
    // open a single channel at a time.
    if (i2c_smbus_write_byte(fd, static_cast<uint8_t>(1U << oam)) < 0)
    {
        POWER_CONSOLE(ERR) << "Failed to write to MUX: ";
        return false;
    }
    if (ioctl(fd, I2C_SLAVE, dacAddress) < 0)
    {
        POWER_CONSOLE(ERR) << "Failed to set device address: ";
        return false;
    }
    uint8_t bytes[5] = {};
    // A short answer leaves the compared bytes unknown: a failed read too.
    if (i2c_smbus_read_i2c_block_data(fd, dacCommand, sizeof bytes, bytes) !=
        static_cast<int>(sizeof bytes))
    {
        POWER_CONSOLE(ERR) << "Failed to read from device: ";
        return false;
    }
    const auto setting = dacSettingOf(ubbProductId);
    if (!setting)
    {
        return true;
    }
    // For the log only, with the higher byte first: 0x02 and 0xE0 show as 736.
    const unsigned shownRead = bytes[3] * 256U + bytes[4];
    if (bytes[3] == setting->expectedHigh && bytes[4] == setting->expectedLow)
    {
        POWER_CONSOLE(INFO)
            << "DAC value  matches as expected. Skipping DAC update "
            << shownRead;
        return true;
    }
    // Also for the log only, but with the first byte lowest, so {0x40, 0x60} shows as 24640 and is
    // not directly comparable with the value read.
    const unsigned shownWritten =
        setting->written[0] | (unsigned{setting->written[1]} << 8);
    POWER_CONSOLE(INFO) << " DAC value doesn't match expected.read value is"
                        << shownRead;
    POWER_CONSOLE(INFO) << " Performing DAC update with value " << shownWritten;
    if (i2c_smbus_write_i2c_block_data(fd, dacCommand, 2, setting->written) < 0)
    {
        POWER_CONSOLE(ERR) << "Failed to write to device: ";
        return false;
    }
    return true;
}

} // namespace

// False means the presence register could not be read. A directory that cannot be created ends the
// work early but still gives true.
bool WriteOAMPresenceFiles()
{
    int status = i2cOk;
    uint8_t presence = 0;
    if (!BusSmbusReadBlock(&status, ubbFpgaBus, ubbFpgaAddress, 0x63, &presence,
                           1))
    {
        POWER_CONSOLE(WARNING) << "OAM Detect: Failed to read OAM PRSNT from "
                                  "UBB";
        return false;
    }
    // A register value of 0xFC inverts to 0x03, so oamcount holds 2 and the marker files are named
    // 0 and 1.
    const auto mask = static_cast<uint8_t>(~presence);
    if (!makeDir(oamDir))
    {
        return true;
    }
    writeFile(std::string(oamDir) + "/oamcount",
              std::to_string(std::popcount(mask)) + "\n");
    writeFile(std::string(oamDir) + "/oammask", hex2(mask) + "\n");
    if (!makeDir(oamPresentDir))
    {
        return true;
    }
    for (int n = 0; n < oamCount; ++n)
    {
        if (mask & (1U << n))
        {
            writeFile(std::string(oamPresentDir) + "/" + std::to_string(n), "");
        }
    }
    return true;
}

bool CheckDacConfig()
{
    int status = i2cOk;
    uint8_t presence = 0;
    if (!WriteReadWithRetry(&status, 3, ubbFpgaBus, ubbFpgaAddress, 0x63, 0,
                            nullptr, 1, &presence, true,
                            "Power Sequence Base Power On: Read OAM PRSNT "
                            "signal to detect OAM"))
    {
        POWER_CONSOLE(ERR) << "Fail to read OAM PRSNT signal to detect OAM";
        return false;
    }
    const int fd = open("/dev/i2c-2", O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        POWER_CONSOLE(ERR) << "Failed to open the I2C bus: ";
        return false;
    }
    bool ok = true;
    // The loop ends at the first OAM whose transfer fails, leaving later ones unchecked; the
    // descriptor is closed either way.
    for (int n = 0; n < oamCount && ok; ++n)
    {
        if (!(presence & (1U << n)))
        {
            ok = checkOneDac(fd, n);
        }
    }
    close(fd);
    return ok;
}

bool Stby_Pwr_on_Sqnc_3(PowerContext& context)
{
    POWER_CONSOLE(INFO) << "Stby_Pwr_on_Sqnc_3() start";
    WriteOAMPresenceFiles();
    if (!CheckDacConfig())
    {
        POWER_CONSOLE(INFO) << "DAC update failed";
    }
    if (!SetGPIOOutput("GPU_BASE_FPGA_READY", 1))
    {
        POWER_UNEXPECTED() << "Power Sequence: [Standby power-on] Fail to set "
                              "GPIO - GPU_BASE_FPGA_READY output to high.";
        return false;
    }
    POWER_CONSOLE(INFO) << "FPGA Ready signal asserted";
    // Set only once the ready line is high, so the context and the D-Bus property do not report
    // standby early. StandbyPowerOff is where both are cleared again.
    context.standbyOn = true;
    set_property("StandbyPowerStatus", context.standbyOn);
    return true;
}
