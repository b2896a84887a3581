/*
 * Puts a processor's debug-request and debug-ready lines, triggers, reset and power-good state
 * within reach of remote clients as named methods. The tulka constructor finds out which optional
 * hardware interfaces the supplied objects implement and registers a conditional method only where
 * the interface behind it exists, so handlers use those pointers without a check. A handler reads
 * its arguments, leaves through inputError if reading failed, calls the hardware, and hands the
 * return code, with a writer for any results, to reply. cpuDebug joins a jtag and a tulka object
 * on one shared header.
 */
#include "classes/tulka.hpp"

#include "debug_log.hpp"

#include <cstring>

namespace pelko::classes
{

namespace
{

// A bool travels as one byte, 1 or 0. The setters are wider in what they take: any nonzero byte
// counts as true.
void writeBool(outputStream& out, bool v)
{
    out.writeByte(v ? 1 : 0);
}

// Bits 0 to 7 of a byte, each as a bool, after the count 8.
void writeBits(outputStream& out, uint8_t bits)
{
    // The count goes first as a 32-bit word, so the eight flags take 4 + 8 = 12 bytes in the
    // reply.
    out.writeU32(8);
    // Bit 0 goes first: 0x05 is written as 1, 0, 1, 0, 0, 0, 0, 0.
    for (int i = 0; i < 8; ++i)
    {
        writeBool(out, (bits >> i & 1) != 0);
    }
}

// Hardware calls return int while handlers return uint32_t. A negative code stays nonzero after
// the cast: -1 becomes 4294967295.
uint32_t result(int rc)
{
    return static_cast<uint32_t>(rc);
}

// The debug-request clock, as the adapter reports it.
constexpr uint64_t tulkaFrequencyBits = 0x41779A7B000A2339;

} // namespace

// The optional interfaces are looked up once, here. dynamic_cast gives null where an object does
// not implement the interface, and also when triggers itself is null. The hardware objects are
// kept by reference or pointer and not owned, so they must outlive this object.
tulka::tulka(const char* name, hal::ITulka& tulkaHw, hal::ITriggers* triggers,
             hal::IHeader& header) :
    base(name, "tulka", 1, 1, 9),
    header_(header),
    setEnabled_(dynamic_cast<hal::IHeader_setEnabled*>(&header)),
    changeDetect_(dynamic_cast<hal::IHeader_changeDetect*>(&header)),
    tulka_(tulkaHw), dbrdyMask_(dynamic_cast<hal::ITulka_dbrdyMask*>(&tulkaHw)),
    dbrdySnapshot_(dynamic_cast<hal::ITulka_dbrdySnapshot*>(&tulkaHw)),
    dbreqOnDbrdy_(dynamic_cast<hal::ITulka_dbreqOnDbrdy*>(&tulkaHw)),
    dbreqOnReset_(dynamic_cast<hal::ITulka_dbreqOnReset*>(&tulkaHw)),
    dbreqOnTrigger_(dynamic_cast<hal::ITulka_dbreqOnTrigger*>(&tulkaHw)),
    pulseWidthSet_(dynamic_cast<hal::ITulka_dbreqPulseWidthSet*>(&tulkaHw)),
    sourceSnapshot_(dynamic_cast<hal::ITulka_dbreqSourceSnapshot*>(&tulkaHw)),
    pwrokGet_(dynamic_cast<hal::ITulka_pwrokGet*>(&tulkaHw)),
    resetGet_(dynamic_cast<hal::ITulka_resetGet*>(&tulkaHw)),
    triggers_(triggers), manual_(dynamic_cast<hal::ITriggers_manual*>(triggers))
{
    if (triggers_ != nullptr)
    {
        debugLog(5,
                 " --> TULKA Triggers HAL implements hal::ITriggers_manual: %c",
                 yesNo(manual_));
        debugLog(5, " --> TULKA HAL implements hal::ITulka_dbreqOnTrigger: %c",
                 yesNo(dbreqOnTrigger_));
    }
    // The log asks just whether each pointer is null, so the different interface types can share
    // one table as const void*.
    const std::pair<const char*, const void*> parts[] = {
        {"dbrdyMask", dbrdyMask_},
        {"dbrdySnapshot", dbrdySnapshot_},
        {"dbreqOnDbrdy", dbreqOnDbrdy_},
        {"dbreqOnReset", dbreqOnReset_},
        {"dbreqOnTrigger", dbreqOnTrigger_},
        {"dbreqPulseWidthSet", pulseWidthSet_},
        {"dbreqSourceSnapshot", sourceSnapshot_},
        {"pwrokGet", pwrokGet_},
        {"resetGet", resetGet_}};
    for (const auto& [part, there] : parts)
    {
        debugLog(5, " --> TULKA HAL implements hal::ITulka_%s: %c", part,
                 yesNo(there));
    }

    // These six need nothing beyond the references tulka_ and header_, so they are registered
    // whatever the hardware offers.
    add("ioDbreqGet", "bool tulka.ioDbreqGet(void)", &tulka::ioDbreqGet);
    add("ioDbreqSet", "void tulka.ioDbreqSet(bool asserted)",
        &tulka::ioDbreqSet);
    add("ioDbrdyGet", "bool [] tulka.ioDbrdyGet(void)", &tulka::ioDbrdyGet);
    add("enableGet", "bool tulka.enableGet(void)", &tulka::enableGet);
    add("headerStatusGet", headerStatusSignature, &tulka::headerStatusGet);
    add("optionFrequencyGet", "double tulka.optionFrequencyGet(void)",
        &tulka::optionFrequencyGet);
    // From here on registration is conditional. The handlers dereference their pointer unchecked,
    // so each add must stay under the test of the pointer its handler uses; outside it, a call
    // could go through null.
    if (dbrdySnapshot_ != nullptr)
    {
        add("ioDbrdySnapshotGet", "bool [] tulka.ioDbrdySnapshotGet(void)",
            &tulka::ioDbrdySnapshotGet);
        add("ioDbrdySnapshotClear", "void tulka.ioDbrdySnapshotClear(void)",
            &tulka::ioDbrdySnapshotClear);
    }
    if (sourceSnapshot_ != nullptr)
    {
        add("ioDbreqSourceSnapshotGet",
            "int tulka.ioDbreqSourceSnapshotGet(void)",
            &tulka::ioDbreqSourceSnapshotGet);
        add("ioDbreqSourceSnapshotClear",
            "void tulka.ioDbreqSourceSnapshotClear(void)",
            &tulka::ioDbreqSourceSnapshotClear);
    }
    if (resetGet_ != nullptr)
    {
        add("ioResetGet", "bool tulka.ioResetGet(void)", &tulka::ioResetGet);
    }
    if (pwrokGet_ != nullptr)
    {
        add("ioPwrokGet", "bool tulka.ioPwrokGet(void)", &tulka::ioPwrokGet);
    }
    if (triggers_ != nullptr)
    {
        add("optionTriggerSetupSet",
            "void tulka.optionTriggerSetupSet(int channel, int direction, int "
            "level, int inputPolarity, int outputSource, int outputEvent, int "
            "outputPolarity, int outputPulseWidth)",
            &tulka::optionTriggerSetupSet);
        add("optionTriggerSetupGet",
            "struct { int direction; int level; int inputPolarity; int "
            "outputSource; int outputEvent; int outputPolarity; int "
            "outputPulseWidth; } tulka.optionTriggerSetupGet(void)",
            &tulka::optionTriggerSetupGet);
    }
    // No separate test of triggers_ is needed, because manual_ is cast from the same pointer and
    // is null whenever that is.
    if (manual_ != nullptr)
    {
        add("ioTriggerSet",
            "void tulka.ioTriggerSet(int channel, bool asserted)",
            &tulka::ioTriggerSet);
        add("ioTriggerGet", "bool tulka.ioTriggerGet(int channel)",
            &tulka::ioTriggerGet);
    }
    // The handlers use dbreqOnTrigger_ alone, but the rule refers to a trigger source, so the
    // methods are offered only when trigger hardware is present too.
    if (triggers_ != nullptr && dbreqOnTrigger_ != nullptr)
    {
        add("optionDbreqOnTriggerSet",
            "void tulka.optionDbreqOnTriggerSet(bool enable, int source, bool "
            "sourceInvert, int event)",
            &tulka::optionDbreqOnTriggerSet);
        add("optionDbreqOnTriggerGet",
            "struct { bool enable; int source; bool sourceInvert; int event; } "
            "tulka.optionDbreqOnTriggerGet(void)",
            &tulka::optionDbreqOnTriggerGet);
    }
    if (dbreqOnDbrdy_ != nullptr)
    {
        add("optionDbreqOnDbrdySet",
            "void tulka.optionDbreqOnDbrdySet(bool enabled)",
            &tulka::optionDbreqOnDbrdySet);
        add("optionDbreqOnDbrdyGet", "bool tulka.optionDbreqOnDbrdyGet(void)",
            &tulka::optionDbreqOnDbrdyGet);
    }
    if (dbreqOnReset_ != nullptr)
    {
        add("optionDbreqOnResetSet",
            "void tulka.optionDbreqOnResetSet(bool enabled)",
            &tulka::optionDbreqOnResetSet);
        add("optionDbreqOnResetGet", "bool tulka.optionDbreqOnResetGet(void)",
            &tulka::optionDbreqOnResetGet);
    }
    // The getter goes through tulka_ and would work without pulseWidthSet_, yet the pair is
    // offered together or not at all.
    if (pulseWidthSet_ != nullptr)
    {
        add("optionDbreqPulseWidthSet",
            "void tulka.optionDbreqPulseWidthSet(int clocks)",
            &tulka::optionDbreqPulseWidthSet);
        add("optionDbreqPulseWidthGet",
            "int tulka.optionDbreqPulseWidthGet(void)",
            &tulka::optionDbreqPulseWidthGet);
    }
    if (dbrdyMask_ != nullptr)
    {
        add("optionDbrdyMaskSet",
            "void tulka.optionDbrdyMaskSet(bool maskBits[])",
            &tulka::optionDbrdyMaskSet);
        add("optionDbrdyMaskGet", "bool [] tulka.optionDbrdyMaskGet(void)",
            &tulka::optionDbrdyMaskGet);
    }
    // enableGet is registered above for any header; changing the state takes the extra interface.
    if (setEnabled_ != nullptr)
    {
        add("enableSet", "void tulka.enableSet(void)", &tulka::enableSet);
    }
    if (changeDetect_ != nullptr)
    {
        add("headerStatusClear", "void tulka.headerStatusClear(void)",
            &tulka::headerStatusClear);
    }
    // Comes last, after the conditional adds that apply have run.
    methodsComplete();
}

// The getters here share this pattern: a local starts at a default, the hardware call fills it,
// and the lambda captures it by reference, so what is written is the value after the call.
uint32_t tulka::ioDbreqGet(inputStream&, outputStream& out, statusStream&,
                           statusStream&)
{
    bool asserted = false;
    const int rc = tulka_.dbreqGet(asserted);
    return reply(out, result(rc), [&] { writeBool(out, asserted); });
}

uint32_t tulka::ioDbreqSet(inputStream& in, outputStream& out, statusStream&,
                           statusStream&)
{
    const bool asserted = in.readByte() != 0;
    // The test stands before the hardware call so that a request with unreadable arguments does
    // not change the line. The other setters keep the same order.
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(tulka_.dbreqSet(asserted)));
}

