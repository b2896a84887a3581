/*
 * Exposes I2C transfers, GPU scans and the two debug headers as methods that clients call by ID.
 * The classes hold references to back ends and ask by dynamic_cast which optional interfaces they
 * offer; methods that need a missing one are not added, or answer 1007. gpuDebug holds an i2c, a
 * jtag and a gpuScan object and makes them its members. A handler with arguments reads them and
 * checks the stream before it calls the back end, whose return code normally becomes the reply's
 * result. Where a method returns data, a failed call still sends values in its place.
 */
#include "classes/gpu.hpp"

#include "debug_log.hpp"

#include <algorithm>
#include <cstring>

namespace pelko::classes
{

namespace
{

uint32_t result(int rc)
{
    return static_cast<uint32_t>(rc);
}

// Copying the bytes into an integer keeps the double's exact bit pattern; a cast would convert the
// value and lose the fraction.
void writeF64(outputStream& out, double v)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    out.writeU64(bits);
}

} // namespace

i2c::i2c(const char* name, hal::II2c& i2cHw, hal::IHeader& header) :
    base(name, "i2c", 1, 0, 9), i2c_(i2cHw),
    sclFrequency_(dynamic_cast<hal::II2c_sclFrequency*>(&i2cHw)),
    header_(header)
{
    debugLog(5, " --> I2C HAL implements hal::II2c_sclFrequency: %c",
             yesNo(sclFrequency_));
    addMethod(*this, "transfer",
              "struct { int bytesWritten; int bytesRead; char [] readData; } "
              "i2c.transfer(int deviceAddr, int wrCnt, char [] wrData, int "
              "rdCnt)",
              true, &i2c::transfer);
    // The pointer is null exactly when these methods are absent, so their handlers use it without
    // a check. When present, they take IDs 9 and 10, after transfer at 8.
    if (sclFrequency_ != nullptr)
    {
        addMethod(*this, "optionSclFrequencyGet",
                  "int i2c.optionSclFrequencyGet()", true,
                  &i2c::optionSclFrequencyGet);
        addMethod(*this, "optionSclFrequencySet",
                  "void i2c.optionSclFrequencySet(int hz)", true,
                  &i2c::optionSclFrequencySet);
    }
    methodsComplete();
}

uint32_t i2c::transfer(inputStream& in, outputStream& out, statusStream&,
                       statusStream&)
{
    const uint32_t address = in.readU32();
    const uint32_t writeCount = in.readU32();
    const std::string_view writeData = in.readString();
    const uint32_t readCount = in.readU32();
    // Counts beyond the bytes sent, or beyond what a request could carry,
    // are refused like an unreadable request.
    if (in.error() || writeCount > writeData.size() ||
        readCount > maxShiftResult)
    {
        // The three zeros keep the reply's shape: bytesWritten, bytesRead and an empty readData.
        return inputError(out, [&] {
            out.writeU32(0);
            out.writeU32(0);
            out.writeU32(0);
        });
    }
    // The buffer grows and never shrinks, so it may be longer than this request needs; its size
    // must not be used as the length of a reply.
    if (readBuffer_.size() < readCount)
    {
        readBuffer_.resize(readCount);
    }
    int written = static_cast<int>(writeCount);
    int read = static_cast<int>(readCount);
    // The address arrives in 8-bit form with the read/write bit lowest, and the shift drops that
    // bit: 0xA0 becomes 0x50.
    const int rc =
        i2c_.transfer(static_cast<int>(address >> 1), written,
                      reinterpret_cast<const uint8_t*>(writeData.data()), read,
                      readBuffer_.data());
    // Limits the data to what was asked for, whatever count comes back: with readCount 4, a count
    // of 6 sends 4 bytes and -1 sends none. The bytesRead field still carries the count as
    // returned.
    const uint32_t shown =
        read < 0 ? 0
                 : std::min<uint32_t>(static_cast<uint32_t>(read), readCount);
    return reply(out, result(rc), [&] {
        out.writeU32(static_cast<uint32_t>(written));
        out.writeU32(static_cast<uint32_t>(read));
        out.writeBytes(readBuffer_.data(), shown);
    });
}

uint32_t i2c::optionSclFrequencyGet(inputStream&, outputStream& out,
                                    statusStream&, statusStream&)
{
    int hz = 0;
    const int rc = sclFrequency_->sclFrequencyGet(hz);
    return reply(out, result(rc),
                 [&] { out.writeU32(static_cast<uint32_t>(hz)); });
}

uint32_t i2c::optionSclFrequencySet(inputStream& in, outputStream& out,
                                    statusStream&, statusStream&)
{
    int hz = static_cast<int32_t>(in.readU32());
    // Checked before the call, so an unreadable request leaves the clock as it was.
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(sclFrequency_->sclFrequencySet(hz)));
}

