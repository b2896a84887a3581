// The telemetry side of the UBB's VR and hot-swap controller models: the
// READ_* registers in each model's own data format, STATUS_WORD and the
// detail status bytes, the vendor scaling registers, PAGE on the paged
// models and PEC on every model but the MPC12109.
//
// A PEC model knows each command's length: a write of one byte more is
// checked as PEC (a mismatch is NACKed), and a read past the data gets the
// PEC byte.  READ_* commands are read-only (writes are NACKed).
//
// Control registers: (page << 8) | command, raw, as every PMBus model;
// engineering units through 0x8000 | (page << 8) | command with the value
// in thousandths (volts, amperes, degrees), encoded in the model's format:
// 0x8D temperature, 0x8B output voltage, 0x8C output current (0x89 input
// current on the LM5066I); 0x8079 sets power good (1) or lost (0) in bit
// 11 with the model's polarity.
//   options: {"model": "XDP710", "address": "0x1E", "bus": 4,
//             "temp": 40, "vout": 12.0, "iout": 20.0, "init": {...}}

#include "../board.hpp"
#include "../options.hpp"
#include "../pec.hpp"
#include "pmbus.hpp"

#include <cerrno>
#include <cmath>
#include <stdexcept>

namespace ubbsim
{
namespace
{

enum class Kind
{
    lm5066i,
    mp9941,
    mps286x,
    mp2869,
    mpc12109,
    delta,
    tda,
    xdpe,
    xdp710,
};

Kind kindOf(const std::string& model)
{
    static const std::pair<const char*, Kind> kinds[] = {
        {"LM5066I", Kind::lm5066i}, {"MP9941", Kind::mp9941},
        {"MPS2861", Kind::mps286x}, {"MPS2862", Kind::mps286x},
        {"MP2869", Kind::mp2869},   {"MPC12109", Kind::mpc12109},
        {"DELTA", Kind::delta},     {"TDA", Kind::tda},
        {"XDPE", Kind::xdpe},       {"XDP710", Kind::xdp710},
    };
    for (const auto& [name, kind] : kinds)
    {
        if (model == name)
        {
            return kind;
        }
    }
    throw std::runtime_error("vr-telemetry: unknown model " + model);
}

unsigned pagesOf(Kind k)
{
    return k == Kind::mp9941 || k == Kind::mps286x || k == Kind::mp2869 ||
                   k == Kind::xdpe || k == Kind::xdp710
               ? 2
               : 1;
}

// STATUS_WORD bit 11 reads 1 for power good on these models, 0 on the rest.
bool powerGoodHigh(Kind k)
{
    return k == Kind::lm5066i || k == Kind::mp9941 || k == Kind::mps286x ||
           k == Kind::mpc12109;
}

// The hot-swap configuration registers take what the power sequencer
// writes (two bytes to 0xD3/0xD5) and read back their low byte.
bool configRegister(uint8_t cmd)
{
    return cmd == 0xD1 || cmd == 0xD3 || cmd == 0xD5;
}

// Data length of a command; 0 when the model does not know it.
unsigned lengthOf(uint8_t cmd)
{
    switch (cmd)
    {
        case 0x00: // PAGE
        case 0x20: // VOUT_MODE
        case 0x67:
        case 0x78: // STATUS_BYTE
        case 0x7A:
        case 0x7B:
        case 0x7C:
        case 0x7D:
        case 0xD1:
        case 0xD3:
        case 0xD4:
        case 0xD5:
            return 1;
        case 0x29:
        case 0x79:
        case 0x88:
        case 0x89:
        case 0x8B:
        case 0x8C:
        case 0x8D:
        case 0xC7:
            return 2;
        default:
            return 0;
    }
}

bool readOnly(uint8_t cmd)
{
    return cmd >= 0x88 && cmd <= 0x9F;
}

unsigned linear11(double value)
{
    int exponent = -16;
    while (exponent < 15 && std::fabs(value / std::ldexp(1.0, exponent)) > 1023)
    {
        ++exponent;
    }
    const long mantissa = std::lround(value / std::ldexp(1.0, exponent));
    return (static_cast<unsigned>(exponent) & 0x1F) << 11 |
           (static_cast<unsigned>(mantissa) & 0x7FF);
}

unsigned counts(double value, double perUnit)
{
    return static_cast<unsigned>(std::lround(value * perUnit));
}

class VrTelemetry : public PmbusDevice
{
  public:
    explicit VrTelemetry(const ModelOptions& options) :
        PmbusDevice(withPages(options)),
        kind_(kindOf(Options(options).text("model", ""))),
        address_(Options(options).number("address", 0)),
        bus_(static_cast<int>(Options(options).number("bus", 4)))
    {
        Options o(options);
        for (unsigned page = 0; page < pagesOf(kind_); ++page)
        {
            setDefaults(page);
            setUnits(page, 0x8D, o.json().value("temp", 35.0));
            setUnits(page, 0x8B, o.json().value("vout", 1.0));
            setUnits(page, kind_ == Kind::lm5066i ? 0x89 : 0x8C,
                     o.json().value("iout", 10.0));
        }
        reloadInit(options);
    }

