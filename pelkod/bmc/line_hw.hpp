#pragma once

// The back ends on the board's GPIO lines: the debug header (TRST), the
// debug-request handshake (DBREQ, power good) and the four button relays.
// Every output line is active low and requested with the level it gets.

#include "hal/jtag.hpp"
#include "hal/relay.hpp"
#include "hal/tulka.hpp"

namespace bmc
{

class HeaderHw :
    public pelko::hal::IHeader,
    public pelko::hal::IHeader_changeDetect,
    public pelko::hal::IHeader_setEnabled,
    public pelko::hal::IHeader_trst
{
  public:
    explicit HeaderHw(int fd) : fd_(fd) {}

    int connectedGet(bool& connected, const char*& name) override;
    int enabledGet(bool& enabled) override;
    int conflictGet(bool& conflicted) override;
    int changedGet(bool& changed) override;
    int changedClear() override;
    int enabledSet(bool enabled) override;
    int trstSet(bool asserted) override;
    int trstGet(bool& asserted) override;

  private:
    [[maybe_unused]] int fd_;
    bool enabled_ = true;
    bool trstAsserted_ = false;
};

class TulkaHw :
    public pelko::hal::ITulka,
    public pelko::hal::ITulka_dbrdyMask,
    public pelko::hal::ITulka_dbrdySnapshot,
    public pelko::hal::ITulka_dbreqOnDbrdy,
    public pelko::hal::ITulka_dbreqOnReset,
    public pelko::hal::ITulka_dbreqOnTrigger,
    public pelko::hal::ITulka_dbreqPulseWidthSet,
    public pelko::hal::ITulka_dbreqSourceSnapshot,
    public pelko::hal::ITulka_pwrokGet,
    public pelko::hal::ITulka_resetGet
{
  public:
    // Deasserts DBREQ and probes the system type on the JTAG device.
    explicit TulkaHw(int fd);

    int dbreqGet(bool& asserted) override;
    int dbreqSet(bool asserted) override;
    int dbrdyGet(uint8_t& bits) override;
    int dbreqPulseWidthGet(int& microseconds) override;
    int dbrdyMaskSet(uint8_t bits) override;
    int dbrdyMaskGet(uint8_t& bits) override;
    int dbrdySnapshotGet(uint8_t& bits) override;
    int dbrdySnapshotClear() override;
    int dbreqOnDbrdySet(bool enabled) override;
    int dbreqOnDbrdyGet(bool& enabled) override;
    int dbreqOnResetSet(bool enabled) override;
    int dbreqOnResetGet(bool& enabled) override;
    int dbreqOnTriggerSet(bool enable, int source, bool sourceInvert,
                          int event) override;
    int dbreqOnTriggerGet(bool& enable, int& source, bool& sourceInvert,
                          int& event) override;
    int dbreqPulseWidthSet(int& microseconds) override;
    int dbreqSourceSnapshotGet(int& source) override;
    int dbreqSourceSnapshotClear() override;
    int pwrokGet(bool& ok) override;
    int resetGet(bool& inReset) override;

  private:
    [[maybe_unused]] int fd_;
    bool dbreqAsserted_ = false;
    bool onDbrdy_ = true;
    bool onReset_ = false;
    bool onTrigger_ = false;
    int triggerSource_ = 2;
    bool triggerInvert_ = false;
    int triggerEvent_ = 3;
    int pulseClocks_ = 24750;
    int clocksPerUs_ = 25;
    uint8_t dbrdyMask_ = 0;
};

class RelayHw : public pelko::hal::IRelay, public pelko::hal::IRelay_pulse
{
  public:
    // Drives the relay's button line open (1).
    RelayHw(int fd, int index);

    int set(bool closed) override;
    int get(bool& closed) override;
    int pulse(uint32_t& milliseconds) override;

    // The longest pulse: the server serves nobody while it lasts.
    static constexpr uint32_t maxPulseMs = 60000;

  private:
    [[maybe_unused]] int fd_;
    int index_;
    bool closed_ = false;
};

} // namespace bmc
