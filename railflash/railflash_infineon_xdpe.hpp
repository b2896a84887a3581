#pragma once

// Infineon XDPE controllers: the configuration lives in OTP, written one
// section at a time (invalidate the section's old data, load its words
// into the scratchpad, upload the scratchpad to OTP with its CRC).

#include "infineon_common.hpp"
#include "infineon_config.hpp"

#include <optional>
#include <string>
#include <vector>

class railflash_infineon_xdpe : public rf::infineon::XdpeController
{
  public:
    using XdpeController::XdpeController;

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;

  private:
    int otpCycles(int* writeCyclesLeft);
};

// Filled by the last parse of a configuration file; read by the upload of
// the partial section.
extern int partial_pmbus_section_count_number;
extern uint16_t partial_crc;

// The whole file (its path echoed on standard output); nullopt when it
// cannot be read.
std::optional<std::string> get_file_contents(const std::string& path);
rf::infineon::XdpeSections get_each_section_data(const std::string& text);
// nullopt when the file cannot be read.
std::optional<rf::infineon::XdpeSections> parseCfgFile(const std::string& path);

int invalidateOtp(uint8_t high, uint8_t low, int fd);
int writeDataToScratchpad(std::vector<std::string> words, int fd);
int uploadDataToOtp(const std::string& crcWord, bool partial, int fd);
