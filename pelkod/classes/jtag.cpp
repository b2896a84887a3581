/*
 * Serves JTAG calls: setters and shifts read their arguments from the input stream, check them,
 * and answer through reply or inputError. The two shift calls share shift, which takes its
 * settings from ir_ or dr_; the option setters change these records, and the values hold until
 * they are set again. shift checks the request and the header, sizes shiftBuffer_ and leaves the
 * transfers to shiftRepetitions. Optional hardware features are looked up once in the constructor,
 * and a missing one either leaves its methods unregistered or makes them answer 1007. csJtag wraps
 * one jtag and reports its header through headerStatusReply.
 */
#include "classes/jtag.hpp"

#include "debug_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pelko::classes
{

namespace
{

// Rounds up to whole bytes: 0 bits give 0, 8 give 1 and 12 give 2. The parameter is 64 bits wide
// so that adding 7 to a count near UINT32_MAX does not wrap round to a tiny size.
constexpr uint32_t bytesOf(uint64_t bits)
{
    return static_cast<uint32_t>((bits + 7) / 8);
}

// IR and DR shifts accept different end states; only 0 and 1 pass both this check and validDrEnd.
// The default of 1 in JtagShiftOptions is therefore valid for either direction.
bool validIrEnd(int32_t s)
{
    return s == 0 || s == 1 || s == 11 || s == 13;
}

bool validDrEnd(int32_t s)
{
    return s == 0 || s == 1 || s == 4 || s == 6;
}

// Sends the bit pattern of the double as a 64-bit integer. memcpy is the way to get at the bits
// without breaking the aliasing rules.
void writeF64(outputStream& out, double v)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    out.writeU64(bits);
}

void writeBool(outputStream& out, bool v)
{
    out.writeByte(v ? 1 : 0);
}

// Only the TDO side is masked: TDO 0xA5 with mask 0x0F matches expected 0x05, but never 0xA5,
// because an expected bit outside the mask cannot be met. The compare covers whole bytes, so for a
// 5-bit pattern the mask also decides whether the three spare bits of the byte count. The caller
// must make sure that all three arrays hold length bytes.
bool matches(const uint8_t* tdo, const JtagShiftOptions& o, uint32_t length)
{
    for (uint32_t k = 0; k < length; ++k)
    {
        if ((tdo[k] & o.tdoMask[k]) != o.tdoExpected[k])
        {
            return false;
        }
    }
    return true;
}

} // namespace

// For calls that return no values: the empty callback adds nothing to the 1002 reply.
uint32_t inputError(outputStream& out)
{
    return inputError(out, [] {});
}

