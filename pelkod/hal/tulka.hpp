/*
 * Abstract contracts for driving and watching the debug-request handshake. ITulka holds the part
 * that a back end must implement in full; each ITulka_ class adds one ability by separate
 * inheritance, so a board can lack it without stub methods. The trigger channels form a second,
 * independent family, where a whole TriggerSetup is written or read in one call. Values come back
 * through references, and the int carries the result.
 */
#pragma once

// What the debug-request class needs of the board: the DBREQ/DBRDY
// handshake with its optional parts, and the trigger channels.

#include <cstdint>

namespace pelko::hal
{

class ITulka
{
  public:
    virtual ~ITulka() = default;
    virtual int dbreqGet(bool& asserted) = 0;
    virtual int dbreqSet(bool asserted) = 0;
    virtual int dbrdyGet(uint8_t& bits) = 0;
    virtual int dbreqPulseWidthGet(int& microseconds) = 0;
};

class ITulka_dbrdyMask
{
  public:
    virtual ~ITulka_dbrdyMask() = default;
    virtual int dbrdyMaskSet(uint8_t bits) = 0;
    virtual int dbrdyMaskGet(uint8_t& bits) = 0;
};

// A snapshot stays apart from the live bits of dbrdyGet and has its own clear call.
class ITulka_dbrdySnapshot
{
  public:
    virtual ~ITulka_dbrdySnapshot() = default;
    virtual int dbrdySnapshotGet(uint8_t& bits) = 0;
    virtual int dbrdySnapshotClear() = 0;
};

class ITulka_dbreqOnDbrdy
{
  public:
    virtual ~ITulka_dbreqOnDbrdy() = default;
    virtual int dbreqOnDbrdySet(bool enabled) = 0;
    virtual int dbreqOnDbrdyGet(bool& enabled) = 0;
};

class ITulka_dbreqOnReset
{
  public:
    virtual ~ITulka_dbreqOnReset() = default;
    virtual int dbreqOnResetSet(bool enabled) = 0;
    virtual int dbreqOnResetGet(bool& enabled) = 0;
};

// The four settings are written in one call and read back in one call, so a caller changing one
// must pass the other three again.
class ITulka_dbreqOnTrigger
{
  public:
    virtual ~ITulka_dbreqOnTrigger() = default;
    virtual int dbreqOnTriggerSet(bool enable, int source, bool sourceInvert,
                                  int event) = 0;
    virtual int dbreqOnTriggerGet(bool& enable, int& source, bool& sourceInvert,
                                  int& event) = 0;
};

class ITulka_dbreqPulseWidthSet
{
  public:
    virtual ~ITulka_dbreqPulseWidthSet() = default;
    // The width is a non-const reference, so a back end can write back a value other than the one
    // asked for. Reading the width is part of ITulka and works without this class.
    virtual int dbreqPulseWidthSet(int& microseconds) = 0;
};

class ITulka_dbreqSourceSnapshot
{
  public:
    virtual ~ITulka_dbreqSourceSnapshot() = default;
    virtual int dbreqSourceSnapshotGet(int& source) = 0;
    virtual int dbreqSourceSnapshotClear() = 0;
};

class ITulka_pwrokGet
{
  public:
    virtual ~ITulka_pwrokGet() = default;
    virtual int pwrokGet(bool& ok) = 0;
};

class ITulka_resetGet
{
  public:
    virtual ~ITulka_resetGet() = default;
    virtual int resetGet(bool& inReset) = 0;
};

// Carries its own channel number, which is why triggerSetupSet takes no separate channel while
// triggerSetupGet does.
struct TriggerSetup
{
    int32_t channel = 0;
    int32_t direction = 0;
    int32_t level = 0;
    int32_t inputPolarity = 0;
    int32_t outputPolarity = 0;
    int32_t outputSource = 0;
    int32_t outputEvent = 0;
    int32_t outputPulseWidth = 0;
};

class ITriggers
{
  public:
    virtual ~ITriggers() = default;
    virtual int triggerSetupSet(const TriggerSetup& setup) = 0;
    virtual int triggerSetupGet(int channel, TriggerSetup& setup) = 0;
};

class ITriggers_manual
{
  public:
    virtual ~ITriggers_manual() = default;
    virtual int triggerSet(int channel, bool asserted) = 0;
    virtual int triggerGet(int channel, bool& asserted) = 0;
};

} // namespace pelko::hal
