#pragma once

// The handle on the RM (power-manager device) of one OAM: its function-area
// map, their discovery, and the firmware update through its REMOTE_UPDATE
// window.

#include "areas.hpp"
#include "settings.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fusewarden
{

inline constexpr uint16_t RM_I2C_ADDR = 0x56;
inline constexpr unsigned oamCount = 8;

class RMhandle
{
  public:
    RMhandle();

    // "ALL": discover and store every area.  One area name: look it up.
    bool FindFuncArea(unsigned bus, const std::string& name);
    // The area's base address, rediscovering the RM while it is 0.
    uint16_t getFuncAreaBaseAddr(int oam, const std::string& name);
    void PrintFuncArea() const;

    void SetRemoteAddr(unsigned addr);
    uint16_t GetRemoteAddr() const;
    // One access at REMOTE_UPDATE base + offset (16-bit), on a fresh bus.
    bool QLT_Offset_Write(unsigned bus, uint16_t offset, const uint8_t* data,
                          unsigned len);
    bool QLT_Offset_Read(unsigned bus, uint16_t offset, uint8_t& out);

    // Loads the image file (or the first "*.fnl*" entry of a folder).
    static bool ReadImage(const std::string& path, std::vector<uint8_t>& image,
                          long& size);
    bool RMUpdate(unsigned bus, long& size, std::vector<uint8_t>& image);

    // The passwords every handle uses; set once before any device work.
    static void setPasswords(RmPasswords passwords);

  private:
    FuncAreaMap funcAreas;
};

// Handle n belongs to OAM n, on I2C bus rmBusTable[n].
extern std::array<RMhandle, oamCount> rmHandles;
inline constexpr std::array<unsigned, oamCount> rmBusTable = {5, 6,  7,  8,
                                                              9, 10, 11, 0};

// Discovers and logs the areas of all eight RMs.
void FindAllFunctionArea();

} // namespace fusewarden
