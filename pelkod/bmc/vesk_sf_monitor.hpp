#pragma once

// The soft-fuse notify monitor: every edge of VESK_SOFT_FUSE_NOTIFY plays
// the cool-reset script on the debug chain.  Start-up does not start it (it
// only checks that the line exists); it is here for the boards that need it.

#include "bmc/jtag_hw.hpp"

#include <gpiod.hpp>

#include <atomic>
#include <chrono>

namespace bmc
{

class VeskSfMonitor
{
  public:
    explicit VeskSfMonitor(JtagHw& jtag) : jtag_(jtag) {}

    // Both-edge events on the line, consumer "pelkod"; false (logged) when
    // the line or its event descriptor cannot be had.
    bool requestGPIOEvents();

    // Waits for edges and plays the script once per edge, until a wait
    // fails or stop() is called.
    void scheduleEventHandler();

    void stop()
    {
        running_ = false;
    }

  private:
    JtagHw& jtag_;
    gpiod::line line_;
    std::atomic<bool> running_{true};
};

} // namespace bmc