// Each dynamic_cast gives null when the hardware or header object lacks that interface. The
// results never change afterwards, so the set of registered methods stays in step with the
// pointers for the life of the object.
jtag::jtag(const char* name, hal::IJtag& jtagHw, hal::IHeader& header, int pre,
           int post) :
    base(name, "jtag", 1, 2, 9),
    jtag_(jtagHw),
    nonDestructiveRead_(dynamic_cast<hal::IJtag_nonDestructiveRead*>(&jtagHw)),
    tapState_(dynamic_cast<hal::IJtag_tapState*>(&jtagHw)),
    tckFrequency_(dynamic_cast<hal::IJtag_tckFrequency*>(&jtagHw)),
    header_(header),
    setEnabled_(dynamic_cast<hal::IHeader_setEnabled*>(&header)),
    trst_(dynamic_cast<hal::IHeader_trst*>(&header))
{
    // Both directions start with the same TCK counts, for example 5 and 5 under csJtag;
    // optionPrePostTckSet can set them apart later.
    for (JtagShiftOptions* o : {&ir_, &dr_})
    {
        o->preTck = pre;
        o->postTck = post;
    }
    debugLog(5, " --> JTAG HAL implements hal::IJtag_nonDestructiveRead: %c",
             yesNo(nonDestructiveRead_));
    debugLog(5, " --> JTAG HAL implements hal::IJtag_tapState: %c",
             yesNo(tapState_));
    debugLog(5, " --> JTAG HAL implements hal::IJtag_tckFrequency: %c",
             yesNo(tckFrequency_));
    addMethod(*this, "shiftIR",
              "char [] jtag.shiftIR(int numBits, char inData[])", true,
              &jtag::shiftIR);
    addMethod(*this, "shiftDR",
              "char [] jtag.shiftDR(int numBits, char inData[])", true,
              &jtag::shiftDR);
    addMethod(*this, "optionTdoExpectedGet",
              "struct { int irBits; char irMask[]; char irExpected[]; int "
              "drBits; char drMask[]; char drExpected[]; } "
              "jtag.optionTdoExpectedGet(void)",
              true, &jtag::optionTdoExpectedGet);
    addMethod(*this, "optionTdoExpectedSet",
              "void jtag.optionTdoExpectedSet(int irBits, char irMask[], char "
              "irExpected[], int drBits, char drMask[], char drExpected[])",
              true, &jtag::optionTdoExpectedSet);
    addMethod(*this, "optionRetryGet",
              "struct { int irCnt; bool irEn; int drCnt; bool drEn } "
              "jtag.optionRetryGet(void)",
              true, &jtag::optionRetryGet);
    addMethod(*this, "optionRetrySet",
              "void jtag.optionRetrySet(int irCnt, bool irEn, int drCnt, bool "
              "drEn)",
              true, &jtag::optionRetrySet);
    addMethod(*this, "optionRepeatGet",
              "struct { int irCnt; bool irEn; int drCnt; bool drEn } "
              "jtag.optionRepeatGet(void)",
              true, &jtag::optionRepeatGet);
    addMethod(*this, "optionRepeatSet",
              "void jtag.optionRepeatSet(int irCnt, bool irEn, int drCnt, "
              "bool drEn)",
              true, &jtag::optionRepeatSet);
    addMethod(*this, "optionTerminationStateGet",
              "struct { int irTermState; int drTermState } "
              "jtag.optionTerminationStateGet(void)",
              true, &jtag::optionTerminationStateGet);
    addMethod(*this, "optionTerminationStateSet",
              "void jtag.optionTerminationStateSet(int irTermState, int "
              "drTermState)",
              true, &jtag::optionTerminationStateSet);
    addMethod(*this, "optionPrePostTckGet",
              "struct { int irPre; int irPost; int drPre; int drPost; } "
              "jtag.optionPrePostTckGet(void)",
              true, &jtag::optionPrePostTckGet);
    addMethod(*this, "optionPrePostTckSet",
              "void jtag.optionPrePostTckSet(int irPre, int irPost, int drPre, "
              "int drPost)",
              true, &jtag::optionPrePostTckSet);
    // The enable and TRST methods are registered whatever the header can do; their handlers test
    // setEnabled_ and trst_ themselves and answer 1007 where the interface is needed but missing.
    addMethod(*this, "enableSet", "void jtag.enableSet(bool)", true,
              &jtag::enableSet);
    addMethod(*this, "enableGet", "bool jtag.enableGet(void)", true,
              &jtag::enableGet);
    addMethod(*this, "ioTrstSet",
              "void jtag.ioTrstSet(bool assert, bool enable)", true,
              &jtag::ioTrstSet);
    addMethod(*this, "ioTrstGet",
              "struct { bool asserted, bool enabled } jtag.ioTrstGet(void)",
              true, &jtag::ioTrstGet);
    // The TAP state handlers use tapState_ without a null test, so they may only be registered
    // when it is set. The same holds for tckFrequency_ and the two frequency methods below.
    if (tapState_ != nullptr)
    {
        addMethod(*this, "tapStateSet", "void jtag.tapStateSet(int state)",
                  true, &jtag::tapStateSet);
        addMethod(*this, "tapStateGet", "int jtag.tapStateGet(void)", true,
                  &jtag::tapStateGet);
    }
    if (tckFrequency_ != nullptr)
    {
        addMethod(*this, "optionTckFrequencySet",
                  "void jtag.optionTckFrequencySet(double freqHz)", true,
                  &jtag::optionTckFrequencySet);
        addMethod(*this, "optionTckFrequencyGet",
                  "double freqHz jtag.optionTckFrequencyGet(void)", true,
                  &jtag::optionTckFrequencyGet);
    }
    methodsComplete();
}

// Direction 0 goes with ir_ and direction 1 with dr_; the number reaches the hardware while the
// record supplies the options, so the two must be changed together.
uint32_t jtag::shiftIR(inputStream& in, outputStream& out, statusStream&,
                       statusStream&)
{
    return shift(0, ir_, in, out);
}

