#pragma once

// Renesas second-generation controllers (ISL68220): the same configuration
// files and DMA window as gen3, other locations and a one-byte device ID.

#include "renesas_common.hpp"

class railflash_renesas_gen2 : public rf::renesas::Controller
{
  public:
    using Controller::Controller;

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;
    int ValidateFirmware() override;

  private:
    bool idAndRevisionMatch();
    int programmerFinished();
    bool decodeBankWord(uint16_t address, unsigned firstBank);
};