// scan and enableGet are 8 and 9 with every back end, but later IDs depend on it: the frequency
// methods are 11 and 12 when enableSet exists, and 10 and 11 when it does not. A client can find
// them by name through methods().
gpuScan::gpuScan(const char* name, hal::IGpuDebug& gpu, hal::IHeader& header) :
    base(name, "gpuScan", 1, 5, 0), gpu_(gpu),
    sckFrequency_(dynamic_cast<hal::IGpuDebug_sckFrequency*>(&gpu)),
    header_(header),
    setEnabled_(dynamic_cast<hal::IHeader_setEnabled*>(&header))
{
    addMethod(*this, "scan", "char [] gpuScan.scan(int numBits)", true,
              &gpuScan::scan);
    addMethod(*this, "enableGet", "bool gpuScan.enableGet()", true,
              &gpuScan::enableGet);
    if (setEnabled_ != nullptr)
    {
        addMethod(*this, "enableSet", "void gpuScan.enableSet(bool enabled)",
                  true, &gpuScan::enableSet);
    }
    if (sckFrequency_ != nullptr)
    {
        addMethod(*this, "optionSckFrequencyGet",
                  "int gpuScan.optionSckFrequencyGet()", true,
                  &gpuScan::optionSckFrequencyGet);
        addMethod(*this, "optionSckFrequencySet",
                  "void gpuScan.optionSckFrequencySet(int freqHz)", true,
                  &gpuScan::optionSckFrequencySet);
    }
    methodsComplete();
}

uint32_t gpuScan::scan(inputStream& in, outputStream& out, statusStream&,
                       statusStream&)
{
    const uint32_t numBits = in.readU32();
    auto none = [&] { out.writeU32(0); };
    if (in.error())
    {
        return inputError(out, none);
    }
    // Rounds up to whole bytes: 9 bits give 16 / 8 = 2. The sum is done in 64 bits because
    // 4294967295 + 7 would wrap to 6 in 32 bits, giving 0 bytes and passing the limit below.
    const uint64_t n = (static_cast<uint64_t>(numBits) + 7) / 8;
    if (n > maxShiftResult)
    {
        return reply(out, 2001, none);
    }
    if (scanBuffer_.size() < n)
    {
        scanBuffer_.resize(n);
    }
    const int rc = gpu_.scan(static_cast<int>(numBits), scanBuffer_.data());
    if (rc != 0)
    {
        return reply(out, result(rc), none);
    }
    return reply(out, 0, [&] {
        out.writeBytes(scanBuffer_.data(), static_cast<uint32_t>(n));
    });
}

uint32_t gpuScan::enableGet(inputStream&, outputStream& out, statusStream&,
                            statusStream&)
{
    bool enabled = false;
    const int rc = header_.enabledGet(enabled);
    return reply(out, result(rc), [&] { out.writeByte(enabled ? 1 : 0); });
}

uint32_t gpuScan::enableSet(inputStream& in, outputStream& out, statusStream&,
                            statusStream&)
{
    const bool enable = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(setEnabled_->enabledSet(enable)));
}

uint32_t gpuScan::optionSckFrequencyGet(inputStream&, outputStream& out,
                                        statusStream&, statusStream&)
{
    int hz = 0;
    uint32_t rc = result(sckFrequency_->sckFrequencyGet(hz));
    uint32_t divisor = 0;
    // 0 Hz has no divisor: the quotient would be infinite.
    if (rc == 0 && hz == 0)
    {
        rc = 1006;
    }
    if (rc == 0)
    {
        // The added half rounds the ratio to the nearest whole number when the cast truncates: 4.6
        // becomes 5.1, then 5, and the divisor is 4, since the clock is divided by divisor + 1.
        const double q = gpuSckBaseHz / hz + 0.5;
        divisor = static_cast<uint32_t>(static_cast<int64_t>(q) - 1);
        debugLog(5, "int div: %d", static_cast<int>(divisor));
    }
    // The base frequency is sent on failure too, with divisor 0, so only the result code tells
    // that apart from a real divisor of 0.
    return reply(out, rc, [&] {
        writeF64(out, gpuSckBaseHz);
        out.writeU32(divisor);
    });
}

uint32_t gpuScan::optionSckFrequencySet(inputStream& in, outputStream& out,
                                        statusStream&, statusStream&)
{
    const uint32_t divisor = in.readU32();
    if (in.error())
    {
        return inputError(out);
    }
    const uint32_t base = 33333333;
    // Half of the divisor is added to round to the nearest hertz: 4 gives (2 + 33333333) / 5 =
    // 6666667, where plain division gives 6666666. For 4294967295, divisor + 1 wraps to 0, so that
    // value is kept away from the division.
    const uint32_t hzU =
        divisor + 1 == 0 ? UINT32_MAX : (divisor / 2 + base) / (divisor + 1);
    int hz = static_cast<int>(hzU);
    debugLog(5, "set div: %d", static_cast<int>(divisor));
    debugLog(5, "set calc freq: %d", hz);
    return reply(out, result(sckFrequency_->sckFrequencySet(hz)));
}