uint32_t jtag::shiftDR(inputStream& in, outputStream& out, statusStream&,
                       statusStream&)
{
    return shift(1, dr_, in, out);
}

// Checks run from the request to the header to the result size, and no transfer starts until all
// have passed. Each exit hands over the same tdo callback, so a refused shift carries an empty
// array instead of none.
uint32_t jtag::shift(int direction, JtagShiftOptions& o, inputStream& in,
                     outputStream& out)
{
    const uint32_t numBits = in.readU32();
    const std::string_view data = in.readString();
    // Kept in 64 bits for the size product below. With at most 2^29 bytes per shift and 2^31
    // repetitions it stays near 2^60 and cannot overflow.
    const uint64_t n = bytesOf(numBits);
    uint64_t resultSize = 0;
    // Captures resultSize by reference: it writes zero bytes until the size is set below, and the
    // full result after that.
    auto tdo = [&] {
        out.writeBytes(shiftBuffer_.data(), static_cast<uint32_t>(resultSize));
    };
    // A short input array or an expected pattern longer than the shift
    // would have the transfer or the compare read past their bytes.
    if (in.error() || data.size() < n ||
        (o.retryEnabled && o.tdoExpectedBits > numBits))
    {
        return inputError(out, tdo);
    }
    bool connected = false;
    const char* name = nullptr;
    // A missing connection is reported before a disabled header. An error from the header itself
    // takes precedence over 2004, and likewise over 2003 below, since the flag then means nothing.
    if (int rc = header_.connectedGet(connected, name); rc != 0 || !connected)
    {
        return reply(out, rc != 0 ? static_cast<uint32_t>(rc) : 2004, tdo);
    }
    bool enabled = false;
    if (int rc = header_.enabledGet(enabled); rc != 0 || !enabled)
    {
        return reply(out, rc != 0 ? static_cast<uint32_t>(rc) : 2003, tdo);
    }
    // repeatCount is the number of extra shifts, so 3 gives 4 repetitions. The sum is made in 64
    // bits because INT32_MAX + 1 would overflow an int32_t. A count of -1 gives no repetition and
    // an empty result; anything lower is refused with 2001.
    const int64_t repetitions =
        o.repeatEnabled ? static_cast<int64_t>(o.repeatCount) + 1 : 1;
    if (repetitions < 0 ||
        static_cast<uint64_t>(repetitions) * n > maxShiftResult)
    {
        return reply(out, 2001, tdo);
    }
    // Repetitions lie one after another: 12 bits with repeatCount 3 make 4 slots of 2 bytes, 8 in
    // all.
    resultSize = static_cast<uint64_t>(repetitions) * n;
    // The buffer only grows, so a later, smaller shift reuses it; resultSize, not the vector's
    // size, says how much belongs to this reply.
    if (resultSize > shiftBuffer_.size())
    {
        shiftBuffer_.assign(resultSize, 0);
    }
    // The request's own bytes: a back end that transfers in place leaves
    // each TDO there for the next transfer.
    auto* inBytes = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    const uint32_t rc = shiftRepetitions(direction, o, inBytes, numBits, n,
                                         static_cast<uint64_t>(repetitions));
    return reply(out, rc, tdo);
}

