/*
 * Declares the method classes for LPC POST codes and ROM emulation, and the composite that
 * contains one of each. The handlers are private and share one signature, so they are reached
 * through the registration done in the constructors.
 */
#pragma once

// The host's LPC bus: POST codes from the KCS device's FIFO, and the ROM
// emulation interface, as members of the lpc composite.

#include "classes/base.hpp"
#include "hal/lpc.hpp"

#include <functional>

namespace pelko::classes
{

class lpcPostCode : public base
{
  public:
    lpcPostCode(const char* name, hal::ILpcPostCode& postCode);

  private:
// Spares repeating the four stream parameters. All three classes below use it, so it is undefined
// only after the last handler declaration and doesn't leak to includers.
#define PELKO_LPC_METHOD(m)                                                    \
    uint32_t m(inputStream&, outputStream&, statusStream&, statusStream&)
    PELKO_LPC_METHOD(postCodeGet);
    PELKO_LPC_METHOD(fifoSizeGet);
    PELKO_LPC_METHOD(fifoGet);
    PELKO_LPC_METHOD(fifoClear);
    PELKO_LPC_METHOD(fifoStatusGet);
    PELKO_LPC_METHOD(fifoStatusClear);
    PELKO_LPC_METHOD(optionPortSet);
    PELKO_LPC_METHOD(optionPortGet);
    PELKO_LPC_METHOD(optionPassiveSet);
    PELKO_LPC_METHOD(optionPassiveGet);
    PELKO_LPC_METHOD(optionFifoCircularSet);
    PELKO_LPC_METHOD(optionFifoCircularGet);
    PELKO_LPC_METHOD(optionFifoDiscardSet);
    PELKO_LPC_METHOD(optionFifoDiscardGet);
    PELKO_LPC_METHOD(optionFifoAutoResetSet);
    PELKO_LPC_METHOD(optionFifoAutoResetGet);
    PELKO_LPC_METHOD(enableSet);
    PELKO_LPC_METHOD(enableGet);

    // A FIFO option flag: 0 circular, 1 discard, 2 auto-reset.
    uint32_t fifoOptionGet(outputStream& out, int which);
    // Reads one byte as a boolean and passes it to set, unless the input stream has an error.
    uint32_t boolSet(inputStream& in, outputStream& out,
                     const std::function<int(bool)>& set);

    hal::ILpcPostCode& postCode_;
    // The object behind postCode_ seen through its FIFO interface, or null if it has none. Not
    // owned.
    hal::ILpcPostCode_fifo* fifo_;
};

class lpcRomEmulation : public base
{
  public:
    lpcRomEmulation(const char* name, hal::ILpcRomEmulator& rom);

  private:
    PELKO_LPC_METHOD(enableGet);
    PELKO_LPC_METHOD(enableSet);
    PELKO_LPC_METHOD(optionRomTypeGet);
    PELKO_LPC_METHOD(optionRomTypeSet);
    PELKO_LPC_METHOD(sramGet);
    PELKO_LPC_METHOD(sramSet);
    PELKO_LPC_METHOD(sramSizeGet);

    hal::ILpcRomEmulator& rom_;
};

class lpc : public base
{
  public:
    lpc(const char* name, hal::ILpcPostCode& postCode,
        hal::ILpcRomEmulator& rom);

  private:
    PELKO_LPC_METHOD(headerConnectGet);
#undef PELKO_LPC_METHOD

    lpcPostCode postCode_;
    lpcRomEmulation rom_;
    // Refers to the same HAL object that postCode_ was built with; kept here because the member's
    // own reference is private.
    hal::ILpcPostCode& postCodeHw_;
};

} // namespace pelko::classes
