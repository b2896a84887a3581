/*
 * Turns requests read from input streams into HAL calls for LPC POST codes and LPC ROM emulation,
 * and writes the results to output streams. The constructors register method texts with their
 * handlers and finish with methodsComplete. A handler that takes arguments reads them first and
 * tests the stream for errors before it touches the HAL; the result code then goes to reply, with
 * a callback that writes output fields where there are any. FIFO calls use an optional interface
 * and give 1007 when the HAL object lacks it. The lpc class holds the other two as members and
 * uses the same POST code HAL object as one of them.
 */
#include "classes/lpc.hpp"

#include "classes/jtag.hpp"
#include "debug_log.hpp"

#include <cstring>
#include <functional>
#include <vector>

namespace pelko::classes
{

namespace
{

// The position in this table is what optionPortSet receives and optionPortGet sends, so index 2
// means port 0xE0. Reordering or inserting entries would change what a client's index selects;
// append new ports instead.
constexpr int ports[] = {0x80, 0x84, 0xE0, 0x160};
// Indexed by position in the same way by the ROM type methods. The text itself goes to romTypeSet
// and is compared with what romInfoGet returns, so the spelling has to match the HAL's exactly.
constexpr const char* romTypes[] = {"SST49LF002B", "SST49LF004B", "SST49LF080A",
                                    "SST49LF160C"};

// Booleans leave as one byte, 1 or 0, the same width that boolSet and enableSet read.
void writeBool(outputStream& out, bool v)
{
    out.writeByte(v ? 1 : 0);
}

// HAL codes are signed and reply codes unsigned. Zero stays zero, so success survives the cast,
// while a negative code wraps: -1 becomes 4294967295.
uint32_t result(int rc)
{
    return static_cast<uint32_t>(rc);
}

} // namespace

// The cast finds out at run time whether the same HAL object also offers the FIFO interface. If it
// does not, fifo_ is null and each FIFO method has to test it before use. The HAL object is held
// by reference and not owned, so it must outlive this object.
lpcPostCode::lpcPostCode(const char* name, hal::ILpcPostCode& postCode) :
    base(name, "lpcPostCode", 1, 0, 0), postCode_(postCode),
    fifo_(dynamic_cast<hal::ILpcPostCode_fifo*>(&postCode))
{
    debugLog(5,
             " --> LPC Post Code Reader HAL implements hal::ILpcPostCode_fifo: "
             "%c",
             yesNo(fifo_));
    using M = lpcPostCode;
    // This array and handlers below are joined by position only. A new method needs an entry at
    // the same place in both.
    const std::pair<const char*, const char*> names[] = {
        {"postCodeGet", "int lpcPostCode.postCodeGet(void)"},
        {"fifoSizeGet", "int lpcPostCode.fifoSizeGet(void)"},
        {"fifoGet", "struct { uint8_t data; uint8_t offset; bool flag; "
                    "uint64_t timestamp; } [] lpcPostCode.fifoGet(void)"},
        {"fifoClear", "void lpcPostCode.fifoClear(void)"},
        {"fifoStatusGet", "struct { int count; bool overflow; bool underflow; "
                          "bool full; bool empty; } "
                          "lpcPostCode.fifoStatusGet(void)"},
        {"fifoStatusClear", "void lpcPostCode.fifoStatusClear(void)"},
        {"optionPortSet", "void lpcPostCode.optionPortSet(uint8_t port)"},
        {"optionPortGet", "uint8_t lpcPostCode.optionPortGet(void)"},
        {"optionPassiveSet", "void lpcPostCode.optionPassiveSet(bool passive)"},
        {"optionPassiveGet", "bool lpcPostCode.optionPassiveGet(void)"},
        {"optionFifoCircularSet",
         "void lpcPostCode.optionFifoCircularSet(bool circular)"},
        {"optionFifoCircularGet",
         "bool lpcPostCode.optionFifoCircularGet(void)"},
        {"optionFifoDiscardSet",
         "void lpcPostCode.optionFifoDiscardSet(bool discard)"},
        {"optionFifoDiscardGet", "bool lpcPostCode.optionFifoDiscardGet(void)"},
        {"optionFifoAutoResetSet",
         "void lpcPostCode.optionFifoAutoResetSet(bool autoReset)"},
        {"optionFifoAutoResetGet",
         "bool lpcPostCode.optionFifoAutoResetGet(void)"},
        {"enableSet", "void lpcPostCode.enableSet(bool enable)"},
        {"enableGet", "bool lpcPostCode.enableGet(void)"},
    };
    const methodDesc<M>::Handler handlers[] = {
        &M::postCodeGet,
        &M::fifoSizeGet,
        &M::fifoGet,
        &M::fifoClear,
        &M::fifoStatusGet,
        &M::fifoStatusClear,
        &M::optionPortSet,
        &M::optionPortGet,
        &M::optionPassiveSet,
        &M::optionPassiveGet,
        &M::optionFifoCircularSet,
        &M::optionFifoCircularGet,
        &M::optionFifoDiscardSet,
        &M::optionFifoDiscardGet,
        &M::optionFifoAutoResetSet,
        &M::optionFifoAutoResetGet,
        &M::enableSet,
        &M::enableGet,
    };
    // Catches a missing or extra entry at compile time. It can't notice two swapped entries, which
    // would bind a name to the wrong handler.
    static_assert(std::size(names) == std::size(handlers));
    for (size_t i = 0; i < std::size(names); ++i)
    {
        // FIFO methods are registered even when fifo_ is null; a client that calls one then gets
        // 1007.
        addMethod(*this, names[i].first, names[i].second, true, handlers[i]);
    }
    methodsComplete();
}

uint32_t lpcPostCode::postCodeGet(inputStream&, outputStream& out,
                                  statusStream&, statusStream&)
{
    // Starts at 0 so that the callback has a defined value to write if the HAL fails without
    // setting it.
    int code = 0;
    const int rc = postCode_.postCodeGet(code);
    return reply(out, result(rc),
                 [&] { out.writeU32(static_cast<uint32_t>(code)); });
}

// The HAL hands out the size only together with the three option flags, so the flags are fetched
// here and dropped. fifoOptionGet makes the same call and keeps a flag instead.
uint32_t lpcPostCode::fifoSizeGet(inputStream&, outputStream& out,
                                  statusStream&, statusStream&)
{
    int size = 0;
    bool circular = false;
    bool discard = false;
    bool autoReset = false;
    const int rc = fifo_ != nullptr ? fifo_->fifoOptionsGet(size, circular,
                                                            discard, autoReset)
                                    : 1007;
    return reply(out, result(rc),
                 [&] { out.writeU32(static_cast<uint32_t>(size)); });
}

uint32_t lpcPostCode::fifoGet(inputStream&, outputStream& out, statusStream&,
                              statusStream&)
{
    std::list<hal::PostCodeEntry> entries;
    const int rc = fifo_ != nullptr ? fifo_->fifoGet(entries) : 1007;
    return reply(out, result(rc), [&] {
        // The callback handles failure itself: a count of 0 keeps the reply a well-formed empty
        // array, and entries the HAL may have added before failing are not sent.
        if (rc != 0)
        {
            out.writeU32(0);
            return;
        }
        // The count goes first so that the reader knows how many entries follow. The fields of an
        // entry are written in the order given in the method's signature text.
        out.writeU32(static_cast<uint32_t>(entries.size()));
        for (const hal::PostCodeEntry& e : entries)
        {
            out.writeByte(e.data);
            out.writeByte(e.offset);
            writeBool(out, e.flag);
            out.writeU64(e.timestamp);
        }
    });
}

// There is no output besides the result code, so reply gets no callback.
uint32_t lpcPostCode::fifoClear(inputStream&, outputStream& out, statusStream&,
                                statusStream&)
{
    return reply(out, result(fifo_ != nullptr ? fifo_->fifoClear() : 1007));
}

uint32_t lpcPostCode::fifoStatusGet(inputStream&, outputStream& out,
                                    statusStream&, statusStream&)
{
    int count = 0;
    bool overflow = false;
    bool full = false;
    bool empty = false;
    const int rc = fifo_ != nullptr
                       ? fifo_->fifoStatusGet(count, overflow, full, empty)
                       : 1007;
    // The write order has to follow the struct in the registered signature, count first and empty
    // last, because the values carry no names.
    return reply(out, result(rc), [&] {
        out.writeU32(static_cast<uint32_t>(count));
        writeBool(out, overflow);
        writeBool(out, false); // underflow
        writeBool(out, full);
        writeBool(out, empty);
    });
}

uint32_t lpcPostCode::fifoStatusClear(inputStream&, outputStream& out,
                                      statusStream&, statusStream&)
{
    return reply(out,
                 result(fifo_ != nullptr ? fifo_->fifoStatusClear() : 1007));
}

uint32_t lpcPostCode::optionPortSet(inputStream& in, outputStream& out,
                                    statusStream&, statusStream&)
{
    // The argument is an index into ports, not a port number: 0 selects 0x80 and 3 selects 0x160.
    const uint8_t index = in.readByte();
    if (in.error())
    {
        return inputError(out);
    }
    // With four ports, indexes 4 to 255 are answered with 2002 and never reach the array or the
    // HAL.
    if (index >= std::size(ports))
    {
        return reply(out, 2002);
    }
    return reply(out, result(postCode_.portSet(ports[index])));
}

// Translates the HAL's port number back to its index in ports. The code starts at 2002 and becomes
// 0 only on a match, so a failing HAL call and a port missing from the table both give 2002, with
// index 0 in the callback.
uint32_t lpcPostCode::optionPortGet(inputStream&, outputStream& out,
                                    statusStream&, statusStream&)
{
    int port = 0;
    uint32_t rc = 2002;
    uint8_t index = 0;
    if (postCode_.portGet(port) == 0)
    {
        // For port 0xE0 the third pass sets index to 2. The loop runs on after a match, which
        // changes nothing as the table's entries all differ.
        for (uint8_t i = 0; i < std::size(ports); ++i)
        {
            if (ports[i] == port)
            {
                index = i;
                rc = 0;
            }
        }
    }
    return reply(out, rc, [&] { out.writeByte(index); });
}

// Shared body of the boolean setters. Any byte other than 0 counts as true, so 2 and 255 reach the
// HAL as true. The setter runs before this method returns, which is why callers can pass lambdas
// that capture by reference.
uint32_t lpcPostCode::boolSet(inputStream& in, outputStream& out,
                              const std::function<int(bool)>& set)
{
    const bool v = in.readByte() != 0;
    // Tested before set is called, so a truncated request can't change a setting.
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(set(v)));
}

