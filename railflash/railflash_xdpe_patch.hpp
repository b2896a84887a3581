#pragma once

// A firmware patch for an Infineon XDPE controller: a patch already
// running is invalidated, then the binary image goes through the
// scratchpad in blocks of 1024 bytes, each uploaded by its own command.

#include "railflash.hpp"

#include <string>

class railflash_xdpe_patch : public railflash
{
  public:
    railflash_xdpe_patch(std::string targetName, uint32_t expectedCrc,
                         std::string model, uint16_t slaveAddress,
                         std::string configPath);

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;
    int ValidateFirmware() override;

  private:
    int readPatchHeader();
    bool invalidateRunningPatch();

    uint32_t firmwareCode = 0;
    uint16_t productId = 0;
    uint16_t patchSize = 0;
};

// Loads the first patchSize bytes of the file, block by block; 1 done,
// 0 failure.  Without fixedAddress the controller names the scratchpad.
int WriteDataToScratchpad(const std::string& path, uint16_t patchSize, int fd,
                          bool fixedAddress);
