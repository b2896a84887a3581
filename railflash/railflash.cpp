/*
 * Picks the job class for a VR and gives each job its access to the I2C bus. The factory matches
 * the update type first and then the model. A job's transfers need the descriptor that
 * openI2cDevice sets up; I2cRetryOperation repeats a single transferOnce on it until one succeeds
 * or the attempts run out. findBusNumber works on the kernel driver's folder instead and unbinds
 * the device it chooses there. The descriptor is -1 whenever no device is open, and both
 * closeI2cDevice and the destructor rely on that.
 */
#include "railflash.hpp"

#include "config_file.hpp"
#include "log.hpp"
#include "railflash_infineon_tda.hpp"
#include "railflash_infineon_xdpe.hpp"
#include "railflash_mp9941.hpp"
#include "railflash_mps.hpp"
#include "railflash_renesas_gen2.hpp"
#include "railflash_renesas_gen3.hpp"
#include "railflash_renesas_patch.hpp"
#include "railflash_xdpe_patch.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C"
{
#include <i2c/smbus.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Counts the first try too, so a transfer that keeps failing is made five times, not six.
constexpr int retryAttempts = 5;

using rf::equalsNoCase;

bool anyOf(const std::string& model, std::initializer_list<const char*> names)
{
    return std::ranges::any_of(
        names, [&](const char* name) { return equalsNoCase(model, name); });
}

const std::initializer_list<const char*> gen3Models = {
    "RAA229613", "RAA229625", "RAA229620", "RAA229621"};
const std::initializer_list<const char*> xdpeModels = {"XDPE", "XDP710"};
const std::initializer_list<const char*> mpsModels = {"MPS2861", "MPS2862",
                                                      "MP286x", "MP2869"};

} // namespace

railflash::railflash(std::string targetName, uint32_t expectedCrc,
                     std::string model, uint16_t slaveAddress,
                     std::string configPath) :
    slaveAddress(slaveAddress),
    expectedCrc(expectedCrc), targetName(std::move(targetName)),
    model(std::move(model)), configPath(std::move(configPath))
{}

// closeI2cDevice sets fd back to -1, so a job that was closed properly is not closed a second time
// here.
railflash::~railflash()
{
    if (fd >= 0)
    {
        close(fd);
    }
}

// Model and update type are compared without regard to case. The result is null when nothing
// matches, so a caller has to test it. Only the two MPS jobs receive noVrUpdatedYet.
std::unique_ptr<railflash> railflash::CreateVRFrameworkObject(
    bool noVrUpdatedYet, const std::string& model, uint16_t slaveAddress,
    uint32_t expectedCrc, const std::string& targetName,
    const std::string& configPath, const std::string& updateType)
{
    using rf::line;
    // Patches are settled completely in this branch: a model without a patch job, such as "TDA",
    // ends in null here and does not fall through to its full update. "RENESAS" is the reverse
    // case, a model name accepted for patches only.
    if (equalsNoCase(updateType, "PATCH"))
    {
        if (anyOf(model, gen3Models) || anyOf(model, {"ISL68220", "RENESAS"}))
        {
            line(rf::lvlInfo) << "Renesas patch update triggered";
            return std::make_unique<railflash_renesas_patch>(
                targetName, expectedCrc, model, slaveAddress, configPath);
        }
        if (anyOf(model, xdpeModels))
        {
            line(rf::lvlInfo) << "XDPE patch update triggered";
            return std::make_unique<railflash_xdpe_patch>(
                targetName, expectedCrc, model, slaveAddress, configPath);
        }
        line(rf::lvlErr) << "Invalid framework";
        return nullptr;
    }
    if (anyOf(model, gen3Models))
    {
        return std::make_unique<railflash_renesas_gen3>(
            targetName, expectedCrc, model, slaveAddress, configPath);
    }
    if (equalsNoCase(model, "ISL68220"))
    {
        return std::make_unique<railflash_renesas_gen2>(
            targetName, expectedCrc, model, slaveAddress, configPath);
    }
    if (anyOf(model, xdpeModels))
    {
        return std::make_unique<railflash_infineon_xdpe>(
            targetName, expectedCrc, model, slaveAddress, configPath);
    }
    if (equalsNoCase(model, "TDA"))
    {
        return std::make_unique<railflash_infineon_tda>(
            targetName, expectedCrc, model, slaveAddress, configPath);
    }
    if (anyOf(model, mpsModels))
    {
        return std::make_unique<railflash_mps>(noVrUpdatedYet, targetName,
                                               expectedCrc, model, slaveAddress,
                                               configPath);
    }
    if (equalsNoCase(model, "MP9941"))
    {
        return std::make_unique<railflash_mp9941>(noVrUpdatedYet, targetName,
                                                  expectedCrc, model,
                                                  slaveAddress, configPath);
    }
    line(rf::lvlErr) << "Invalid Framework";
    return nullptr;
}

