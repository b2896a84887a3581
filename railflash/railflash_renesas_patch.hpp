#pragma once

// A firmware patch for a Renesas controller: the controller's firmware is
// halted, the patch file's words are written and committed to NVM, and the
// patch status is polled.

#include "railflash.hpp"

class railflash_renesas_patch : public railflash
{
  public:
    railflash_renesas_patch(std::string targetName, uint32_t expectedCrc,
                            std::string model, uint16_t slaveAddress,
                            std::string configPath);

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;
    int ValidateFirmware() override;
};