// The base part is built first, so this instance's ID is lower than those of its three members.
// gpuScan is given the I2C header, so its enable methods act on that header and not on the JTAG
// one.
gpuDebug::gpuDebug(const char* name, hal::IHeader& jtagHeader,
                   hal::IHeader& i2cHeader, hal::IGpuDebug& gpu,
                   hal::II2c& i2cHw, hal::IJtag& jtagHw) :
    base(name, "gpuDebug", 1, 1, 0),
    jtagHeader_(jtagHeader), i2cHeader_(i2cHeader),
    jtagChange_(dynamic_cast<hal::IHeader_changeDetect*>(&jtagHeader)),
    i2cChange_(dynamic_cast<hal::IHeader_changeDetect*>(&i2cHeader)), gpu_(gpu),
    i2c_("i2c", i2cHw, i2cHeader), jtag_("jtag", jtagHw, jtagHeader, 5, 5),
    gpuScan_("gpuScan", gpu, i2cHeader)
{
    // Without these calls the three objects would be listed as roots and be absent from members().
    addMember(i2c_);
    addMember(jtag_);
    addMember(gpuScan_);
    debugLog(5,
             " --> GPU JTAG Header HAL implements hal::IHeader_setEnabled: %c",
             yesNo(dynamic_cast<hal::IHeader_setEnabled*>(&jtagHeader)));
    debugLog(
        5, " --> GPU JTAG Header HAL implements hal::IHeader_changeDetect: %c",
        yesNo(jtagChange_));
    debugLog(5,
             " --> GPU I2C Header HAL implements hal::IHeader_setEnabled: %c",
             yesNo(dynamic_cast<hal::IHeader_setEnabled*>(&i2cHeader)));
    debugLog(5,
             " --> GPU I2C Header HAL implements hal::IHeader_changeDetect: %c",
             yesNo(i2cChange_));
    debugLog(5, " --> GPU Scan HAL implements hal::IGpuDebug_sckFrequency: %c",
             yesNo(dynamic_cast<hal::IGpuDebug_sckFrequency*>(&gpu)));
    addMethod(*this, "headerStatusGet", headerStatusSignature, true,
              &gpuDebug::headerStatusGet);
    addMethod(*this, "headerStatusClear", "void gpuDebug.headerStatusClear()",
              true, &gpuDebug::headerStatusClear);
    addMethod(*this, "headerModeGet", "int gpuDebug.headerModeGet()", true,
              &gpuDebug::headerModeGet);
    addMethod(*this, "headerModeSet", "void gpuDebug.headerModeSet(int mode)",
              true, &gpuDebug::headerModeSet);
    addMethod(*this, "ioPxEnGet", "bool gpuDebug.ioPxEnGet()", true,
              &gpuDebug::ioPxEnGet);
    methodsComplete();
}

uint32_t gpuDebug::headerStatusGet(inputStream&, outputStream& out,
                                   statusStream&, statusStream&)
{
    return headerStatusReply(out, {&jtagHeader_, &i2cHeader_});
}

uint32_t gpuDebug::headerStatusClear(inputStream&, outputStream& out,
                                     statusStream&, statusStream&)
{
    // One header with change detection is enough; 1007 is for neither having it.
    if (jtagChange_ == nullptr && i2cChange_ == nullptr)
    {
        return reply(out, 1007);
    }
    for (hal::IHeader_changeDetect* change : {jtagChange_, i2cChange_})
    {
        if (change != nullptr)
        {
            // The first failure ends the loop, so when the JTAG header fails, the I2C header is
            // not cleared.
            if (int rc = change->changedClear(); rc != 0)
            {
                return reply(out, result(rc));
            }
        }
    }
    return reply(out, 0);
}

uint32_t gpuDebug::headerModeGet(inputStream&, outputStream& out, statusStream&,
                                 statusStream&)
{
    int mode = 0;
    const int rc = gpu_.headerModeGet(mode);
    return reply(out, result(rc),
                 [&] { out.writeU32(static_cast<uint32_t>(mode)); });
}

uint32_t gpuDebug::headerModeSet(inputStream& in, outputStream& out,
                                 statusStream&, statusStream&)
{
    const int mode = static_cast<int32_t>(in.readU32());
    if (in.error())
    {
        return inputError(out);
    }
    // The mode is passed on as sent; refusing a value is left to the back end, whose code becomes
    // the result.
    return reply(out, result(gpu_.headerModeSet(mode)));
}

uint32_t gpuDebug::ioPxEnGet(inputStream&, outputStream& out, statusStream&,
                             statusStream&)
{
    bool enabled = false;
    const int rc = gpu_.ioPxEnGet(enabled);
    return reply(out, result(rc), [&] { out.writeByte(enabled ? 1 : 0); });
}

} // namespace pelko::classes