// Repetition r writes its TDO to the n bytes at offset r * n, so the caller must have sized
// shiftBuffer_ for repetitions * n bytes. The first hardware error or exhausted retry ends the
// whole run, and the repetitions after it are not done.
uint32_t jtag::shiftRepetitions(int direction, const JtagShiftOptions& o,
                                uint8_t* in, uint32_t numBits, uint64_t n,
                                uint64_t repetitions)
{
    for (uint64_t r = 0; r < repetitions; ++r)
    {
        uint8_t* place = shiftBuffer_.data() + r * n;
        int64_t attempts = 1;
        uint32_t compared = 0;
        if (o.retryEnabled)
        {
            // retryCount counts the transfers after the first, so 2 allows up to three. The sum is
            // 64-bit for the same reason as the repetition count.
            attempts = static_cast<int64_t>(o.retryCount) + 1;
            // shift has refused patterns longer than numBits, so this is at most n and the compare
            // stays inside the slot.
            compared = bytesOf(o.tdoExpectedBits);
            // A retry count below 0, or INT32_MAX, means no transfer at all. The slot is cleared,
            // as shiftBuffer_ may still hold bytes of an earlier shift, and the repetition counts
            // as successful.
            if (attempts <= 0 || o.retryCount == INT32_MAX)
            {
                if (n > 0)
                {
                    std::memset(place, 0, n); // no transfer: no TDO either
                }
                continue;
            }
        }
        for (int64_t attempt = 1;; ++attempt)
        {
            const int rc = jtag_.shift(direction, in, place, numBits, o.preTck,
                                       o.postTck, o.terminationState);
            // Only a pattern mismatch is retried; an error from the hardware is returned at once.
            if (rc != 0)
            {
                return static_cast<uint32_t>(rc);
            }
            // One transfer is enough when retry is off or the expected pattern is empty.
            if (!o.retryEnabled || compared == 0 || matches(place, o, compared))
            {
                break;
            }
            // Tested after the transfer, so a retryCount of 0 still shifts once before 2009 is
            // returned.
            if (attempt >= attempts)
            {
                return 2009;
            }
        }
    }
    return 0;
}

// Sends bits, mask and expected for IR and then DR, the order in which optionTdoExpectedSet reads
// them. The lengths come from tdoExpectedBits, because the vectors may be longer than the current
// pattern.
uint32_t jtag::optionTdoExpectedGet(inputStream&, outputStream& out,
                                    statusStream&, statusStream&)
{
    return reply(out, 0, [&] {
        for (const JtagShiftOptions* o : {&ir_, &dr_})
        {
            const uint32_t n = bytesOf(o->tdoExpectedBits);
            out.writeU32(o->tdoExpectedBits);
            out.writeBytes(o->tdoMask.data(), n);
            out.writeBytes(o->tdoExpected.data(), n);
        }
    });
}

// Both directions are read and checked before either record is touched, so a bad DR part leaves
// the IR options as they were too.
uint32_t jtag::optionTdoExpectedSet(inputStream& in, outputStream& out,
                                    statusStream&, statusStream&)
{
    struct Triple
    {
        uint32_t bits;
        std::string_view mask;
        std::string_view expected;
    };
    Triple t[2];
    for (Triple& x : t)
    {
        x.bits = in.readU32();
        x.mask = in.readString();
        x.expected = in.readString();
    }
    for (const Triple& x : t)
    {
        // Arrays longer than the bit count needs are accepted and their tail ignored; shorter ones
        // would make the copy below read past their end.
        const uint64_t n = bytesOf(x.bits);
        if (x.mask.size() < n || x.expected.size() < n)
        {
            return inputError(out);
        }
    }
    if (in.error())
    {
        return inputError(out);
    }
    JtagShiftOptions* records[2] = {&ir_, &dr_};
    for (int i = 0; i < 2; ++i)
    {
        const uint32_t n = bytesOf(t[i].bits);
        JtagShiftOptions& o = *records[i];
        // The two vectors are resized together, so testing one size covers both. They never
        // shrink: after a 32-bit pattern an 8-bit one leaves 4 bytes in place, of which only the
        // first is used.
        if (n > o.tdoMask.size())
        {
            o.tdoMask.resize(n);
            o.tdoExpected.resize(n);
        }
        if (n > 0) // an empty array may have no storage at all
        {
            std::memcpy(o.tdoMask.data(), t[i].mask.data(), n);
            std::memcpy(o.tdoExpected.data(), t[i].expected.data(), n);
        }
        // Zero bits is a valid setting: with retry enabled, shiftRepetitions then accepts the
        // first transfer without a compare.
        o.tdoExpectedBits = t[i].bits;
    }
    return reply(out, 0);
}

// Counts are signed but travel as 32-bit words: -1 goes out as 0xFFFFFFFF, and the cast in
// optionRetrySet turns it back.
uint32_t jtag::optionRetryGet(inputStream&, outputStream& out, statusStream&,
                              statusStream&)
{
    return reply(out, 0, [&] {
        for (const JtagShiftOptions* o : {&ir_, &dr_})
        {
            out.writeU32(static_cast<uint32_t>(o->retryCount));
            writeBool(out, o->retryEnabled);
        }
    });
}

