#pragma once

// What the relay and multiplexer classes need of the board.

#include <cstdint>
#include <map>
#include <string>

namespace pelko::hal
{

class IRelay
{
  public:
    virtual ~IRelay() = default;
    virtual int set(bool closed) = 0;
    virtual int get(bool& closed) = 0;
};

class IRelay_pulse
{
  public:
    virtual ~IRelay_pulse() = default;
    virtual int pulse(uint32_t& milliseconds) = 0;
};

class IMux
{
  public:
    virtual ~IMux() = default;
    virtual int set(int setting) = 0;
    virtual int get(int& setting) = 0;
    virtual int options(std::map<int, std::string>& options) = 0;
};

} // namespace pelko::hal
