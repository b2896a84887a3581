#pragma once

// Renesas second-generation controllers (ISL68220): the same configuration
// files and DMA window as gen3, other locations and a one-byte device ID.

#include "railflash.hpp"

class railflash_renesas_gen2 : public railflash
{
  public:
    railflash_renesas_gen2(std::string targetName, uint32_t expectedCrc,
                           std::string model, uint16_t slaveAddress,
                           std::string configPath);

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;
    int ValidateFirmware() override;

  private:
    int readSlots(int* writeCyclesLeft);
    bool idAndRevisionMatch();
    int pollProgrammer();
    bool decodeBankWord(uint16_t address, unsigned firstBank);
};
