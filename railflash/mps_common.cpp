/*
 * Holds the steps that the MPS jobs share, from the identity check of a configuration file to the
 * register writes and the PEC check afterwards. The free functions work on a railflash job or a
 * JobInfo, and Job wraps several of them with its own fields. Device access goes through
 * I2cRetryOperation, whose 0 for success the small helpers turn into true. Results differ by
 * function: pecCheck gives 0 or -1, while the validation and the register writes give 1 or 0.
 * beginUpdate parses the file, and writeLines later takes that parsed text.
 */
#include "mps_common.hpp"

#include "crc_report.hpp"
#include "hex.hpp"
#include "log.hpp"
#include "renesas_common.hpp"

#include <algorithm>
#include <cctype>
#include <source_location>
#include <utility>

namespace rf::mps
{

namespace
{

using Here = std::source_location;

// The default argument is evaluated at the call, so the log line names the caller's place. Calling
// line(lvlErr) without at would name this function instead.
RailflashLogger error(Here at = Here::current())
{
    return line(lvlErr, at);
}

RailflashLogger note(Here at = Here::current())
{
    return line(lvlInfo, at);
}

struct ModeWrite
{
    std::string_view mode;
    I2cOperation operation;
    const char* failure;
};

// Modes are matched as exact text. "3" and "B2" use the same operation and differ only in the
// failure text, as the byte count comes from writeBytes.
constexpr ModeWrite modeWrites[] = {
    {"1", I2cOperation::WriteByteData,
     "Error: Writing byte data to the device failed"},
    {"2", I2cOperation::WriteWordData,
     "Error: Writing word data to the device failed"},
    {"3", I2cOperation::WriteBlockData,
     "Error: Writing 3-byte data to the device failed"},
    {"B2", I2cOperation::WriteBlockData,
     "Error: Writing 2-block data to the device failed"},
};

} // namespace

// All digits are joined, wherever they stand: "VR1_A2" gives "12". The cast is needed because
// isdigit is undefined for negative values.
std::string digitsOf(const std::string& text)
{
    std::string digits;
    std::ranges::copy_if(text, std::back_inserter(digits), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    return digits;
}

// A path without a slash comes back whole, not as an empty string.
std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

bool selectPage(railflash& job, uint8_t page)
{
    return writeByte(job, cmdPage, page);
}

bool sendByte(railflash& job, uint8_t command)
{
    return job.I2cRetryOperation(I2cOperation::WriteByte, command, 0,
                                 nullptr) == 0;
}

bool writeByte(railflash& job, uint8_t command, uint8_t value)
{
    return job.I2cRetryOperation(I2cOperation::WriteByteData, command, 1,
                                 &value) == 0;
}

bool readBlock(railflash& job, uint8_t command, uint8_t* data, unsigned n)
{
    return job.I2cRetryOperation(I2cOperation::ReadBlockData, command, n,
                                 data) == 0;
}

// Page 0 is selected first and stays selected afterwards. With clear set, the faults are cleared
// before the read, so older errors no longer show in the status.
int pecCheck(railflash& job, const JobInfo& info, bool clear,
             const char* clearText)
{
    if (!selectPage(job, 0))
    {
        error() << "Error: Setting Page number failed";
        return -1;
    }
    if (clear)
    {
        note() << clearText;
        if (!sendByte(job, cmdClearFaults))
        {
            error() << "Error: Writing byte data to the device failed";
            return -1;
        }
    }
    uint8_t status = 0;
    if (job.I2cRetryOperation(I2cOperation::ReadByteData, cmdStatusCml, 1,
                              &status) != 0)
    {
        error() << "Error: Reading PEC from device failed";
        return -1;
    }
    // Only bit 5 counts: a status of 0x22 is reported as a PEC error, while 0x02 passes.
    if ((status & 0x20) != 0)
    {
        error() << "0x" << hexText(info.slaveAddress, 2) << " | 0x"
                << hexText(status) << " | PEC error detected";
        return -1;
    }
    return 0;
}

// 1 means that the device already holds the expected CRC, 0 that an update is to follow.
int reportCrc(const JobInfo& info, uint32_t deviceCrc, int mismatchWidth)
{
    if (reportCrcMatch(deviceCrc, info.expectedCrc, info.slaveAddress,
                       mismatchWidth))
    {
        return 1;
    }
    note() << "vr update will begin";
    return 0;
}

std::optional<Identification> readIdentification(const JobInfo& info,
                                                 std::span<const IdKey> keys)
{
    auto text = renesas::readTextFile(info.configPath);
    if (!text)
    {
        error() << "Error: Failed to open config file";
        return std::nullopt;
    }
    auto id = parseIdentification(*text, keys);
    if (id.error)
    {
        renesas::logMalformed(info.configPath, *id.error);
        return std::nullopt;
    }
    for (const auto& [user, value] : id.crcLines)
    {
        note() << (user ? "VR config upper CRC 0x" : "VR config lower CRC 0x")
               << hexText(value, 4);
    }
    return id;
}

bool oamCrcMatches(const JobInfo& info, const Identification& id)
{
    // The comparison applies only when "OAM" in capitals occurs somewhere in the path, folder
    // names included; other files pass without it.
    if (info.configPath.find("OAM") == std::string::npos ||
        id.crc() == info.expectedCrc)
    {
        return true;
    }
    error() << "Error: VR CRC in config file(0x" << hexText(id.crc(), 8)
            << ") does not match config update parameters provided(0x"
            << hexText(info.expectedCrc) << ")";
    return false;
}

UpdateStart beginUpdate(const JobInfo& info, bool noVrUpdatedYet,
                        const std::string& imageFolder,
                        const std::string& vrNumber)
{
    note() << "Update Model:" << info.model << "  Slave:0x"
           << hexText(info.slaveAddress, 2) << "  Version:0x"
           << hexText(info.expectedCrc);
    if (noVrUpdatedYet)
    {
        event(lvlInfo, "Update.1.0.1.ApplyingOnComponent",
              imageFolder + ",VR_" + vrNumber)
            << "Applying the image " << imageFolder << " on VR_" << vrNumber;
    }
    // A file that could not be read leaves config empty and is not logged here; writeLines reports
    // it.
    UpdateStart start{false, readConfig(info.configPath)};
    // A malformed file is refused before write protection comes off.
    if (start.config && start.config->lines.error)
    {
        renesas::logMalformed(info.configPath, *start.config->lines.error);
        start.malformed = true;
        return start;
    }
    // Only the log line comes from here; this function does not access the device.
    note() << "Unlock Write protection...";
    return start;
}

int validateByPec(int pecResult)
{
    if (pecResult < 0)
    {
        error() << "PEC Check failure";
        return 0;
    }
    note() << "PEC Check success";
    return 1;
}

// Writes the lines in file order and stops at the first failure, with the earlier writes left in
// place. Returns 1 when all lines are written, also for an empty list, and 0 otherwise.
int writeRegisterLines(railflash& job, const RegisterLines& lines,
                       const char* pageFailure, const char* invalidPrefix)
{
    // No page that fits a byte equals 0xFFFF, so the first line selects its page whatever page the
    // device was left on. Later lines select only on a change: pages 0, 0, 1 cause two selections.
    unsigned current = 0xFFFF;
    for (const auto& l : lines.lines)
    {
        if (l.page != current)
        {
            if (!selectPage(job, static_cast<uint8_t>(l.page)))
            {
                error() << pageFailure;
                return 0;
            }
            current = l.page;
        }
        auto bytes = writeBytes(l);
        const auto* how =
            std::ranges::find(modeWrites, l.mode, &ModeWrite::mode);
        // A mode missing from the table and a value that gives no bytes are both refused here,
        // before bytes or how is dereferenced.
        if (!bytes || how == std::end(modeWrites))
        {
            error() << "Error: Invalid Mode: for Register: " << invalidPrefix
                    << hexText(l.reg) << " Value: " << invalidPrefix
                    << hexText(l.value);
            return 0;
        }
        if (how->operation == I2cOperation::WriteWordData)
        {
            std::swap((*bytes)[0], (*bytes)[1]); // high byte first here
        }
        if (job.I2cRetryOperation(how->operation, static_cast<uint8_t>(l.reg),
                                  static_cast<unsigned>(bytes->size()),
                                  bytes->data()) != 0)
        {
            error() << how->failure;
            return 0;
        }
    }
    return 1;
}

std::optional<ConfigText> readConfig(const std::string& path)
{
    auto text = renesas::readTextFile(path);
    if (!text)
    {
        return std::nullopt;
    }
    // Parsing must come before the move below, which leaves *text without its contents. A
    // malformed text still gives a ConfigText, with the error in its lines.
    auto lines = parseRegisterLines(*text);
    return ConfigText{std::move(*text), std::move(lines)};
}

bool addressMatches(uint16_t slaveAddress, bool addressCheckWaived,
                    const Identification& id)
{
    return addressCheckWaived || slaveAddress == id.value("I2C Address");
}

// The file's CRC is looked at only after the IDs match, so a mismatch of both logs just the ID
// text.
bool finishIdentity(const JobInfo& info, const Identification& id, bool matched,
                    const char* mismatchText)
{
    if (!matched)
    {
        error() << mismatchText;
        return false;
    }
    note() << "VR IDs and File IDs matched";
    return oamCrcMatches(info, id);
}

// pecClearText is kept as a pointer, so the text must outlive the job; a string literal does.
Job::Job(bool noVrUpdatedYet, std::string targetName, uint32_t expectedCrc,
         std::string model, uint16_t slaveAddress, std::string configPath,
         const char* pecClearText) :
    railflash(std::move(targetName), expectedCrc, std::move(model),
              slaveAddress, std::move(configPath)),
    noVrUpdatedYet(noVrUpdatedYet), pecClearText(pecClearText)
{
    driverFolder = "/sys/bus/i2c/drivers/MP2862/";
    // this-> is needed here and below: the parameters of the same name have already been moved
    // from.
    vrNumber = digitsOf(this->targetName);
    imageFolder = folderOf(this->configPath);
}

JobInfo Job::jobInfo() const
{
    return {slaveAddress, expectedCrc, model, configPath};
}

int Job::pec_check(bool clear)
{
    return pecCheck(*this, jobInfo(), clear, pecClearText);
}

// The faults are not cleared first, so a PEC error recorded during the update still fails the
// validation.
int Job::ValidateFirmware()
{
    return validateByPec(pec_check(false));
}

UpdateStart Job::beginUpdate() const
{
    // The qualified name reaches the free function; a plain beginUpdate would find this member.
    return rf::mps::beginUpdate(jobInfo(), noVrUpdatedYet, imageFolder,
                                vrNumber);
}

// config->lines.error is not looked at here, so a caller has to stop on UpdateStart's malformed
// before it gets this far.
int Job::writeLines(const std::optional<ConfigText>& config,
                    const char* pageFailure, const char* invalidPrefix)
{
    if (!config)
    {
        error() << "Error: Failed open config file";
        return 0;
    }
    return writeRegisterLines(*this, config->lines, pageFailure, invalidPrefix);
}

} // namespace rf::mps