// All four values are read before the single error check, so a truncated request changes neither
// direction. The counts are stored without a range check; shiftRepetitions deals with the extreme
// ones.
uint32_t jtag::optionRetrySet(inputStream& in, outputStream& out, statusStream&,
                              statusStream&)
{
    const int32_t irCount = static_cast<int32_t>(in.readU32());
    const bool irEnabled = in.readByte() != 0;
    const int32_t drCount = static_cast<int32_t>(in.readU32());
    const bool drEnabled = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    ir_.retryCount = irCount;
    ir_.retryEnabled = irEnabled;
    dr_.retryCount = drCount;
    dr_.retryEnabled = drEnabled;
    return reply(out, 0);
}

uint32_t jtag::optionRepeatGet(inputStream&, outputStream& out, statusStream&,
                               statusStream&)
{
    return reply(out, 0, [&] {
        for (const JtagShiftOptions* o : {&ir_, &dr_})
        {
            out.writeU32(static_cast<uint32_t>(o->repeatCount));
            writeBool(out, o->repeatEnabled);
        }
    });
}

// Stores any count, negative ones included; whether it is usable is decided in shift, where the
// size of one repetition is known. A count has no effect while its enable flag is false.
uint32_t jtag::optionRepeatSet(inputStream& in, outputStream& out,
                               statusStream&, statusStream&)
{
    const int32_t irCount = static_cast<int32_t>(in.readU32());
    const bool irEnabled = in.readByte() != 0;
    const int32_t drCount = static_cast<int32_t>(in.readU32());
    const bool drEnabled = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    ir_.repeatCount = irCount;
    ir_.repeatEnabled = irEnabled;
    dr_.repeatCount = drCount;
    dr_.repeatEnabled = drEnabled;
    return reply(out, 0);
}

uint32_t jtag::optionTerminationStateGet(inputStream&, outputStream& out,
                                         statusStream&, statusStream&)
{
    return reply(out, 0, [&] {
        out.writeU32(static_cast<uint32_t>(ir_.terminationState));
        out.writeU32(static_cast<uint32_t>(dr_.terminationState));
    });
}

// Both states are checked before either is stored, so a refused call leaves the pair unchanged. DR
// is tested first: when both are invalid the answer is 2008, not 2007.
uint32_t jtag::optionTerminationStateSet(inputStream& in, outputStream& out,
                                         statusStream&, statusStream&)
{
    const int32_t irState = static_cast<int32_t>(in.readU32());
    const int32_t drState = static_cast<int32_t>(in.readU32());
    if (in.error())
    {
        return inputError(out);
    }
    if (!validDrEnd(drState))
    {
        return reply(out, 2008);
    }
    if (!validIrEnd(irState))
    {
        return reply(out, 2007);
    }
    ir_.terminationState = irState;
    dr_.terminationState = drState;
    return reply(out, 0);
}

uint32_t jtag::optionPrePostTckGet(inputStream&, outputStream& out,
                                   statusStream&, statusStream&)
{
    return reply(out, 0, [&] {
        for (const JtagShiftOptions* o : {&ir_, &dr_})
        {
            out.writeU32(static_cast<uint32_t>(o->preTck));
            out.writeU32(static_cast<uint32_t>(o->postTck));
        }
    });
}

// The array follows the order on the wire: irPre, irPost, drPre, drPost, the same order
// optionPrePostTckGet writes. The values go to the hardware with each transfer and are not
// range-checked here.
uint32_t jtag::optionPrePostTckSet(inputStream& in, outputStream& out,
                                   statusStream&, statusStream&)
{
    int32_t v[4];
    for (int32_t& x : v)
    {
        x = static_cast<int32_t>(in.readU32());
    }
    if (in.error())
    {
        return inputError(out);
    }
    ir_.preTck = v[0];
    ir_.postTck = v[1];
    dr_.preTck = v[2];
    dr_.postTck = v[3];
    return reply(out, 0);
}

// The argument is read and checked before the interface is tested, so an unreadable request gets
// 1002 even on a header that cannot be switched.
uint32_t jtag::enableSet(inputStream& in, outputStream& out, statusStream&,
                         statusStream&)
{
    const bool enable = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    if (setEnabled_ == nullptr)
    {
        return reply(out, 1007);
    }
    return reply(out, static_cast<uint32_t>(setEnabled_->enabledSet(enable)));
}

