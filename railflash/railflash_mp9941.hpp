#pragma once

// The MPS MP9941 regulator over PMBus with PEC: the configuration
// file's register lines are written with write protection off and stored
// to its NVM; it reports no write count.

#include "mps_common.hpp"

#include <string>

class railflash_mp9941 : public rf::mps::Job
{
  public:
    railflash_mp9941(bool noVrUpdatedYet, std::string targetName,
                     uint32_t expectedCrc, std::string model,
                     uint16_t slaveAddress, std::string configPath);

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;

  private:
    bool identityMatches(bool addressCheckWaived);
    int commit();
};
