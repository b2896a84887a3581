#pragma once

// CTF and eFuse fault checks of the QZ700 area: each fault is reported once
// per occurrence and re-armed when the device reads 0.

#include "rm.hpp"

#include <array>

namespace fusewarden
{

class FaultWatch
{
  public:
    void CTF_Detection(RMhandle& handle, int oam);
    void eFuse_Detection(RMhandle& handle, int oam);

  private:
    std::array<bool, oamCount> ctfReported{};
    std::array<bool, oamCount> efuseReported{};
};

} // namespace fusewarden