// Reading the state needs only the basic header interface, so this works even where enableSet
// answers 1007.
uint32_t jtag::enableGet(inputStream&, outputStream& out, statusStream&,
                         statusStream&)
{
    bool enabled = false;
    const int rc = header_.enabledGet(enabled);
    return reply(out, static_cast<uint32_t>(rc),
                 [&] { writeBool(out, enabled); });
}

// TRST is driven only on an enabled header. With enable true a disabled header is switched on
// first; with enable false it is refused with 2002. On a header that is already enabled the flag
// makes no difference, so false does not switch it off.
uint32_t jtag::ioTrstSet(inputStream& in, outputStream& out, statusStream&,
                         statusStream&)
{
    const bool assert = in.readByte() != 0;
    const bool enable = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    bool enabled = false;
    if (int rc = header_.enabledGet(enabled); rc != 0)
    {
        return reply(out, static_cast<uint32_t>(rc));
    }
    if (!enabled)
    {
        if (!enable)
        {
            return reply(out, 2002);
        }
        if (setEnabled_ == nullptr)
        {
            return reply(out, 1007);
        }
        // Must succeed before trstSet is called; a failure here ends the call with TRST untouched.
        if (int rc = setEnabled_->enabledSet(true); rc != 0)
        {
            return reply(out, static_cast<uint32_t>(rc));
        }
    }
    if (trst_ == nullptr)
    {
        return reply(out, 1007);
    }
    return reply(out, static_cast<uint32_t>(trst_->trstSet(assert)));
}

// Writes asserted before enabled, matching the registered signature, although the header is asked
// for them in the opposite order.
uint32_t jtag::ioTrstGet(inputStream&, outputStream& out, statusStream&,
                         statusStream&)
{
    bool enabled = false;
    bool asserted = false;
    int rc = header_.enabledGet(enabled);
    if (rc == 0)
    {
        rc = trst_ != nullptr ? trst_->trstGet(asserted) : 1007;
    }
    // Without a TRST interface both values are false, even if the header itself is enabled; the
    // 1007 goes with them unless enabledGet had already failed with its own code.
    if (trst_ == nullptr)
    {
        enabled = false;
    }
    return reply(out, static_cast<uint32_t>(rc), [&] {
        writeBool(out, asserted);
        writeBool(out, enabled);
    });
}

// The state number is passed on as it came, with no range check here; the hardware's return code
// becomes the reply code. tapState_ cannot be null, as the method is registered only when it is
// set.
uint32_t jtag::tapStateSet(inputStream& in, outputStream& out, statusStream&,
                           statusStream&)
{
    const int state = static_cast<int32_t>(in.readU32());
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, static_cast<uint32_t>(tapState_->tapStateSet(state)));
}

uint32_t jtag::tapStateGet(inputStream&, outputStream& out, statusStream&,
                           statusStream&)
{
    int state = 0;
    const int rc = tapState_->tapStateGet(state);
    return reply(out, static_cast<uint32_t>(rc),
                 [&] { out.writeU32(static_cast<uint32_t>(state)); });
}

// The request carries a 32-bit divisor, not a frequency, and the hardware is given the hertz
// worked out from it.
uint32_t jtag::optionTckFrequencySet(inputStream& in, outputStream& out,
                                     statusStream&, statusStream&)
{
    const uint32_t divisor = in.readU32();
    if (in.error())
    {
        std::printf("Failed to get divisor from input stream\n");
        std::fflush(stdout);
        return inputError(out);
    }
    // Only the low 12 bits count, and adding 1 rules out a division by zero: 0 gives 200 MHz, 9
    // gives 20 MHz, 4095 gives 48828 Hz, and 4096 gives 200 MHz again.
    uint32_t hz = tckBaseHz / ((divisor & 0xFFF) + 1);
    debugLog(3, "set div: %d", static_cast<int>(divisor));
    debugLog(3, "set calc freq: %d", static_cast<int>(hz));
    return reply(out,
                 static_cast<uint32_t>(tckFrequency_->tckFrequencySet(hz)));
}

