#pragma once

// Infineon TDA controllers: plain I2C registers on pages; the
// configuration's listed registers are written, then the controller
// programs them into the next of its OTP user sections.

#include "infineon_common.hpp"
#include "infineon_config.hpp"

#include <cstdint>
#include <functional>
#include <string>

class railflash_infineon_tda : public rf::infineon::Controller
{
  public:
    using Controller::Controller;

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;
    int ValidateFirmware() override;

  private:
    bool selectPage(uint8_t page, const char* failure);
    bool userCommand(uint8_t letter, uint8_t argument);
    bool statusGood(const char* readFailure);
    // Selects each line's page and hands every listed register to each.
    bool walk(const rf::infineon::TdaConfig& config,
              const std::function<bool(uint8_t, uint8_t)>& each);

    int usedSections = 0;
};

int write_bytes_to_TDA(int fd, const uint8_t* bytes, unsigned length);
int read_bytes_from_TDA(int fd, uint8_t reg, uint8_t* buffer, unsigned length);