// Fetches all options at once and replies with one of them. The value of which indexes flags
// directly and must be 0, 1 or 2; the getters here pass constants. If there is no FIFO interface
// the flags stay false and the code is 1007.
uint32_t lpcPostCode::fifoOptionGet(outputStream& out, int which)
{
    int size = 0;
    bool flags[3] = {false, false, false};
    // The order of the three flags in this call defines the meaning of which, so it must stay
    // circular, discard, auto-reset.
    const int rc = fifo_ != nullptr ? fifo_->fifoOptionsGet(size, flags[0],
                                                            flags[1], flags[2])
                                    : 1007;
    return reply(out, result(rc), [&] { writeBool(out, flags[which]); });
}

uint32_t lpcPostCode::optionPassiveSet(inputStream& in, outputStream& out,
                                       statusStream&, statusStream&)
{
    return boolSet(in, out, [&](bool v) { return postCode_.passiveSet(v); });
}

uint32_t lpcPostCode::optionPassiveGet(inputStream&, outputStream& out,
                                       statusStream&, statusStream&)
{
    bool passive = false;
    const int rc = postCode_.passiveGet(passive);
    return reply(out, result(rc), [&] { writeBool(out, passive); });
}

uint32_t lpcPostCode::optionFifoCircularSet(inputStream& in, outputStream& out,
                                            statusStream&, statusStream&)
{
    // The null test sits inside the lambda, so a malformed request is reported as an input error
    // even when there is no FIFO interface.
    return boolSet(in, out, [&](bool v) {
        return fifo_ != nullptr ? fifo_->fifoCircularSet(v) : 1007;
    });
}

