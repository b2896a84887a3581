#pragma once

// The JTAG class: IR and DR shifts with per-direction options (repeat,
// retry until an expected TDO pattern, TCK pulses around the shift, the
// end state), the TAP state, the TCK frequency as a divisor of 200 MHz,
// and the header's enable and TRST.  csJtag is the composite that carries
// one jtag member on a header of its own.

#include "classes/base.hpp"
#include "hal/jtag.hpp"

#include <vector>

namespace pelko::classes
{

struct JtagShiftOptions
{
    bool repeatEnabled = false;
    int32_t repeatCount = 0;
    bool retryEnabled = false;
    int32_t retryCount = 0;
    int32_t preTck = 0;
    int32_t postTck = 0;
    std::vector<uint8_t> tdoMask;
    std::vector<uint8_t> tdoExpected;
    uint32_t tdoExpectedBits = 0;
    int32_t terminationState = 1; // Run-Test/Idle
};

// The largest shift result: the size of a request.
inline constexpr uint64_t maxShiftResult = 4194304;
inline constexpr uint32_t tckBaseHz = 200000000;

class jtag : public base
{
  public:
    jtag(const char* name, hal::IJtag& jtag, hal::IHeader& header, int pre,
         int post);

  private:
    uint32_t shiftIR(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t shiftDR(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t optionTdoExpectedGet(inputStream&, outputStream&, statusStream&,
                                  statusStream&);
    uint32_t optionTdoExpectedSet(inputStream&, outputStream&, statusStream&,
                                  statusStream&);
    uint32_t optionRetryGet(inputStream&, outputStream&, statusStream&,
                            statusStream&);
    uint32_t optionRetrySet(inputStream&, outputStream&, statusStream&,
                            statusStream&);
    uint32_t optionRepeatGet(inputStream&, outputStream&, statusStream&,
                             statusStream&);
    uint32_t optionRepeatSet(inputStream&, outputStream&, statusStream&,
                             statusStream&);
    uint32_t optionTerminationStateGet(inputStream&, outputStream&,
                                       statusStream&, statusStream&);
    uint32_t optionTerminationStateSet(inputStream&, outputStream&,
                                       statusStream&, statusStream&);
    uint32_t optionPrePostTckGet(inputStream&, outputStream&, statusStream&,
                                 statusStream&);
    uint32_t optionPrePostTckSet(inputStream&, outputStream&, statusStream&,
                                 statusStream&);
    uint32_t enableSet(inputStream&, outputStream&, statusStream&,
                       statusStream&);
    uint32_t enableGet(inputStream&, outputStream&, statusStream&,
                       statusStream&);
    uint32_t ioTrstSet(inputStream&, outputStream&, statusStream&,
                       statusStream&);
    uint32_t ioTrstGet(inputStream&, outputStream&, statusStream&,
                       statusStream&);
    uint32_t tapStateSet(inputStream&, outputStream&, statusStream&,
                         statusStream&);
    uint32_t tapStateGet(inputStream&, outputStream&, statusStream&,
                         statusStream&);
    uint32_t optionTckFrequencySet(inputStream&, outputStream&, statusStream&,
                                   statusStream&);
    uint32_t optionTckFrequencyGet(inputStream&, outputStream&, statusStream&,
                                   statusStream&);

    uint32_t shift(int direction, JtagShiftOptions& options, inputStream& in,
                   outputStream& out);
    // Runs the repetitions into shiftBuffer_; resultSize is already set.
    uint32_t shiftRepetitions(int direction, const JtagShiftOptions& options,
                              uint8_t* in, uint32_t numBits, uint64_t n,
                              uint64_t repetitions);

    hal::IJtag& jtag_;
    hal::IJtag_nonDestructiveRead* nonDestructiveRead_;
    hal::IJtag_tapState* tapState_;
    hal::IJtag_tckFrequency* tckFrequency_;
    hal::IHeader& header_;
    hal::IHeader_setEnabled* setEnabled_;
    hal::IHeader_trst* trst_;
    std::vector<uint8_t> shiftBuffer_;
    JtagShiftOptions ir_;
    JtagShiftOptions dr_;
};

// The header status reply of one or more headers: name, connected,
// changed, conflicted each, then an empty conflict list.
uint32_t headerStatusReply(outputStream& out,
                           std::initializer_list<hal::IHeader*> headers);

class csJtag : public base
{
  public:
    csJtag(const char* name, hal::IJtag& jtagHw, hal::IHeader& header);

  private:
    uint32_t headerStatusGet(inputStream&, outputStream&, statusStream&,
                             statusStream&);

    jtag jtag_;
    hal::IHeader& header_;
    hal::IHeader_changeDetect* changeDetect_;
};

// Texts shared by the headers of several classes.
inline constexpr const char* headerStatusSignature =
    "struct { struct { string name; bool connected; bool changed; bool "
    "conflicted; } [] hdrs; struct { } [] conflicts; } "
    "tulka.headerStatusGet(void)";

inline char yesNo(const void* part)
{
    return part != nullptr ? 'Y' : 'N';
}

// Logs the unreadable request and replies 1002 with the given values.
template <class Data>
uint32_t inputError(outputStream& out, Data&& data);
uint32_t inputError(outputStream& out);

} // namespace pelko::classes

#include "debug_log.hpp"

template <class Data>
uint32_t pelko::classes::inputError(outputStream& out, Data&& data)
{
    debugLog(1, "Input stream error");
    return reply(out, 1002, std::forward<Data>(data));
}