// Returns the base frequency and a divisor, from which the client gets the rate as base / (divisor
// + 1). This reverses the sum in optionTckFrequencySet.
uint32_t jtag::optionTckFrequencyGet(inputStream&, outputStream& out,
                                     statusStream&, statusStream&)
{
    uint32_t hz = 0;
    uint32_t rc = static_cast<uint32_t>(tckFrequency_->tckFrequencyGet(hz));
    uint32_t divisor = 0;
    // A failed read or a 0 Hz answer has no divisor to give.
    if (rc == 0 && hz == 0)
    {
        rc = 1006;
    }
    if (rc == 0)
    {
        const uint32_t quotient = tckBaseHz / hz;
        debugLog(3, "int div: %d", static_cast<int>(quotient));
        // Takes off the 1 that the setter adds: 20 MHz gives 200000000 / 20000000 = 10 and so
        // divisor 9. Both divisions truncate, yet divisor 2 survives the round trip: it sets
        // 66666666 Hz, which gives 3 and then 2.
        divisor = quotient - 1;
    }
    return reply(out, rc, [&] {
        writeF64(out, static_cast<double>(tckBaseHz));
        out.writeU32(divisor);
    });
}

// Asks each header in turn for conflict, connection and change, and stops at the first error. The
// values are gathered before the reply is made, because its code must be known by then.
uint32_t headerStatusReply(outputStream& out,
                           std::initializer_list<hal::IHeader*> headers)
{
    struct Status
    {
        const char* name = "";
        bool connected = false;
        bool changed = false;
        bool conflicted = false;
    };
    // Sized for all headers from the start: after an early stop the entries not reached keep their
    // defaults, and the count written below still equals the number of headers.
    std::vector<Status> status(headers.size());
    int rc = 0;
    size_t i = 0;
    for (hal::IHeader* header : headers)
    {
        Status& s = status[i++];
        rc = header->conflictGet(s.conflicted);
        if (rc == 0)
        {
            const char* name = nullptr;
            rc = header->connectedGet(s.connected, name);
            // Status keeps the pointer, not a copy, so the text must stay valid until the reply is
            // written. A null name becomes an empty string.
            s.name = name != nullptr ? name : "";
        }
        auto* change = dynamic_cast<hal::IHeader_changeDetect*>(header);
        // A header without change detection is no error; its changed flag just stays false.
        if (rc == 0 && change != nullptr)
        {
            rc = change->changedGet(s.changed);
        }
        if (rc != 0)
        {
            break;
        }
    }
    return reply(out, static_cast<uint32_t>(rc), [&] {
        out.writeU32(static_cast<uint32_t>(status.size()));
        for (const Status& s : status)
        {
            out.writeString(s.name);
            writeBool(out, s.connected);
            writeBool(out, s.changed);
            writeBool(out, s.conflicted);
        }
        // The length of the conflicts array in headerStatusSignature; a conflict shows only in the
        // per-header flag.
        out.writeU32(0);
    });
}

// jtag_ is declared before header_ and so is built first; it is given the constructor's parameter,
// not the member, which is not bound yet at that point. The child gets 5 TCK pulses before and 5
// after each shift as its starting values.
csJtag::csJtag(const char* name, hal::IJtag& jtagHw, hal::IHeader& header) :
    base(name, "csJtag", 1, 0, 9), jtag_("jtag", jtagHw, header, 5, 5),
    header_(header),
    changeDetect_(dynamic_cast<hal::IHeader_changeDetect*>(&header))
{
    addMember(jtag_);
    addMethod(*this, "headerStatusGet", headerStatusSignature, true,
              &csJtag::headerStatusGet);
    methodsComplete();
    debugLog(5,
             " --> CsJtag Header HAL implements hal::IHeader_changeDetect: %c",
             yesNo(changeDetect_));
    debugLog(5, " --> CsJtag Header HAL implements hal::IHeader_setEnabled: %c",
             yesNo(dynamic_cast<hal::IHeader_setEnabled*>(&header)));
}

// The braced list lives until the call returns, which is long enough because headerStatusReply
// writes its reply before returning.
uint32_t csJtag::headerStatusGet(inputStream&, outputStream& out, statusStream&,
                                 statusStream&)
{
    return headerStatusReply(out, {&header_});
}

} // namespace pelko::classes