uint32_t lpcPostCode::optionFifoCircularGet(inputStream&, outputStream& out,
                                            statusStream&, statusStream&)
{
    return fifoOptionGet(out, 0);
}

uint32_t lpcPostCode::optionFifoDiscardSet(inputStream& in, outputStream& out,
                                           statusStream&, statusStream&)
{
    return boolSet(in, out, [&](bool v) {
        return fifo_ != nullptr ? fifo_->fifoDiscardSet(v) : 1007;
    });
}

uint32_t lpcPostCode::optionFifoDiscardGet(inputStream&, outputStream& out,
                                           statusStream&, statusStream&)
{
    return fifoOptionGet(out, 1);
}

uint32_t lpcPostCode::optionFifoAutoResetSet(inputStream& in, outputStream& out,
                                             statusStream&, statusStream&)
{
    return boolSet(in, out, [&](bool v) {
        return fifo_ != nullptr ? fifo_->fifoAutoResetSet(v) : 1007;
    });
}

uint32_t lpcPostCode::optionFifoAutoResetGet(inputStream&, outputStream& out,
                                             statusStream&, statusStream&)
{
    return fifoOptionGet(out, 2);
}

uint32_t lpcPostCode::enableSet(inputStream& in, outputStream& out,
                                statusStream&, statusStream&)
{
    return boolSet(in, out, [&](bool v) { return postCode_.enableSet(v); });
}

