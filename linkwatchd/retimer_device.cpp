/*
 * Brings up the retimers through the Aries SDK and turns its readings into sensor values, with NaN
 * where there is no usable reading. Setup fills the per-retimer records that the read functions
 * dereference, so these first check isSetUp, whose flag is kept in the shared monitor state. When
 * an SDK read fails, the base power line is sampled first: a failure with the power gone is not
 * logged as an I2C event. A failed temperature read with power still on also resets the bus
 * controller.
 */
#include "retimer_device.hpp"

#include "i2c_util.hpp"
#include "monitor_state.hpp"
#include "retimer_log.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <zalvolib.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>

namespace phosphor::retimer
{

// Owned here: an entry is null until setupRetimerDevice fills it, and null again after a failed
// setup.
std::array<AriesDeviceType*, 8> retimerDevices{};
std::array<AriesLinkType, 8> retimerLinks{};
// Set when a link read ends with an absent OAM or gets to the final return; the early NaN returns
// leave it alone.
std::array<bool, 8> linkStateChecked{};

namespace
{

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::array<int, 8> retimerHandles{};
std::array<AsteraI2CDriverType*, 8> retimerI2cDrivers{};
// Number of reads in a row whose state was not 6 but was reported as 6; it stops at 3 and returns
// to 0 on a real 6.
std::array<uint8_t, 8> linkStateDebounce{};
// Highest temperature since the maximum was last handed out; NaN means none yet.
double maxRetimerTemp = nan;

std::mutex versionLock;
RetimerVersions versions;

// Serves both failure paths of setupRetimerDevice. Clearing the pointers keeps later code from
// finding freed records.
void freeRecords(int n)
{
    asteraI2CCloseConnection(retimerHandles[n]);
    delete retimerDevices[n];
    delete retimerI2cDrivers[n];
    retimerDevices[n] = nullptr;
    retimerI2cDrivers[n] = nullptr;
}

// Takes the device pointer afresh, so a link never keeps one from an earlier setup.
// retimerDevices[n] must not be null.
void writeLink(int n, int maxWidth)
{
    AriesLinkType& link = retimerLinks[n];
    link.device = retimerDevices[n];
    link.revNumber = retimerDevices[n]->revNumber;
    link.maxWidth = maxWidth;
    link.startLane = 0;
    link.linkId = n;
}

void logI2CEvent(int code, int n, const char* text)
{
    I2CLogData record;
    const AriesDeviceType* dev = retimerDevices[n];
    fillRetimerI2CLog(code, record, text, static_cast<uint8_t>(dev->i2cBus),
                      static_cast<uint16_t>(dev->i2cDriver->slaveAddr), 0,
                      nullptr, 0);
    const bool bootFinished = GetBootTimeFinish();
    ZALVOLIB_AddI2CLog(phosphor::logging::level::WARNING, &record,
                       bootFinished);
}

} // namespace

// Returns a copy made under the lock, so the caller can use the strings while a setup writes new
// ones.
RetimerVersions retimerVersions()
{
    std::lock_guard guard(versionLock);
    return versions;
}

// Returns 0 or the failing SDK code. The slots of n must be empty on entry, as they are
// overwritten without being freed.
int setupRetimerDevice(int n)
{
    const char* sdk = ariesGetSDKVersion();
    RT_LOG(logProgress, "SDK Version: %s", sdk);
    RT_LOG(logProgress, "CHECK num: %d", n);
    // Retimer n answers at the base address plus n, so n = 3 is 0x23.
    const int address = retimerBaseAddress + n;
    retimerHandles[n] = asteraI2COpenConnection(retimerBus, address);
    auto* driver = new AsteraI2CDriverType{};
    driver->handle = retimerHandles[n];
    driver->slaveAddr = address;
    driver->pecEnable = 1;
    driver->i2cFormat = 0;
    driver->lockInit = false;
    auto* device = new AriesDeviceType{};
    device->i2cDriver = driver;
    device->arpEnable = false;
    device->revNumber = 0;
    device->i2cBus = retimerBus;
    // Stored before the device is initialised, because freeRecords finds what to release through
    // these arrays.
    retimerI2cDrivers[n] = driver;
    retimerDevices[n] = device;

    int rc = ariesInitDevice(device, static_cast<uint8_t>(address));
    if (rc != 0)
    {
        RT_LOG(logFailure, "Retimer[%d] Init device failed. Return Code: %d", n,
               rc);
        freeRecords(n);
        return rc;
    }
    const auto& fw = device->fwVersion;
    RT_LOG(logProgress, "AriesDevice[%d], FW Version: %d.%d.%d", n, fw.major,
           fw.minor, fw.build);
    {
        // The lock covers only the two strings. They stay in place even if a temperature read
        // below fails and the setup is undone.
        std::lock_guard guard(versionLock);
        versions.sdk[n] = std::string("SDK Version: ") + sdk;
        versions.fw[n] = "FW Version: " + std::to_string(fw.major) + "." +
                         std::to_string(fw.minor) + "." +
                         std::to_string(fw.build);
    }
    device->tempAlertThreshC = 120.0F;
    device->tempWarnThreshC = 110.0F;
    device->minLinkFoMAlert = 0x55;
    writeLink(n, 16);

    // The two temperature reads are also the last test of the setup: if either fails, the records
    // are freed and its code is returned.
    rc = ariesGetCurrentTemp(device);
    if (rc == 0)
    {
        RT_LOG(logProgress, "AriesDevice[%d], Current Temp: %.2f C", n,
               static_cast<double>(device->currentTempC));
        rc = ariesGetMaxTemp(device);
        if (rc == 0)
        {
            RT_LOG(logProgress, "AriesDevice[%d], Max Temp Seen: %.2f C", n,
                   static_cast<double>(device->maxTempC));
            return 0;
        }
    }
    RT_LOG(logFailure, "Unexpected return code: %d", rc);
    freeRecords(n);
    return rc;
}

// Turns an SDK return code into one failure flag: -4 sets readFailed and ends the message with
// "Error Code = -4". The codes from -16 to 0 and -255 are known; for others the record is left
// untouched. Only the pointer to the read buffer is stored, so the bytes must outlive the record's
// use.
void fillRetimerI2CLog(int code, I2CLogData& record, const std::string& text,
                       uint8_t bus, uint16_t slaveAddress, int readLength,
                       const uint8_t* readBuffer, uint8_t muxChannel)
{
    switch (code)
    {
        case -255:
            record.unexpectedData = true;
            break;
        case -16:
        case -4:
            record.readFailed = true;
            break;
        case -13:
        case -5:
            record.writeFailed = true;
            break;
        case -15:
        case -14:
        case -12:
        case -11:
        case -10:
        case -9:
        case -8:
        case -7:
        case -6:
        case -3:
        case -2:
        case -1:
        case 0:
            record.openFailed = true;
            break;
        default:
            std::cerr << "Undefined I2C_Event code" << std::endl;
            return;
    }
    record.bus = bus;
    record.slaveAddress = slaveAddress;
    record.registerOffset = 0;
    record.readLength = static_cast<uint32_t>(readLength);
    record.readBuffer = readBuffer;
    record.writeLength = 0;
    record.writeBuffer = nullptr;
    record.message = text + " Error Code = " + std::to_string(code);
    record.muxChannel = muxChannel;
}

// Indexes 0 to 7 read one retimer, 8 gives the maximum over all of them, and anything higher gives
// 0.0 without touching hardware.
double readRetimerTemperature(int n)
{
    if (n == 8)
    {
        // 0xFF means all eight retimers were read successfully since the last maximum. Mask and
        // maximum are reset together, so the next value comes from a new round; until that is
        // complete the answer is NaN.
        if (tempReadMask == 0xFF)
        {
            const double t = maxRetimerTemp;
            tempReadMask = 0;
            maxRetimerTemp = nan;
            return t;
        }
        return nan;
    }
    if (n > 8)
    {
        return 0.0;
    }
    if (!isSetUp(n) || !basePowerEnabled)
    {
        return nan;
    }
    AriesDeviceType* dev = retimerDevices[n];
    const int rc = ariesGetCurrentTemp(dev);
    if (rc == 0)
    {
        const double t = dev->currentTempC;
        // The NaN test is needed for the first reading of a round, because comparing NaN with a
        // number is always false.
        if (std::isnan(maxRetimerTemp) || maxRetimerTemp < t)
        {
            maxRetimerTemp = t;
        }
        // Marked on success only: n = 3 adds 0x08, and a retimer that keeps failing holds the
        // maximum at NaN.
        tempReadMask |= static_cast<uint8_t>(1U << n);
        return t;
    }
    if (!checkGpuBasePowerEnabled())
    {
        return nan;
    }
    RT_LOG(logProgress, "Error ariesDevice[ %d ] Get Current Temp \n", n);
    logI2CEvent(rc, n, "Retimer Monitor: Read Current Temperature failed.");
    RT_LOG(logProgress, "Attempting to recover retimer i2c-%d \n", dev->i2cBus);
    resetI2CController(dev->i2cBus);
    return nan;
}

// Gives 6 for a good or briefly disturbed link, the raw state once the disturbance lasts, and NaN
// when nothing can be said.
double readRetimerLinkState(int n)
{
    if (basePowerOn != 1 || !isSetUp(n))
    {
        return nan;
    }
    writeLink(n, 8);
    if (!basePowerEnabled)
    {
        return nan;
    }
    AriesLinkType& link = retimerLinks[n];
    const int rc = ariesCheckLinkHealth(&link);
    if (rc != 0)
    {
        if (checkGpuBasePowerEnabled())
        {
            logI2CEvent(rc, n,
                        "Retimer Monitor: Read current link state failed.");
        }
        return nan;
    }
    const int s = link.state.state;
    double result = nan;
    // A 6 is taken at once and restarts the debounce, but the linkOkay test below can still turn
    // the result into NaN.
    if (s == 6)
    {
        result = 6.0;
        linkStateDebounce[n] = 0;
    }
    else if (basePowerOn != 1)
    {
        // The power may have gone off during the SDK call, in which case the state just read means
        // nothing.
        result = nan;
    }
    else if (!oamPresent(n))
    {
        // Without an OAM a state other than 6 is no fault, so the link counts as checked and the
        // debounce is not advanced.
        linkStateChecked[n] = true;
        return nan;
    }
    else if (!checkGpuBasePowerEnabled())
    {
        result = nan;
    }
    else if (linkStateDebounce[n] <= 2)
    {
        // The counter runs through 0, 1 and 2, so three bad reads in a row are reported as 6 and
        // the fourth shows the raw state.
        ++linkStateDebounce[n];
        result = 6.0;
    }
    else
    {
        result = s;
    }
    // Overrides whatever was chosen above, a debounced 6 included, and returns before the link is
    // marked as checked.
    if (link.state.linkOkay == 0 && oamPresent(n))
    {
        if (!checkGpuBasePowerEnabled())
        {
            return nan;
        }
        RT_LOG(logFailure, "Unexpected link%d state: %d", n, s);
        RT_LOG(logFailure, "Now capturing link stats and logs");
        return nan;
    }
    linkStateChecked[n] = true;
    return result;
}

// Controllers lie 0x80 apart, with bus 0 one step above the base: bus 13 gives 0x1E78A000 + 14 *
// 0x80 = 0x1E78A700, so the directory is "1e78a700.i2c-bus".
std::string i2cControllerPath(int bus)
{
    char path[160];
    std::snprintf(path, sizeof path,
                  "/sys/devices/platform/ahb/ahb:apb/ahb:apb:bus@%08x/"
                  "%x.i2c-bus/i2cctrl",
                  0x1E78A000U,
                  0x1E78A000U + 0x80U * static_cast<unsigned>(bus + 1));
    return path;
}

// Failures are only logged, so the caller cannot tell whether the reset took place. Once the file
// is open the call blocks for about 100 ms, even if the write failed.
void resetI2CController(int bus)
{
    const std::string path = i2cControllerPath(bus);
    RT_LOG(logProgress, "Opening %s \n", path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        // Saved at once, since later calls may change errno before it is logged.
        const int err = errno;
        RT_LOG(logProgress, "Failed to open %s (errno %d : %s )\n",
               path.c_str(), err, std::strerror(err));
        return;
    }
    if (write(fd, "reset\n", 6) != 6)
    {
        RT_LOG(logProgress, "Failed to issue reset command\n");
    }
    common::time::sleepFor(std::chrono::milliseconds(100));
    close(fd);
}

} // namespace phosphor::retimer