// Sets busNumber from the board type alone, replacing whatever findBusNumber stored. On failure fd
// is -1 again, so a later closeI2cDevice or the destructor has nothing to close.
bool railflash::openI2cDevice(const std::string& boardType)
{
    using rf::line;
    busNumber = boardType == "UBB" ? 4 : 2;
    std::string path = "/dev/i2c-" + std::to_string(busNumber);
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        line(rf::lvlErr) << "Error: failed to open VR device";
        return false;
    }
    bool ok = true;
    // Binds the descriptor to one slave address, which plain read() and write() calls on it use as
    // well. The kernel refuses this with EBUSY while a driver is bound to that address.
    if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(slaveAddress)) < 0)
    {
        line(rf::lvlErr) << "Error: Failed setting i2c dev addr";
        ok = false;
    }
    else if (ioctl(fd, I2C_PEC, 1UL) < 0)
    {
        line(rf::lvlErr) << "Error: Failed to enable the pec";
        ok = false;
    }
    if (!ok)
    {
        close(fd);
        fd = -1;
        return false;
    }
    common::time::sleepFor(10ms);
    return true;
}

// Returns the result of close(), or the negative descriptor when no device is open. Failing to
// switch PEC off is logged but neither stops the close nor changes the result.
int railflash::closeI2cDevice()
{
    if (fd < 0)
    {
        return fd;
    }
    if (ioctl(fd, I2C_PEC, 0UL) < 0)
    {
        rf::line(rf::lvlErr) << "Error: Failed to disable the pec";
    }
    int result = close(fd);
    fd = -1;
    return result;
}

std::string railflash::I2cOperationStr(I2cOperation operation)
{
    switch (operation)
    {
        case I2cOperation::ReadByteData:
            return "Read byte data";
        case I2cOperation::ReadWordData:
            return "Read word data";
        case I2cOperation::ReadBlockData:
            return "Read block data";
        case I2cOperation::WriteByte:
            return "Write byte";
        case I2cOperation::WriteByteData:
            return "Write byte data";
        case I2cOperation::WriteWordData:
            return "Write word data";
        case I2cOperation::WriteBlockData:
            return "Write block data";
    }
    return "Unknown i2c operation";
}

// One transfer; the negative result of a failure.  A block read that
// brings fewer bytes than asked is a failure too.
int railflash::transferOnce(I2cOperation operation, uint8_t reg,
                            unsigned length, uint8_t* data)
{
    // Only the block operations use the length; the byte and word operations assume that data has
    // room for one or two bytes.
    auto count = static_cast<uint8_t>(length);
    switch (operation)
    {
        case I2cOperation::ReadByteData:
        {
            int value = i2c_smbus_read_byte_data(fd, reg);
            if (value >= 0)
            {
                data[0] = static_cast<uint8_t>(value);
            }
            return value < 0 ? value : 0;
        }
        case I2cOperation::ReadWordData:
        {
            int value = i2c_smbus_read_word_data(fd, reg);
            if (value >= 0)
            {
                // Words lie in data with the high byte first: 0x1234 becomes 12 34. WriteWordData
                // below joins them the same way, so both directions have to change together.
                data[0] = static_cast<uint8_t>(value >> 8);
                data[1] = static_cast<uint8_t>(value);
            }
            return value < 0 ? value : 0;
        }
        case I2cOperation::ReadBlockData:
        {
            // Reading into a local buffer leaves the caller's data untouched when the transfer
            // fails or comes up short. The library caps a read at 32 bytes, so a longer request
            // ends as a short read.
            std::array<uint8_t, I2C_SMBUS_BLOCK_MAX> buffer{};
            int got =
                i2c_smbus_read_i2c_block_data(fd, reg, count, buffer.data());
            if (got < 0)
            {
                return got;
            }
            if (got < count)
            {
                // A short read is no failed system call, so errno is set by hand to give the retry
                // log a proper error text.
                errno = EIO;
                return -EIO;
            }
            std::copy_n(buffer.begin(), count, data);
            return 0;
        }
        case I2cOperation::WriteByte:
            // The byte sent is reg itself; data is not looked at and may be null.
            return i2c_smbus_write_byte(fd, reg);
        case I2cOperation::WriteByteData:
            return i2c_smbus_write_byte_data(fd, reg, data[0]);
        case I2cOperation::WriteWordData:
            return i2c_smbus_write_word_data(
                fd, reg, static_cast<uint16_t>(data[0] << 8 | data[1]));
        case I2cOperation::WriteBlockData:
            return i2c_smbus_write_i2c_block_data(fd, reg, count, data);
    }
    return -1;
}

