/*
 * Writes the DAC registers of the OAMs as text into one file while the VR round is held off.
 * dumpAllDacRegisters() sets the pause, waits, takes the multiplexer lock and empties the file,
 * then handles the OAMs in order until one ends the dump early. For each OAM the bus is acquired,
 * the mux channel selected, the DAC read and the bus released before the block is written.
 */
#include "vr/dac_dump.hpp"

#include "logging.hpp"
#include "own_file.hpp"
#include "reading_store.hpp"
#include "time.hpp"
#include "vr/oam_vr_round.hpp"
#include "vr/vr_bus_ctrl.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C"
{
#include <i2c/smbus.h>
}

#include <cstdio>

namespace sensorwatchd
{
namespace
{

#define DAC_LOG(level)                                                         \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr const char* dumpFile = "/tmp/dacReg.txt";
constexpr uint16_t dacAddress = 0x60;
constexpr uint8_t dacCommand = 0x60;
constexpr uint8_t dacLength = 5;

std::string hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// The dump's resources, given back on every return.
struct DumpSession
{
    // Used only to move the multiplexer; readDacBlock() opens the same bus a second time for the
    // DAC itself.
    I2cDevice device{2};
    int fd = -1;
    int status = 0;

    DumpSession()
    {
        device.OpenDevice(&status);
    }
    ~DumpSession()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
        device.CloseDevice();
    }
    DumpSession(const DumpSession&) = delete;
    DumpSession& operator=(const DumpSession&) = delete;
};

// The destructor sets 1 without restoring an earlier value, so this guard may only be built while
// polling is on.
struct PollingPause
{
    PollingPause()
    {
        vrPollingEnabled = 0;
    }
    ~PollingPause()
    {
        vrPollingEnabled = 1;
    }
    PollingPause(const PollingPause&) = delete;
    PollingPause& operator=(const PollingPause&) = delete;
};

// One OAM's block; false when the dump must end here (absent OAM or base
// power off).
bool dumpOam(DumpSession& session, uint8_t oam)
{
    const std::string n = std::to_string(oam);
    const int r = VR_BUS_CTRL(oam, vrBusAcquire);
    if (r == 2)
    {
        const std::string line = "OAM " + n + " VR_BUS_CTRL BASE POWER OFF!";
        DAC_LOG(6) << line;
        writeAll(session.fd, line + "\n");
        return true;
    }
    if (!vrBusHeld(r))
    {
        // Not granted: nothing to give back.
        return true;
    }
    // Checked once the bus is held, as the state may have changed during the acquire. Returning
    // false stops the caller's loop, so later OAMs get no block.
    if (!oamPresent(oam) || base_pwr_status.load() != 1)
    {
        VR_BUS_CTRL(oam, vrBusRelease);
        const std::string line = "Failed to dump gpu DAC reg, OAM " + n +
                                 " doesn't present or base power off.";
        DAC_LOG(6) << line;
        writeAll(session.fd, line + "\n");
        return false;
    }
    // The mask has one bit per OAM: OAM 3 is printed as 0x08.
    std::string block =
        "Selecting OAM MUX channel " + n + " (0x" + hex2(1U << oam) +
        ")\nReading " + std::to_string(dacLength) + " bytes from DAC (addr 0x" +
        hex2(dacAddress) + ", reg 0x" + hex2(dacCommand) + ")...\n";
    int mux = 0;
    // Cleared for each OAM, so that a failed selection on the previous one is not taken for a
    // failure here.
    session.status = 0;
    selectVrMuxChannel(&session.status, session.device, oam, &mux);
    uint8_t bytes[dacLength] = {};
    if (session.status != 0)
    {
        block += "Failed to set vr mux\n";
    }
    else if (readDacBlock("/dev/i2c-2", dacAddress, dacCommand, dacLength,
                          bytes) == 0)
    {
        block += "Failed to read DAC register for OAM " + n + "\n";
    }
    else
    {
        block += "OAM " + n + " DAC register values: ";
        for (uint8_t byte : bytes)
        {
            block += " 0x" + hex2(byte);
        }
        block += "\n";
    }
    // The text is collected in memory and written after the release, so file output does not
    // lengthen the hold.
    VR_BUS_CTRL(oam, vrBusRelease);
    writeAll(session.fd, block);
    return true;
}

} // namespace

int readDacBlock(const std::string& device, uint16_t address, uint8_t command,
                 uint8_t length, uint8_t* buffer)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        return 0;
    }
    // The block read returns a byte count, so a short read also counts as success and leaves the
    // rest of the buffer as the caller set it, zeros in dumpOam(). The buffer must have room for
    // length bytes.
    const bool read =
        ::ioctl(fd, I2C_SLAVE, address) >= 0 &&
        i2c_smbus_read_i2c_block_data(fd, command, length, buffer) >= 0;
    ::close(fd);
    return read ? 1 : 0;
}

bool dumpAllDacRegisters()
{
    DumpSession session;
    // Has to come before the guard is built: returning with it in place would set the flag back to
    // 1 while the other dump is still running.
    if (vrPollingEnabled.load() == 0)
    {
        DAC_LOG(6) << "Dump All DAC Reg is running.";
        return false;
    }
    PollingPause pause;
    // Lets a round already under way finish.  The pause is the board's; the
    // round's own I2C and sideband work may outlast it, and both move the
    // one VR multiplexer, so the dump also waits for the round itself.
    common::time::sleepFor(std::chrono::seconds(3));
    const std::lock_guard muxOwned(vrMuxUse);
    session.fd = openOwnFile(dumpFile, O_WRONLY | O_CREAT);
    if (session.fd < 0 || ::ftruncate(session.fd, 0) != 0)
    {
        DAC_LOG(3) << "Failed to open " << dumpFile;
        return false;
    }
    // The file has been emptied by now, so it holds this note alone.
    if (gpuDriverLoaded.load() != 1)
    {
        const char* note =
            "GPU driver not loaded; cannot dump all DAC registers";
        DAC_LOG(6) << note;
        writeAll(session.fd, std::string(note) + "\n");
        return true;
    }
    for (uint8_t oam = 0; oam < oamCount; ++oam)
    {
        if (!dumpOam(session, oam))
        {
            return false;
        }
    }
    return true;
}

} // namespace sensorwatchd
