/*
 * Declares the remote face of the debug-request hardware. Each handler has the same four-stream
 * shape, so the constructor can register it by name through add, and the stored interface pointers
 * decide which handlers are registered. The objects keep no copy of the hardware state: a handler
 * asks or changes the hardware when it is called.
 */
#pragma once

// The debug-request class (DBREQ, DBRDY, their snapshots and masks, the
// rules that raise DBREQ, the pulse width, the trigger channels, power
// good and reset) and cpuDebug, the processor debug port that joins a jtag
// and a tulka member on one header.

#include "classes/jtag.hpp"
#include "hal/tulka.hpp"

namespace pelko::classes
{

// Clocks of the DBREQ pulse per microsecond.
inline constexpr uint32_t dbreqClocksPerUs = 25;

class tulka : public base
{
  public:
    // triggers may be null, and then no trigger method is registered; the other arguments are
    // required.
    tulka(const char* name, hal::ITulka& tulka, hal::ITriggers* triggers,
          hal::IHeader& header);

  private:
    using Handler = uint32_t (tulka::*)(inputStream&, outputStream&,
                                        statusStream&, statusStream&);
// Gives each handler exactly the type Handler names, which add needs to accept its address.
#define PELKO_TULKA_METHOD(m)                                                  \
    uint32_t m(inputStream&, outputStream&, statusStream&, statusStream&)
    PELKO_TULKA_METHOD(ioDbreqGet);
    PELKO_TULKA_METHOD(ioDbreqSet);
    PELKO_TULKA_METHOD(ioDbrdyGet);
    PELKO_TULKA_METHOD(enableGet);
    PELKO_TULKA_METHOD(headerStatusGet);
    PELKO_TULKA_METHOD(optionFrequencyGet);
    PELKO_TULKA_METHOD(ioDbrdySnapshotGet);
    PELKO_TULKA_METHOD(ioDbrdySnapshotClear);
    PELKO_TULKA_METHOD(ioDbreqSourceSnapshotGet);
    PELKO_TULKA_METHOD(ioDbreqSourceSnapshotClear);
    PELKO_TULKA_METHOD(ioResetGet);
    PELKO_TULKA_METHOD(ioPwrokGet);
    PELKO_TULKA_METHOD(optionTriggerSetupSet);
    PELKO_TULKA_METHOD(optionTriggerSetupGet);
    PELKO_TULKA_METHOD(ioTriggerSet);
    PELKO_TULKA_METHOD(ioTriggerGet);
    PELKO_TULKA_METHOD(optionDbreqOnTriggerSet);
    PELKO_TULKA_METHOD(optionDbreqOnTriggerGet);
    PELKO_TULKA_METHOD(optionDbreqOnDbrdySet);
    PELKO_TULKA_METHOD(optionDbreqOnDbrdyGet);
    PELKO_TULKA_METHOD(optionDbreqOnResetSet);
    PELKO_TULKA_METHOD(optionDbreqOnResetGet);
    PELKO_TULKA_METHOD(optionDbreqPulseWidthSet);
    PELKO_TULKA_METHOD(optionDbreqPulseWidthGet);
    PELKO_TULKA_METHOD(optionDbrdyMaskSet);
    PELKO_TULKA_METHOD(optionDbrdyMaskGet);
    PELKO_TULKA_METHOD(enableSet);
    PELKO_TULKA_METHOD(headerStatusClear);
#undef PELKO_TULKA_METHOD

    // Handlers are private, so their addresses are taken inside the class and passed on here.
    void add(const char* name, const char* signature, Handler handler)
    {
        addMethod(*this, name, signature, true, handler);
    }

    hal::IHeader& header_;
    // Null when the header does not implement the interface. The same rule holds for the other
    // optional pointers below; none of them is owned.
    hal::IHeader_setEnabled* setEnabled_;
    hal::IHeader_changeDetect* changeDetect_;
    hal::ITulka& tulka_;
    hal::ITulka_dbrdyMask* dbrdyMask_;
    hal::ITulka_dbrdySnapshot* dbrdySnapshot_;
    hal::ITulka_dbreqOnDbrdy* dbreqOnDbrdy_;
    hal::ITulka_dbreqOnReset* dbreqOnReset_;
    hal::ITulka_dbreqOnTrigger* dbreqOnTrigger_;
    hal::ITulka_dbreqPulseWidthSet* pulseWidthSet_;
    hal::ITulka_dbreqSourceSnapshot* sourceSnapshot_;
    hal::ITulka_pwrokGet* pwrokGet_;
    hal::ITulka_resetGet* resetGet_;
    hal::ITriggers* triggers_;
    hal::ITriggers_manual* manual_;
};

class cpuDebug : public base
{
  public:
    cpuDebug(const char* name, hal::IJtag& jtagHw, hal::IHeader& header,
             hal::ITriggers& triggers, hal::ITulka& tulkaHw, int pre, int post);

  private:
    // Held by value, so both live exactly as long as the cpuDebug that offers them.
    jtag jtag_;
    tulka tulka_;
};

} // namespace pelko::classes