uint32_t tulka::ioDbrdyGet(inputStream&, outputStream& out, statusStream&,
                           statusStream&)
{
    uint8_t bits = 0;
    const int rc = tulka_.dbrdyGet(bits);
    return reply(out, result(rc), [&] { writeBits(out, bits); });
}

uint32_t tulka::enableGet(inputStream&, outputStream& out, statusStream&,
                          statusStream&)
{
    bool enabled = false;
    const int rc = header_.enabledGet(enabled);
    return reply(out, result(rc), [&] { writeBool(out, enabled); });
}

uint32_t tulka::headerStatusGet(inputStream&, outputStream& out, statusStream&,
                                statusStream&)
{
    // The list holds a single header here. It is the one enableGet and enableSet work on, and
    // headerStatusClear resets its change state through changeDetect_.
    return headerStatusReply(out, {&header_});
}

uint32_t tulka::optionFrequencyGet(inputStream&, outputStream& out,
                                   statusStream&, statusStream&)
{
    // No hardware is asked, so the result is a constant 0. The signature promises a double, which
    // is sent as its 64 stored bits without any conversion.
    return reply(out, 0, [&] { out.writeU64(tulkaFrequencyBits); });
}

// Answers from the snapshot interface, not from the live lines that ioDbrdyGet reads, but in the
// same form of a count and eight bools.
uint32_t tulka::ioDbrdySnapshotGet(inputStream&, outputStream& out,
                                   statusStream&, statusStream&)
{
    uint8_t bits = 0;
    const int rc = dbrdySnapshot_->dbrdySnapshotGet(bits);
    return reply(out, result(rc), [&] { writeBits(out, bits); });
}

