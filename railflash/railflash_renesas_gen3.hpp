#pragma once

// Renesas third-generation controllers (RAA2296xx): configuration records
// written through the controller's command space, stored by its programmer
// into one of its NVM slots.

#include "railflash.hpp"

class railflash_renesas_gen3 : public railflash
{
  public:
    railflash_renesas_gen3(std::string targetName, uint32_t expectedCrc,
                           std::string model, uint16_t slaveAddress,
                           std::string configPath);

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;
    int ValidateFirmware() override;

  private:
    bool disablePacketCapture();
    bool enoughSlots();
    bool idAndRevisionMatch();
    bool decodeBanks(const uint8_t* status);
};