uint32_t lpcPostCode::enableGet(inputStream&, outputStream& out, statusStream&,
                                statusStream&)
{
    bool enabled = false;
    const int rc = postCode_.enableGet(enabled);
    return reply(out, result(rc), [&] { writeBool(out, enabled); });
}

// rom_ is a reference to an object owned elsewhere, which must outlive this one. No optional
// interface is involved, so the handlers call it without a null test.
lpcRomEmulation::lpcRomEmulation(const char* name, hal::ILpcRomEmulator& rom) :
    base(name, "lpcRomEmulation", 1, 0, 0), rom_(rom)
{
    using M = lpcRomEmulation;
    addMethod(*this, "enableGet", "bool lpcRomEmulation.enableGet(void)", true,
              &M::enableGet);
    addMethod(*this, "enableSet", "void lpcRomEmulation.enableSet(bool enable)",
              true, &M::enableSet);
    // Both texts are sent as the adapter's tools know them.
    addMethod(*this, "optionRomTypeGet",
              "uint8_t lpcRomEmulation.optionRomTypeGet(void", true,
              &M::optionRomTypeGet);
    addMethod(*this, "optionRomTypeSet",
              "void lpcRomEmulation.optionRomTypeSet(void)", true,
              &M::optionRomTypeSet);
    addMethod(*this, "sramGet",
              "uint8_t [] lpcRomEmulation.sramGet(uint32_t startAddr, "
              "uint32_t numBytes)",
              true, &M::sramGet);
    addMethod(*this, "sramSet",
              "void lpcRomEmulation.sramSet(uint32_t startAddr, uint8_t [] "
              "data)",
              true, &M::sramSet);
    addMethod(*this, "sramSizeGet", "int lpcRomEmulation.sramSizeGet(void)",
              true, &M::sramSizeGet);
    methodsComplete();
}

uint32_t lpcRomEmulation::enableGet(inputStream&, outputStream& out,
                                    statusStream&, statusStream&)
{
    bool enabled = false;
    const int rc = rom_.enableGet(enabled);
    return reply(out, result(rc), [&] { writeBool(out, enabled); });
}

uint32_t lpcRomEmulation::enableSet(inputStream& in, outputStream& out,
                                    statusStream&, statusStream&)
{
    // Same rule as boolSet, which is a private member of lpcPostCode and not available here.
    const bool enable = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(rom_.enableSet(enable)));
}

// Finds the table index of the type name that the HAL reports. A HAL error is passed on unchanged;
// a null or unknown name gives 2007.
uint32_t lpcRomEmulation::optionRomTypeGet(inputStream&, outputStream& out,
                                           statusStream&, statusStream&)
{
    int size = 0;
    const char* type = nullptr;
    uint32_t rc = result(rom_.romInfoGet(size, type));
    uint8_t index = 0;
    if (rc == 0)
    {
        // Assume no match until the loop finds one. For "SST49LF080A" the third pass sets index to
        // 2 and rc back to 0.
        rc = 2007;
        for (uint8_t i = 0; type != nullptr && i < std::size(romTypes); ++i)
        {
            // Compares the characters, because the HAL's pointer need not be the one stored in the
            // table.
            if (std::strcmp(romTypes[i], type) == 0)
            {
                index = i;
                rc = 0;
                break;
            }
        }
    }
    return reply(out, rc, [&] { out.writeByte(index); });
}