uint32_t tulka::ioDbrdySnapshotClear(inputStream&, outputStream& out,
                                     statusStream&, statusStream&)
{
    return reply(out, result(dbrdySnapshot_->dbrdySnapshotClear()));
}

uint32_t tulka::ioDbreqSourceSnapshotGet(inputStream&, outputStream& out,
                                         statusStream&, statusStream&)
{
    int source = 0;
    const int rc = sourceSnapshot_->dbreqSourceSnapshotGet(source);
    // The source number is passed on as the hardware gave it, with no range check or translation.
    return reply(out, result(rc),
                 [&] { out.writeU32(static_cast<uint32_t>(source)); });
}

uint32_t tulka::ioDbreqSourceSnapshotClear(inputStream&, outputStream& out,
                                           statusStream&, statusStream&)
{
    return reply(out, result(sourceSnapshot_->dbreqSourceSnapshotClear()));
}

uint32_t tulka::ioResetGet(inputStream&, outputStream& out, statusStream&,
                           statusStream&)
{
    bool inReset = false;
    const int rc = resetGet_->resetGet(inReset);
    return reply(out, result(rc), [&] { writeBool(out, inReset); });
}

uint32_t tulka::ioPwrokGet(inputStream&, outputStream& out, statusStream&,
                           statusStream&)
{
    bool ok = false;
    const int rc = pwrokGet_->pwrokGet(ok);
    return reply(out, result(rc), [&] { writeBool(out, ok); });
}

