#pragma once

// A firmware patch for a Renesas controller: the controller's firmware is
// halted, the patch file's words are written and committed to NVM, and the
// patch status is polled.

#include "renesas_common.hpp"

class railflash_renesas_patch : public rf::Patch<rf::renesas::Controller>
{
  public:
    using Patch::Patch;

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int ValidateFirmware() override;
};
