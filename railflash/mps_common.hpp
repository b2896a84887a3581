#pragma once

// What the MPS jobs (MP286x/MP2869 and MP9941) share: every transfer goes
// through the job's retried I2C operations; the PEC status check, the
// register-line writes, the identification of the configuration file and
// the CRC report.

#include "mps_config.hpp"
#include "railflash.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rf::mps
{

inline constexpr uint8_t cmdPage = 0x00;
inline constexpr uint8_t cmdClearFaults = 0x03;
inline constexpr uint8_t cmdWriteProtect = 0x10;
inline constexpr uint8_t cmdStatusCml = 0x7E;
inline constexpr uint8_t cmdMfrId = 0x99;

// The parts of a job the shared steps name in their lines.
struct JobInfo
{
    uint16_t slaveAddress;
    uint32_t expectedCrc;
    std::string model;
    std::string configPath;
};

// The file's I2C address must be the VR's, unless the check is waived.
bool addressMatches(uint16_t slaveAddress, bool addressCheckWaived,
                    const Identification& id);

// The end of the ID check: the mismatch logged, or the match and the
// OAM CRC check.
bool finishIdentity(const JobInfo& info, const Identification& id, bool matched,
                    const char* mismatchText);

// The digits of a target name ("OAM3" gives "3") and the folder of a
// path (the whole path when it has no "/").
std::string digitsOf(const std::string& text);
std::string folderOf(const std::string& path);

bool selectPage(railflash& job, uint8_t page);
bool sendByte(railflash& job, uint8_t command);
bool writeByte(railflash& job, uint8_t command, uint8_t value);
bool readBlock(railflash& job, uint8_t command, uint8_t* data, unsigned n);

// 0 when STATUS_CML shows no PEC error; -1 on one or a failed transfer.
int pecCheck(railflash& job, const JobInfo& info, bool clear,
             const char* clearText);

// The CRC report of crcCheckSum: 1 equal, 0 different.
int reportCrc(const JobInfo& info, uint32_t deviceCrc, int mismatchWidth);

// The file's identification, its CRC lines logged; nullopt when the file
// does not open or is malformed (logged).
std::optional<Identification> readIdentification(const JobInfo& info,
                                                 std::span<const IdKey> keys);

// For a configuration of an OAM: the file's CRC must be the expected one.
bool oamCrcMatches(const JobInfo& info, const Identification& id);

// The file's text and its register lines; nullopt when it does not open.
struct ConfigText
{
    std::string text;
    RegisterLines lines;
};
std::optional<ConfigText> readConfig(const std::string& path);

// The start of UpdateFirmware: its line, the persistent entry of the
// first VR a run programs, and the file read and checked whole (a
// malformed file is logged; one that does not open leaves config empty).
struct UpdateStart
{
    bool malformed = false;
    std::optional<ConfigText> config;
};
UpdateStart beginUpdate(const JobInfo& info, bool noVrUpdatedYet,
                        const std::string& imageFolder,
                        const std::string& vrNumber);

// ValidateFirmware's verdict on the PEC status check: 1 good, 0 not.
int validateByPec(int pecResult);

// The register lines, PAGE written where the page changes; 1 done, 0 on
// the first failure (logged; pageFailure names a failed PAGE write,
// invalidPrefix goes before the numbers of an invalid mode's line).
int writeRegisterLines(railflash& job, const RegisterLines& lines,
                       const char* pageFailure, const char* invalidPrefix);

// An MPS job: bound to the MP2862 driver; the persistent entry of its
// update names the VR number of its target and the folder of its image.
// ValidateFirmware is the PEC status check.
class Job : public railflash
{
  public:
    Job(bool noVrUpdatedYet, std::string targetName, uint32_t expectedCrc,
        std::string model, uint16_t slaveAddress, std::string configPath,
        const char* pecClearText);

    int ValidateFirmware() override;
    int pec_check(bool clear);

  protected:
    JobInfo jobInfo() const;
    UpdateStart beginUpdate() const;
    // The register lines of a file that opened; 1 done, 0 failure (logged).
    int writeLines(const std::optional<ConfigText>& config,
                   const char* pageFailure, const char* invalidPrefix);

  private:
    std::string vrNumber;
    std::string imageFolder;
    bool noVrUpdatedYet;
    const char* pecClearText;
};

} // namespace rf::mps