uint32_t lpcRomEmulation::optionRomTypeSet(inputStream& in, outputStream& out,
                                           statusStream&, statusStream&)
{
    const uint8_t index = in.readByte();
    if (in.error())
    {
        return inputError(out);
    }
    // Keeps the array access below within its four entries; index 4 and up give 2007 without a HAL
    // call.
    if (index >= std::size(romTypes))
    {
        return reply(out, 2007);
    }
    return reply(out, result(rom_.romTypeSet(romTypes[index])));
}

uint32_t lpcRomEmulation::sramGet(inputStream& in, outputStream& out,
                                  statusStream&, statusStream&)
{
    const uint32_t start = in.readU32();
    const uint32_t numBytes = in.readU32();
    // Writes an empty array. The error paths share it so that a failed read still has the reply
    // shape a client expects.
    auto none = [&] { out.writeU32(0); };
    if (in.error())
    {
        return inputError(out, none);
    }
    int size = 0;
    const char* type = nullptr;
    if (int rc = rom_.romInfoGet(size, type); rc != 0)
    {
        return reply(out, result(rc), none);
    }
    // No read past the emulated SRAM; what the back end leaves is zeros.
    if (size < 0 || numBytes > static_cast<uint32_t>(size))
    {
        return reply(out, 2001, none);
    }
    std::vector<uint8_t> bytes(numBytes, 0);
    const int rc = rom_.sramRead(start, bytes.data(), numBytes);
    // A failed read sends the empty array, not the buffer, so zeros that were never read can't
    // pass for SRAM contents.
    if (rc != 0)
    {
        return reply(out, result(rc), none);
    }
    return reply(out, 0, [&] { out.writeBytes(bytes.data(), numBytes); });
}

uint32_t lpcRomEmulation::sramSet(inputStream& in, outputStream& out,
                                  statusStream&, statusStream&)
{
    const uint32_t start = in.readU32();
    // The length of the data comes from the string itself, so the request has no separate byte
    // count to check against it. Zero bytes inside the data are kept, as size() is used and not a
    // terminator.
    const std::string_view data = in.readString();
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(rom_.sramWrite(
                          start, reinterpret_cast<const uint8_t*>(data.data()),
                          static_cast<uint32_t>(data.size()))));
}

// romInfoGet delivers size and type together; only the size is sent.
uint32_t lpcRomEmulation::sramSizeGet(inputStream&, outputStream& out,
                                      statusStream&, statusStream&)
{
    int size = 0;
    const char* type = nullptr;
    const int rc = rom_.romInfoGet(size, type);
    return reply(out, result(rc),
                 [&] { out.writeU32(static_cast<uint32_t>(size)); });
}

// The same POST code HAL object goes to the postCode_ member and to postCodeHw_, so settings made
// through the member act on the hardware that headerConnectGet asks about.
lpc::lpc(const char* name, hal::ILpcPostCode& postCode,
         hal::ILpcRomEmulator& rom) :
    base(name, "lpc", 1, 0, 0),
    postCode_("lpcPostCode", postCode), rom_("lpcRomEmulation", rom),
    postCodeHw_(postCode)
{
    // Both members are part of this object, so they live exactly as long as it does.
    addMember(postCode_);
    addMember(rom_);
    addMethod(*this, "headerConnectGet",
              "struct { const char *name; bool connected; } [] "
              "lpc.headerConnectGet(void)",
              true, &lpc::headerConnectGet);
    methodsComplete();
}

uint32_t lpc::headerConnectGet(inputStream&, outputStream& out, statusStream&,
                               statusStream&)
{
    bool connected = false;
    const int rc = postCodeHw_.headerConnectedGet(connected);
    // Sends an array although there is one header: a count of 1, the name and the state. On
    // failure the count is 0 and no entry follows.
    return reply(out, result(rc), [&] {
        if (rc != 0)
        {
            out.writeU32(0);
            return;
        }
        out.writeU32(1);
        out.writeString("LPC");
        writeBool(out, connected);
    });
}

} // namespace pelko::classes