uint32_t tulka::optionTriggerSetupSet(inputStream& in, outputStream& out,
                                      statusStream&, statusStream&)
{
    hal::TriggerSetup s;
    // The list is the order of the words in the request and matches the registered signature.
    // Reordering it would put values in the wrong fields without any error. The eight words take
    // 32 bytes.
    for (int32_t* field :
         {&s.channel, &s.direction, &s.level, &s.inputPolarity, &s.outputSource,
          &s.outputEvent, &s.outputPolarity, &s.outputPulseWidth})
    {
        *field = static_cast<int32_t>(in.readU32());
    }
    // One test covers all eight reads; it relies on error() staying set once a read has failed.
    // Ranges are not checked here, so the values reach triggerSetupSet as sent.
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(triggers_->triggerSetupSet(s)));
}

uint32_t tulka::optionTriggerSetupGet(inputStream& in, outputStream& out,
                                      statusStream&, statusStream&)
{
    const int channel = static_cast<int32_t>(in.readU32());
    hal::TriggerSetup s;
    // Writes seven words, 28 bytes, leaving out the channel because the caller named it. The
    // lambda is made before s is filled but captures it by reference, so it writes whatever s
    // holds when it runs.
    auto fields = [&] {
        for (int32_t v : {s.direction, s.level, s.inputPolarity, s.outputSource,
                          s.outputEvent, s.outputPolarity, s.outputPulseWidth})
        {
            out.writeU32(static_cast<uint32_t>(v));
        }
    };
    // The hardware is not asked on this path, so fields has only the values s was constructed
    // with.
    if (in.error())
    {
        return inputError(out, fields);
    }
    const int rc = triggers_->triggerSetupGet(channel, s);
    return reply(out, result(rc), fields);
}

