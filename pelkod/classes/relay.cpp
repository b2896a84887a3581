/*
 * Maps method calls for relays and multiplexers onto HAL calls. Setters read their argument and
 * check the stream before they act on the hardware, and getters pass a callback to reply that
 * writes the value the HAL returned. HAL result codes are passed through, cast to unsigned.
 * Pulsing a relay depends on an optional HAL interface that is looked up once, in the constructor.
 */
#include "classes/relay.hpp"

#include "classes/jtag.hpp"
#include "debug_log.hpp"

namespace pelko::classes
{

relay::relay(const char* name, hal::IRelay& relayHw) :
    base(name, "relay", 1, 0, 9), relay_(relayHw),
    pulse_(dynamic_cast<hal::IRelay_pulse*>(&relayHw))
{
    addMethod(*this, "set", "void relay.set(bool closed)", true, &relay::set);
    addMethod(*this, "get", "bool relay.get(void)", true, &relay::get);
    // toggle exists only for a HAL that can pulse, so the handler needs no null test. The LPC FIFO
    // methods go the other way: they are always registered and answer 1007.
    if (pulse_ != nullptr)
    {
        addMethod(*this, "toggle", "void relay.toggle(uint32_t msecPulseTime)",
                  true, &relay::toggle);
    }
    methodsComplete();
    debugLog(5, " --> Relay HAL implements hal::IRelay_pulse: %c",
             yesNo(pulse_));
}

uint32_t relay::set(inputStream& in, outputStream& out, statusStream&,
                    statusStream&)
{
    const bool closed = in.readByte() != 0;
    // Without this test a short request would go on to switch the relay with a value that was
    // never sent.
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, static_cast<uint32_t>(relay_.set(closed)));
}

uint32_t relay::get(inputStream&, outputStream& out, statusStream&,
                    statusStream&)
{
    bool closed = false;
    const int rc = relay_.get(closed);
    return reply(out, static_cast<uint32_t>(rc),
                 [&] { out.writeByte(closed ? 1 : 0); });
}

uint32_t relay::toggle(inputStream& in, outputStream& out, statusStream&,
                       statusStream&)
{
    uint32_t milliseconds = in.readU32();
    if (in.error())
    {
        return inputError(out);
    }
    // pulse_ can't be null here, because the constructor registers this handler only when the cast
    // succeeded. Registering it unconditionally would call for a check.
    return reply(out, static_cast<uint32_t>(pulse_->pulse(milliseconds)));
}

// Offers a multiplexer through enable methods. The signatures say bool, but the HAL's setting
// number passes through in both directions.
fandorQebMux::fandorQebMux(const char* name, hal::IMux& muxHw) :
    base(name, "fandorQebMux", 1, 1, 0), mux_(muxHw)
{
    addMethod(*this, "enableGet", "bool fandorQebMux.enableGet(void)", true,
              &fandorQebMux::enableGet);
    addMethod(*this, "enableSet", "void fandorQebMux.enableSet(bool enabled)",
              true, &fandorQebMux::enableSet);
    methodsComplete();
}

uint32_t fandorQebMux::enableGet(inputStream&, outputStream& out, statusStream&,
                                 statusStream&)
{
    int setting = 0;
    const int rc = mux_.get(setting);
    // Writes the setting as it is rather than reducing it to 0 or 1, so a setting of 2 reads back
    // as 2.
    return reply(out, static_cast<uint32_t>(rc),
                 [&] { out.writeByte(static_cast<uint8_t>(setting)); });
}

uint32_t fandorQebMux::enableSet(inputStream& in, outputStream& out,
                                 statusStream&, statusStream&)
{
    // The byte as sent, 0 to 255: the adapter has more than two settings.
    const uint8_t setting = in.readByte();
    if (in.error())
    {
        return inputError(out);
    }
    debugLog(3, "QebMux set is %d", setting);
    return reply(out, static_cast<uint32_t>(mux_.set(setting)));
}

mux::mux(const char* name, hal::IMux& muxHw) :
    base(name, "mux", 1, 5, 0), mux_(muxHw)
{
    addMethod(*this, "set", "void mux.set(int setting)", true, &mux::set);
    addMethod(*this, "get", "int mux.get(void)", true, &mux::get);
    addMethod(*this, "options",
              "struct { int setting; string description; } [] "
              "mux.options(void)",
              true, &mux::options);
    methodsComplete();
}

uint32_t mux::set(inputStream& in, outputStream& out, statusStream&,
                  statusStream&)
{
    // The signed setting travels as an unsigned word; the cast restores negative values, so
    // 0xFFFFFFFF becomes -1. The range is left to the HAL to judge.
    const int setting = static_cast<int32_t>(in.readU32());
    if (in.error())
    {
        return inputError(out);
    }
    return reply(out, static_cast<uint32_t>(mux_.set(setting)));
}

uint32_t mux::get(inputStream&, outputStream& out, statusStream&, statusStream&)
{
    int setting = 0xFF; // what a back end that sets nothing leaves
    const int rc = mux_.get(setting);
    return reply(out, static_cast<uint32_t>(rc),
                 [&] { out.writeByte(static_cast<uint8_t>(setting)); });
}

uint32_t mux::options(inputStream&, outputStream& out, statusStream&,
                      statusStream&)
{
    std::map<int, std::string> options;
    const int rc = mux_.options(options);
    return reply(out, static_cast<uint32_t>(rc), [&] {
        // A failed call sends a count of 0 and drops whatever the HAL may have put in the map.
        if (rc != 0)
        {
            out.writeU32(0);
            return;
        }
        out.writeU32(static_cast<uint32_t>(options.size()));
        // The map is ordered by key, so clients get the options in ascending order of setting,
        // each setting once.
        for (const auto& [setting, description] : options)
        {
            out.writeU32(static_cast<uint32_t>(setting));
            out.writeString(description);
        }
    });
}

} // namespace pelko::classes
