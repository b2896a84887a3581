#pragma once

// A firmware patch for an Infineon XDPE controller: a patch already
// running is invalidated, then the binary image goes through the
// scratchpad in blocks of 1024 bytes, each uploaded by its own command.

#include "infineon_common.hpp"

#include <string>

class railflash_xdpe_patch : public rf::Patch<rf::infineon::XdpeController>
{
  public:
    using Patch::Patch;

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;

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
