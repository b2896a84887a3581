#pragma once

// A firmware patch for a Renesas controller: the controller's firmware is
// halted, the patch file's words are written and committed to NVM, and the
// patch status is polled.

#include "renesas_common.hpp"

class railflash_renesas_patch : public rf::renesas::Controller
{
  public:
    using Controller::Controller;

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;
    int ValidateFirmware() override;
};