uint32_t tulka::ioTriggerSet(inputStream& in, outputStream& out, statusStream&,
                             statusStream&)
{
    // The channel's four bytes come before the flag's single byte; swapping the two reads would
    // misread both.
    const int channel = static_cast<int32_t>(in.readU32());
    const bool asserted = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(manual_->triggerSet(channel, asserted)));
}

uint32_t tulka::ioTriggerGet(inputStream& in, outputStream& out, statusStream&,
                             statusStream&)
{
    const int channel = static_cast<int32_t>(in.readU32());
    bool asserted = false;
    if (in.error())
    {
        // The error path passes a writer for a false, so it supplies the same single result field
        // as the normal path.
        return inputError(out, [&] { writeBool(out, false); });
    }
    const int rc = manual_->triggerGet(channel, asserted);
    return reply(out, result(rc), [&] { writeBool(out, asserted); });
}

uint32_t tulka::optionDbreqOnTriggerSet(inputStream& in, outputStream& out,
                                        statusStream&, statusStream&)
{
    // The fields are packed without padding: 1 + 4 + 1 + 4 = 10 bytes. The reads must keep this
    // order and these widths, which are also the ones optionDbreqOnTriggerGet writes.
    const bool enable = in.readByte() != 0;
    const int source = static_cast<int32_t>(in.readU32());
    const bool invert = in.readByte() != 0;
    const int event = static_cast<int32_t>(in.readU32());
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(dbreqOnTrigger_->dbreqOnTriggerSet(
                          enable, source, invert, event)));
}

uint32_t tulka::optionDbreqOnTriggerGet(inputStream&, outputStream& out,
                                        statusStream&, statusStream&)
{
    bool enable = false;
    int source = 0;
    bool invert = false;
    int event = 0;
    // All four values come from one hardware call, so the rule is reported as a whole and not
    // pieced together from separate reads.
    const int rc =
        dbreqOnTrigger_->dbreqOnTriggerGet(enable, source, invert, event);
    return reply(out, result(rc), [&] {
        writeBool(out, enable);
        out.writeU32(static_cast<uint32_t>(source));
        writeBool(out, invert);
        out.writeU32(static_cast<uint32_t>(event));
    });
}

uint32_t tulka::optionDbreqOnDbrdySet(inputStream& in, outputStream& out,
                                      statusStream&, statusStream&)
{
    const bool enabled = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(dbreqOnDbrdy_->dbreqOnDbrdySet(enabled)));
}

uint32_t tulka::optionDbreqOnDbrdyGet(inputStream&, outputStream& out,
                                      statusStream&, statusStream&)
{
    bool enabled = false;
    const int rc = dbreqOnDbrdy_->dbreqOnDbrdyGet(enabled);
    return reply(out, result(rc), [&] { writeBool(out, enabled); });
}

uint32_t tulka::optionDbreqOnResetSet(inputStream& in, outputStream& out,
                                      statusStream&, statusStream&)
{
    const bool enabled = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, result(dbreqOnReset_->dbreqOnResetSet(enabled)));
}

uint32_t tulka::optionDbreqOnResetGet(inputStream&, outputStream& out,
                                      statusStream&, statusStream&)
{
    bool enabled = false;
    const int rc = dbreqOnReset_->dbreqOnResetGet(enabled);
    return reply(out, result(rc), [&] { writeBool(out, enabled); });
}

// Clients count in clocks and the hardware takes microseconds, 25 clocks to one. Adding 12, half
// of 25 rounded down, makes the division round: 37 clocks give 49 / 25 = 1 and 38 give 50 / 25 =
// 2. From 0 to 12 clocks the result is 0 microseconds, and that is passed on as it is.
uint32_t tulka::optionDbreqPulseWidthSet(inputStream& in, outputStream& out,
                                         statusStream&, statusStream&)
{
    const uint32_t clocks = in.readU32();
    if (in.error())
    {
        return inputError(out);
    }
    // The nearest whole microsecond.
    int microseconds = static_cast<int>((clocks + 12) / dbreqClocksPerUs);
    return reply(out, result(pulseWidthSet_->dbreqPulseWidthSet(microseconds)));
}

