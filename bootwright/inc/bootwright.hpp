#pragma once

// bootwright's process-wide state: the power context that every power step,
// the power monitor and the D-Bus thread share, and the few static objects
// that live for the whole process.

#include <array>
#include <atomic>
#include <cstdint>

// A field shared between threads without a lock.  No reader draws a
// conclusion from the order of two fields' changes, so relaxed loads and
// stores suffice; the wrapper keeps the call sites plain reads and writes.
template <typename T>
class Relaxed
{
  public:
    constexpr Relaxed(T initial = T{}) noexcept : value(initial) {}
    Relaxed(const Relaxed&) = delete;
    Relaxed& operator=(const Relaxed&) = delete;

    operator T() const noexcept
    {
        return value.load(std::memory_order_relaxed);
    }
    Relaxed& operator=(T next) noexcept
    {
        value.store(next, std::memory_order_relaxed);
        return *this;
    }

  private:
    std::atomic<T> value;
};

// bootwright's view of the board's power state.  Created once by main
// before any thread starts, all zero; everyone else refers to that one
// instance.
struct PowerContext
{
    PowerContext() = default;
    PowerContext(const PowerContext&) = delete;
    PowerContext& operator=(const PowerContext&) = delete;
    PowerContext(PowerContext&&) = delete;
    PowerContext& operator=(PowerContext&&) = delete;

    // The hot-swap controllers or module power good failed while powered.
    Relaxed<bool> modulePowerFault;
    // A base power transition requested by the host is under way.
    Relaxed<bool> monitorSuspended;
    // The program's own copy of the Power_Status properties.
    Relaxed<bool> standbyOn;
    Relaxed<bool> baseOn;
    Relaxed<bool> ubbFpgaStatus;
    Relaxed<bool> smcFpgaStatus;
    Relaxed<bool> serverReset;
    // Bit n: OAM n present (inverted UBB FPGA register 0x63), and the
    // module power-good register 0x61, both as base power-on completed.
    Relaxed<uint8_t> oamPresentMask;
    Relaxed<uint8_t> modulePowerGood;
    Relaxed<bool> oamErrorInjection;
    // Configured by this process, or found configured on a warm reset or
    // a restart of the daemon.
    Relaxed<bool> ubbFpgaConfigured;
    // This start is a restart of the daemon on a running SMC (set by main
    // before any thread starts).
    Relaxed<bool> restartedOnRunningSmc;
    // Rail event number of the last failed power good, or a base power-on
    // stage code; 0 names no event.
    Relaxed<uint32_t> lastPowerFaultEvent;
};

// Accelerator product code of the UBB and of each OAM; 0 is unknown.
using ProductId = int32_t;

constexpr int oamCount = 8;

// Products found by the FRU identification; main thread only.
extern std::array<ProductId, oamCount> oamProductIds;
extern ProductId ubbProductId;

// The IBC address probe of an OAM happens at most once per run; touched only
// by the thread that runs base power-on.
extern std::array<bool, oamCount> ibcAddressTested;
