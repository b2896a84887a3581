#pragma once

// MPS MP286x and MP2869 regulators over PMBus with PEC: the configuration
// file's register lines are written with write protection off and stored
// to the user NVM; the NVM's write count gives the cycles left.

#include "mps_common.hpp"

#include <string>

class railflash_mps : public rf::mps::Job
{
  public:
    railflash_mps(bool noVrUpdatedYet, std::string targetName,
                  uint32_t expectedCrc, std::string model,
                  uint16_t slaveAddress, std::string configPath);

    int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                    bool isOnlyReadWriteCycles) override;
    int UpdateFirmware() override;
    int crcCheckSum(bool isOnlyReadWriteCycles) override;

  private:
    bool isMp2869() const;
    bool identityMatches(bool addressCheckWaived);
};
