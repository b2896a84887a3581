#pragma once

// Renesas third-generation controllers (RAA2296xx): configuration records
// written through the controller's command space, stored by its programmer
// into one of its NVM slots.

#include "renesas_common.hpp"

class railflash_renesas_gen3 : public rf::renesas::Controller
{
  public:
    using Controller::Controller;

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;
    int ValidateFirmware() override;

  private:
    bool disablePacketCapture();
    bool idAndRevisionMatch();
    bool decodeBanks(const uint8_t* status);
};
