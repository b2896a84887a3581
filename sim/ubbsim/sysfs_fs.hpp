#pragma once

// The sysfs files of the I2C core that busdock uses, served by a second
// FUSE mount whose tree the board environment binds over /sys:
//   bus/i2c/devices/i2c-N/new_device, delete_device   (slave back ends)
//   bus/i2c/devices/N-1AAA/slave-mqueue  one queued message per read,
//                                        POLLPRI while one is queued
//   bus/i2c/devices/14-0050/eeprom       the FRU EEPROM, read over the bus
//   devices/platform/.../XXXXXXXX.i2c-bus/i2cctrl   "reset" is counted

#include "board.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct fuse;

namespace ubbsim
{

class SysfsServer
{
  public:
    SysfsServer(Board& board, std::mutex& lock, std::string mountpoint);
    ~SysfsServer();
    SysfsServer(const SysfsServer&) = delete;
    SysfsServer& operator=(const SysfsServer&) = delete;

    // Mounts and serves on a thread of its own; false if it cannot mount.
    bool start();
    void stop();

    struct State;

  private:
    std::unique_ptr<State> state_;
    std::string mountpoint_;
    fuse* fs_ = nullptr;
    std::thread thread_;
};

} // namespace ubbsim