// Converts back to clocks, so the answer is a multiple of 25. A client may not get back the number
// it set: 30 clocks are sent to the hardware as 42 / 25 = 1 microsecond, and 1 microsecond reads
// as 25 clocks.
uint32_t tulka::optionDbreqPulseWidthGet(inputStream&, outputStream& out,
                                         statusStream&, statusStream&)
{
    int microseconds = 0;
    const int rc = tulka_.dbreqPulseWidthGet(microseconds);
    return reply(out, result(rc), [&] {
        out.writeU32(static_cast<uint32_t>(microseconds) * dbreqClocksPerUs);
    });
}

uint32_t tulka::optionDbrdyMaskSet(inputStream& in, outputStream& out,
                                   statusStream&, statusStream&)
{
    // The bool array arrives as a counted run of bytes, so readString serves to read it; the bytes
    // are flags and not text.
    const std::string_view bytes = in.readString();
    if (in.error())
    {
        return inputError(out);
    }
    uint8_t mask = 0;
    // Element i sets bit i, the order writeBits uses on the way back: 1, 0, 1 gives 0x05. A
    // shorter array leaves the upper bits 0, an empty one clears the mask, and elements after the
    // eighth are ignored because the mask has only eight bits.
    for (size_t i = 0; i < bytes.size() && i < 8; ++i)
    {
        if (bytes[i] != 0)
        {
            mask |= static_cast<uint8_t>(1u << i);
        }
    }
    return reply(out, result(dbrdyMask_->dbrdyMaskSet(mask)));
}

uint32_t tulka::optionDbrdyMaskGet(inputStream&, outputStream& out,
                                   statusStream&, statusStream&)
{
    uint8_t mask = 0;
    const int rc = dbrdyMask_->dbrdyMaskGet(mask);
    // Eight flags are written however many elements the last optionDbrdyMaskSet carried.
    return reply(out, result(rc), [&] { writeBits(out, mask); });
}

// The byte in the request decides the new state, so this method disables as well as enables.
uint32_t tulka::enableSet(inputStream& in, outputStream& out, statusStream&,
                          statusStream&)
{
    // The signature shows no argument; a bool is read all the same.
    const bool enable = in.readByte() != 0;
    if (in.error())
    {
        return inputError(out);
    }
    setEnabled_->enabledSet(enable);
    return reply(out, 0);
}

uint32_t tulka::headerStatusClear(inputStream&, outputStream& out,
                                  statusStream&, statusStream&)
{
    return reply(out, result(changeDetect_->changedClear()));
}

// Both members are built before the body runs and share the same header object, so a change made
// to it through one is seen by the other. pre and post concern only the jtag member. triggers is a
// reference, so the tulka member gets a non-null pointer and registers its trigger setup methods.
cpuDebug::cpuDebug(const char* name, hal::IJtag& jtagHw, hal::IHeader& header,
                   hal::ITriggers& triggers, hal::ITulka& tulkaHw, int pre,
                   int post) :
    base(name, "cpuDebug", 1, 1, 9),
    jtag_("jtag", jtagHw, header, pre, post),
    tulka_("tulka", tulkaHw, &triggers, header)
{
    // No method is added before this call: clients do their work through the two members attached
    // next.
    methodsComplete();
    addMember(jtag_);
    addMember(tulka_);
    // The tulka member has already made these two casts for its own use; here they serve only the
    // log.
    debugLog(
        5, " --> CpuDebug Header HAL implements hal::IHeader_changeDetect: %c",
        yesNo(dynamic_cast<hal::IHeader_changeDetect*>(&header)));
    debugLog(5,
             " --> CpuDebug Header HAL implements hal::IHeader_setEnabled: %c",
             yesNo(dynamic_cast<hal::IHeader_setEnabled*>(&header)));
}

} // namespace pelko::classes