int railflash::I2cRetryOperation(I2cOperation operation, uint8_t reg,
                                 unsigned length, uint8_t* data)
{
    using rf::line;
    // The test relies on WriteBlockData being the last enumerator: an operation added after it
    // would be refused here. The cast to unsigned turns negative values into large ones, so they
    // are refused too.
    if (static_cast<unsigned>(operation) >
        static_cast<unsigned>(I2cOperation::WriteBlockData))
    {
        line(rf::lvlErr) << "Error: Invalid I2C operation";
        return -1;
    }
    int result = -1;
    for (int attempt = 1; attempt <= retryAttempts; ++attempt)
    {
        // Cleared so that the text logged below cannot stem from an earlier call.
        errno = 0;
        result = transferOnce(operation, reg, length, data);
        if (result >= 0)
        {
            return 0;
        }
        // Copied before logging, since the logging and the sleep may change errno and strerror's
        // buffer can be reused.
        std::string error = std::strerror(errno);
        line(rf::lvlInfo) << I2cOperationStr(operation) << " Failed: Reg 0x"
                          << std::hex << std::setw(2) << std::setfill('0')
                          << unsigned{reg} << std::dec << ", return " << result
                          << ", " << error << " (RETRY " << attempt
                          << " times)";
        // The pause follows the last failure as well, so giving up takes at least 500 ms. Callers
        // that try several registers in a row add this up for each one.
        common::time::sleepFor(100ms);
        if (attempt == retryAttempts)
        {
            line(rf::lvlErr)
                << I2cOperationStr(operation) << " Error: Reg 0x" << std::hex
                << std::setw(2) << std::setfill('0') << unsigned{reg}
                << std::dec << ", return " << result << ", " << error
                << ". RETRIES exhausted";
        }
    }
    return result;
}

bool railflash::findBusNumber()
{
    std::ostringstream wanted;
    // Hexadecimal without prefix or padding: address 0x20 is searched for as "20", which is found
    // in a device name such as "4-0020".
    wanted << std::hex << slaveAddress;
    std::vector<std::string> names;
    std::error_code ec;
    bool listed = false;
    std::string chosen;
    for (const auto& entry :
         std::filesystem::directory_iterator(driverFolder, ec))
    {
        listed = true;
        std::string name = entry.path().filename().string();
        if (name.find(wanted.str()) != std::string::npos)
        {
            names.push_back(name);
        }
    }
    if (!ec && (names.empty() || !listed))
    {
        return false;
    }
    if (!ec)
    {
        // A directory listing has no fixed order. Sorting makes the first name stand for P0 and
        // the second for P1 on each run.
        std::ranges::sort(names);
        for (const auto& name : names)
        {
            std::cout << name << '\n';
        }
        std::cout.flush();
        if (targetName == "P0" || names.size() == 1)
        {
            chosen = names[0];
        }
        else if (targetName == "P1")
        {
            // Index 1 exists here: an empty list has returned above and a list of one has taken
            // the first branch.
            chosen = names[1];
        }
        if (!chosen.empty() &&
            std::isdigit(static_cast<unsigned char>(chosen[0])))
        {
            // stoi stops at the first character that is no digit, so two characters cover bus
            // numbers of one or two digits: "4-0020" gives "4-" and then 4, "12-0020" gives 12.
            busNumber = static_cast<uint16_t>(std::stoi(chosen.substr(0, 2)));
        }
    }
    // The file name is appended directly, so driverFolder has to end with a slash. Writing a
    // device name to a driver's unbind file detaches the driver from it, which frees the address
    // for I2C_SLAVE.
    std::ofstream unbind(driverFolder + "unbind");
    unbind << chosen << '\n';
    return busNumber != 0;
}