    void wire(Board& board) override
    {
        board_ = &board;
    }

    int transfer(std::span<Msg> msgs) override
    {
        for (Msg& msg : msgs)
        {
            if (msg.read)
            {
                if (const int rc = read(msg); rc != 0)
                {
                    return rc;
                }
                continue;
            }
            if (msg.data.empty())
            {
                continue;
            }
            command_ = msg.data[0];
            if (const int rc = write(msg); rc != 0)
            {
                return rc;
            }
        }
        return 0;
    }

    bool poke(unsigned reg, unsigned value) override
    {
        if ((reg & 0x8000) == 0)
        {
            const bool ok = PmbusDevice::poke(reg, value);
            if (ok && (reg & 0xFF) == 0x79 && (reg >> 8) < 2)
            {
                good_[reg >> 8] =
                    ((value & 0x0800) != 0) == powerGoodHigh(kind_);
            }
            return ok;
        }
        const unsigned page = (reg >> 8) & 0x7F;
        const auto cmd = static_cast<uint8_t>(reg & 0xFF);
        if (page >= pagesOf(kind_))
        {
            return false;
        }
        if (cmd == 0x79)
        {
            setPowerGood(page, value != 0);
            return true;
        }
        return setUnits(page, cmd, static_cast<int>(value) / 1000.0);
    }

  private:
    static ModelOptions withPages(const ModelOptions& options)
    {
        auto json = nlohmann::json::parse(options.json);
        json["pages"] = pagesOf(kindOf(json.value("model", "")));
        json.erase("init"); // applied after the defaults
        return ModelOptions{json.dump()};
    }

    void reloadInit(const ModelOptions& options)
    {
        auto json = nlohmann::json::parse(options.json);
        if (!json.contains("init"))
        {
            return;
        }
        for (const auto& [reg, v] : json["init"].items())
        {
            if (!PmbusDevice::poke(toNumber(nlohmann::json(reg)), toNumber(v)))
            {
                throw std::runtime_error("bad init command " + reg);
            }
        }
    }

    void store(unsigned page, uint8_t cmd, unsigned raw)
    {
        const unsigned length = lengthOf(cmd) == 0 ? 2 : lengthOf(cmd);
        Bytes bytes;
        for (unsigned i = 0; i < length; ++i)
        {
            bytes.push_back(static_cast<uint8_t>(raw >> (8 * i)));
        }
        value(page, cmd) = bytes;
    }

    void setDefaults(unsigned page)
    {
        setPowerGood(page, true);
        switch (kind_)
        {
            case Kind::mp9941:
                store(page, 0xC7, 0x10); // current scale 1.0
                break;
            case Kind::mp2869:
                store(page, 0x29, 4U << 10); // 1 mV per count
                store(page, 0x67, 0);        // current scale 1.0
                break;
            case Kind::tda:
            case Kind::xdpe:
                store(page, 0x20, 0x17); // linear, exponent -9
                break;
            case Kind::xdp710:
                store(page, 0xD4, 0);    // 88 V range
                store(page, 0xD5, 0x40); // gain 25
                store(page, 0xD3, 13);   // 1.0 milliohm
                break;
            default:
                break;
        }
    }

    void setPowerGood(unsigned page, bool good)
    {
        good_[page] = good;
        Bytes& word = value(page, 0x79);
        word.resize(2);
        const bool bit = good == powerGoodHigh(kind_);
        word[1] = static_cast<uint8_t>(bit ? word[1] | 0x08 : word[1] & ~0x08);
    }

    // The register of value in the model's own format.
    bool setUnits(unsigned page, uint8_t cmd, double v)
    {
        const auto raw = encode(cmd, v);
        if (!raw)
        {
            return false;
        }
        store(page, cmd, *raw);
        return true;
    }

    std::optional<unsigned> encode(uint8_t cmd, double v) const
    {
        switch (cmd)
        {
            case 0x8D:
                return encodeTemperature(v);
            case 0x8B:
                return encodeVoltage(v);
            case 0x8C:
                return kind_ == Kind::lm5066i ? std::nullopt
                                              : std::optional(encodeCurrent(v));
            case 0x89:
                // Direct format with the QZ700 design-21 OAM coefficients.
                return kind_ == Kind::lm5066i
                           ? std::optional(counts(v * 5007.2 - 60.2, 0.01))
                           : std::nullopt;
            default:
                return std::nullopt;
        }
    }

