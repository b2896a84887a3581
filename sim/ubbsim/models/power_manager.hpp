#pragma once

// What the control side may do to a power-manager device beyond its
// registers: give it an image as if it had been programmed.

#include "../device.hpp"

namespace ubbsim
{

class ProgrammableImage
{
  public:
    virtual ~ProgrammableImage() = default;
    // The device then holds image, authenticated, and reports its SHA-256.
    virtual void loadImage(const Bytes& image) = 0;
};

} // namespace ubbsim
