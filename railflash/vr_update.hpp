#pragma once

// One VR record of a run: create its job, compare CRCs, ask whether it may
// be programmed, publish its write cycles and address on bootwright's VR
// information, and program and validate it when that is due.

#include <cstdint>
#include <string>

namespace rf
{

struct VrTarget
{
    std::string model;
    uint16_t slaveAddress = 0;
    uint32_t expectedCrc = 0;
    std::string targetName;
    std::string configPath;
    std::string updateType;
    std::string boardType; // "OAM" or "UBB"
    int vrIndex = 0;
    bool addressCheckWaived = false;
    std::string vrName;
};

// Digits of targetName and what the D-Bus names are made of.
std::string targetDigits(const std::string& targetName);
int targetIndex(const std::string& targetName);
std::string dbusBoard(const std::string& boardType,
                      const std::string& targetName);
std::string versionText(uint32_t expectedCrc);

// 0 done (or nothing due), 1 CRC matches, -2 out of write cycles, other
// values a failure.
int railFlash(bool noVrUpdatedYet, const std::string& updateEnabled,
              const std::string& smcReset, const VrTarget& vr,
              bool isOnlyReadWriteCycles);

} // namespace rf