    unsigned encodeTemperature(double t) const
    {
        switch (kind_)
        {
            case Kind::lm5066i:
                return counts(t, 16);
            case Kind::mp9941:
            case Kind::mps286x:
            case Kind::mpc12109:
                return counts(t, 1) & 0xFF;
            case Kind::xdp710:
                return counts((t * 52 + 14321) / 10, 1) & 0xFFF;
            default:
                return linear11(t);
        }
    }

    unsigned encodeVoltage(double v) const
    {
        switch (kind_)
        {
            case Kind::lm5066i:
                return counts((v * 4602 + 500) / 100, 1);
            case Kind::mp9941:
                return counts(v, 1000) & 0xFFF;
            case Kind::mps286x:
                return counts(v, 512) & 0xFFF;
            case Kind::mp2869:
                return counts(v, 1000);
            case Kind::mpc12109:
                return counts(v, 16) & 0x1FF;
            case Kind::delta:
                return counts(v, 1024);
            case Kind::tda:
            case Kind::xdpe:
                return counts(v, 512);
            case Kind::xdp710:
                return counts(v * 4653 / 100, 1) & 0xFFF;
        }
        return 0;
    }

    unsigned encodeCurrent(double i) const
    {
        switch (kind_)
        {
            case Kind::mp9941:
                return counts(i, 1) & 0x7FF;
            case Kind::mpc12109:
                return counts(i, 4) & 0x3FF;
            case Kind::xdp710:
                return counts(i * 11582 / 100, 1) & 0xFFF;
            default:
                return linear11(i);
        }
    }

    bool usesPec() const
    {
        return kind_ != Kind::mpc12109;
    }

    uint8_t pec(uint8_t cmd, std::span<const uint8_t> data, bool read) const
    {
        const uint8_t write[2] = {static_cast<uint8_t>(address_ << 1), cmd};
        uint8_t crc = crc8(0, write);
        if (read)
        {
            const uint8_t again[1] = {static_cast<uint8_t>(address_ << 1 | 1)};
            crc = crc8(crc, again);
        }
        return crc8(crc, data);
    }

    int write(Msg& msg)
    {
        const unsigned length =
            configRegister(command_) ? 0 : lengthOf(command_);
        unsigned n = static_cast<unsigned>(msg.data.size() - 1);
        if (n == 0)
        {
            const int rc = PmbusDevice::transfer(std::span<Msg>(&msg, 1));
            if (command_ == 0x03)
            {
                // CLEAR_FAULTS leaves a live condition: power good stays.
                setPowerGood(page(), good_[page()]);
            }
            return rc;
        }
        if (usesPec() && length != 0 && n == length + 1)
        {
            const std::span<const uint8_t> data(msg.data.data() + 1, length);
            if (pec(command_, data, false) != msg.data[n])
            {
                return -EIO; // the device refuses a bad PEC
            }
            n = length;
        }
        if (readOnly(command_))
        {
            return -EIO;
        }
        if (length != 0 && n > length)
        {
            n = length; // the device latches the bytes it knows
        }
        msg.data.resize(n + 1);
        return PmbusDevice::transfer(std::span<Msg>(&msg, 1));
    }

    int read(Msg& msg)
    {
        const size_t asked = msg.data.size();
        Msg plain{true, msg.recvLen, Bytes(asked)};
        const uint8_t cmd[1] = {command_};
        Msg pointer{false, false, Bytes(cmd, cmd + 1)};
        Msg both[2] = {pointer, plain};
        if (const int rc = PmbusDevice::transfer(both); rc != 0)
        {
            return rc;
        }
        msg.data = both[1].data;
        const unsigned length = lengthOf(command_) != 0
                                    ? lengthOf(command_)
                                    : static_cast<unsigned>(stored().size());
        // 0xD1 (the SOA limit the power sequencer sets) reads as stored.
        if (!usesPec() || asked <= length || msg.recvLen || command_ == 0xD1)
        {
            return 0;
        }
        uint8_t code = pec(
            command_, std::span<const uint8_t>(msg.data.data(), length), true);
        const Faults* f =
            board_ ? board_->faultsIfAny(bus_, address_) : nullptr;
        if (f != nullptr && f->pecError)
        {
            code ^= 0xFF;
        }
        msg.data[length] = code;
        for (size_t i = length + 1; i < asked; ++i)
        {
            msg.data[i] = 0xFF;
        }
        return 0;
    }

    const Bytes& stored()
    {
        return value(page(), command_);
    }

    Kind kind_;
    unsigned address_;
    int bus_;
    Board* board_ = nullptr;
    uint8_t command_ = 0;
    bool good_[2] = {true, true};
};

} // namespace

UBBSIM_MODEL("vr-telemetry", VrTelemetry);

} // namespace ubbsim
