/*
 * Reads temperature, voltage and current of the voltage regulators and hot-swap controllers over
 * PMBus and decodes each model's own number format. readVrTemp, readVrVoltage and readVrCurrent
 * look the rail up in the VR lists, take the reader for its model from vrTelemetryOf and call it
 * with the listed address and page. A reader wraps the device in a Rail, selects the page where
 * the model needs it, reads and scales. Failures travel back as -129 and readings marked invalid
 * as -130, which the three functions pass on or replace by the caller's fallback. initVrTelemetry
 * must run before the LM5066I can give a current.
 */
#include "vr_telemetry.hpp"

#include "hardware_utils.hpp"
#include "i2c_device.hpp"
#include "logging.hpp"
#include "product.hpp"
#include "queries.hpp"
#include "sensor_config.hpp"

#include <cmath>
#include <iomanip>
#include <sstream>

namespace sensorwatchd
{

namespace
{

#define VR_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr uint8_t cmdPage = 0x00;
constexpr uint8_t cmdVoutMode = 0x20;
constexpr uint8_t cmdVoutScaleLoop = 0x29;
constexpr uint8_t cmdIoutScale = 0x67;
constexpr uint8_t cmdStatusTemperature = 0x7D;
constexpr uint8_t cmdReadIin = 0x89;
constexpr uint8_t cmdReadVout = 0x8B;
constexpr uint8_t cmdReadIout = 0x8C;
constexpr uint8_t cmdReadTemperature = 0x8D;
constexpr uint8_t cmdMp9941CurrentScale = 0xC7;
constexpr uint8_t cmdXdp710Resistor = 0xD3;
constexpr uint8_t cmdXdp710Range = 0xD4;
constexpr uint8_t cmdXdp710Gain = 0xD5;

// Two results outside normal readings: -129 for a read that failed, -130 for a device that
// answered with 0xFF in the byte that is checked. The double forms are exact, so comparing them
// with == is sound as long as no scaling has touched them.
constexpr int32_t failedTemp = -129;
constexpr int32_t invalidTemp = -130;
constexpr double failed = -129.0;
constexpr double invalid = -130.0;

std::string genericMessage(const std::string& name)
{
    return "Vorel Monitor: Reading VR " + name + " Fail.";
}

// One PMBus device of a rail, as a reader sees it: PAGE writes, register
// reads into a zeroed buffer and the failure report.
class Rail
{
  public:
    // Holds the pointers without owning them, so a Rail is made for one reading and dropped. The
    // mux value plays no part in the transfer; it only goes into the failure report.
    Rail(int* status, I2cDevice* device, uint8_t address, uint8_t mux) :
        status_(status), device_(device), address_(address), mux_(mux)
    {}

    // The PAGE register keeps its value between transfers, so paged readers write it anew before
    // each reading and do not rely on what an earlier one left.
    bool setPage(uint8_t page)
    {
        return device_->WriteDevice(status_, address_, cmdPage, &page, 1,
                                    true) == 0;
    }
    // Succeeds on the length with status 0; lengthOnly: on the length.
    bool read(uint8_t command, unsigned length, bool pec = true,
              bool lengthOnly = false)
    {
        // Zeroing first keeps bytes of an earlier register out of a failure report and leaves the
        // high byte 0 after a one-byte read. It also means that a value still needed must be taken
        // out of the buffer before the next read.
        buffer[0] = buffer[1] = 0;
        const int rc = device_->ReadDevice(status_, address_, command, buffer,
                                           length, pec);
        return rc == static_cast<int>(length) && (lengthOnly || *status_ == 0);
    }
    // PMBus sends the low byte first: the bytes 0x34, 0x12 give 0x1234.
    unsigned word() const
    {
        return buffer[0] + 256U * buffer[1];
    }
    // Reads and decodes in one step; the callers take a result equal to failed as a failed read.
    double linear11(uint8_t command)
    {
        buffer[0] = buffer[1] = 0;
        return readLinear11(status_, device_, address_, command, buffer);
    }
    // Passes on the buffer and the status as the last transfer left them, so it has to be called
    // before another read.
    void report(const std::string& message, uint8_t command,
                uint32_t length = 2)
    {
        reportI2cReadFailure(*status_, message, device_->GetBus(), address_,
                             command, length, buffer, mux_);
    }
    // The models that succeed on the length report only a status.
    void reportIfStatus(const std::string& message, uint8_t command,
                        uint32_t length = 2)
    {
        // A short read with status 0 therefore fails without a report.
        if (*status_ != 0)
        {
            report(message, command, length);
        }
    }

    uint8_t buffer[2] = {0, 0};

  private:
    int* status_;
    I2cDevice* device_;
    uint8_t address_;
    uint8_t mux_;
};

// Cuts toward zero, so 45.9 gives 45. The test is written in the negative because NaN fails both
// comparisons and so ends up as failedTemp too; converting such a value or one beyond int32 would
// be undefined. The failed value -129.0 passes through as failedTemp.
int32_t truncateToInt(double value)
{
    if (!(value > -2147483648.0 && value < 2147483648.0))
    {
        return failedTemp;
    }
    return static_cast<int32_t>(value);
}

// MPS voltage: up to three reads until the value lies within [low, high].
template <class Decode>
double mpsVoltage(Rail& rail, uint8_t page, double low, double high,
                  const std::string& message, Decode decode)
{
    // A failed PAGE write ends the reading at once, as the voltage would otherwise come from
    // whatever page was selected before.
    if (!rail.setPage(page))
    {
        return failed;
    }
    double v = failed;
    // Only a value outside the limits is read again; a failed or invalid read returns straight
    // away. After the third try the last value is returned although it lies outside, so a lasting
    // over- or undervoltage still reaches the caller.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        if (!rail.read(cmdReadVout, 2, true, true))
        {
            rail.reportIfStatus(message, cmdReadVout);
            return failed;
        }
        // Has to be tested before the mask below, which drops the upper four bits and would turn
        // 0xFFFF into a plausible 4095.
        if (rail.buffer[1] == 0xFF)
        {
            return invalid;
        }
        v = decode(rail.word() & 0x0FFF);
        if (low <= v && v <= high)
        {
            return v;
        }
    }
    return v;
}

// Reader whose temperature call also checks the over-temperature flags, and whose current step
// size is read from the device itself.
class vr_telemetry_mp9941 : public vr_telemetry_I
{
  public:
    int32_t readTemperature(int* status, uint8_t oam, const std::string& name,
                            I2cDevice* device, uint8_t address,
                            uint8_t page) override
    {
        Rail rail(status, device, address, oam);
        int32_t t = failedTemp;
        // A failed PAGE write leaves t at failedTemp, but the flags on page 0 are still read and
        // logged below.
        if (rail.setPage(page))
        {
            if (rail.read(cmdReadTemperature, 2, true, true))
            {
                // Only the low byte carries the temperature, in whole degrees; the high byte is
                // ignored.
                t = rail.buffer[0] == 0xFF ? invalidTemp : rail.buffer[0];
            }
            else
            {
                rail.reportIfStatus("Vorel Monitor: Reading VR Temperature "
                                    "sensor " +
                                        name + " Fail.",
                                    cmdReadTemperature);
            }
        }
        // The flags are read from page 0 whatever page the rail is on. If the page cannot be set,
        // the temperature already read is still returned.
        if (!rail.setPage(0))
        {
            return t;
        }
        // A failure here discards the temperature read above: the result counts only together with
        // readable flags.
        if (!rail.read(cmdStatusTemperature, 1, true, true))
        {
            rail.reportIfStatus("Vorel Monitor: Reading VR Over Temperature "
                                "flag " +
                                    name + " Fail.",
                                cmdStatusTemperature, 1);
            return failedTemp;
        }
        const uint8_t flags = rail.buffer[0];
        // All bits set is taken as no valid answer and not as every flag raised, so it must come
        // before the flag test.
        if (flags == 0xFF)
        {
            return invalidTemp;
        }
        // Bits 7 and 6 are the over-temperature fault and warning of STATUS_TEMPERATURE. They are
        // only logged; the temperature is returned as usual.
        if ((flags & 0xC0) != 0)
        {
            Logger(4, __FILE__, __LINE__, true, false, true, "", "", "", "")
                << "Over temp flag(s) set on VR: " << name << " 0x" << std::hex
                << std::setw(2) << std::setfill('0')
                << static_cast<unsigned>(flags);
        }
        return t;
    }

    double readVoltage(int* status, uint8_t, const std::string&, double low,
                       double high, I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        Rail rail(status, device, address, 0);
        // One count is 1 mV: a raw value of 750 gives 0.75 V. The low and high limits decide only
        // about repeated reads.
        return mpsVoltage(rail, page, low, high,
                          "Vorel Monitor: Reading VR voltage Fail.",
                          [](unsigned raw) { return raw / 1000.0; });
    }

    double readCurrent(int* status, uint8_t, const std::string&,
                       I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        Rail rail(status, device, address, 0);
        const std::string message =
            "Vorel Monitor: Reading mp9941 current Fail.";
        if (!rail.setPage(page))
        {
            return failed;
        }
        if (!rail.read(cmdMp9941CurrentScale, 2, true, true))
        {
            rail.reportIfStatus(message, cmdMp9941CurrentScale);
            return failed;
        }
        // The upper half of the low byte selects the amperes per count: 0 gives 2, 1 gives 1 and
        // anything else 0.5. It must be taken out before the current is read, because that read
        // overwrites the buffer.
        const unsigned select = rail.buffer[0] >> 4;
        const double scale = select == 0 ? 2.0 : select == 1 ? 1.0 : 0.5;
        if (!rail.read(cmdReadIout, 2, true, true))
        {
            rail.reportIfStatus(message, cmdReadIout);
            return failed;
        }
        if (rail.buffer[1] == 0xFF)
        {
            return invalid;
        }
        // Eleven bits hold the count: 100 counts at a scale of 0.5 give 50 A.
        return (rail.word() & 0x07FF) * scale;
    }
};

// Shared by the MP2861 and MP2862, which are read alike; the part name only appears in the failure
// messages.
class vr_telemetry_mp286x : public vr_telemetry_I
{
  public:
    explicit vr_telemetry_mp286x(const char* part) : part_(part) {}

    int32_t readTemperature(int* status, uint8_t oam, const std::string& name,
                            I2cDevice* device, uint8_t address,
                            uint8_t page) override
    {
        Rail rail(status, device, address, oam);
        if (!rail.setPage(page))
        {
            return failedTemp;
        }
        if (!rail.read(cmdReadTemperature, 2, true, true))
        {
            rail.reportIfStatus(
                "Vorel Monitor: Reading VR Temperature sensor " + name +
                    " Fail.",
                cmdReadTemperature);
            return failedTemp;
        }
        // 0xFF gives failedTemp here and not invalidTemp; readVrTemp treats the two the same.
        return rail.buffer[0] == 0xFF ? failedTemp : rail.buffer[0];
    }

    double readVoltage(int* status, uint8_t oam, const std::string&, double low,
                       double high, I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        Rail rail(status, device, address, oam);
        // One count is 1/512 V, so a raw value of 384 gives 0.75 V.
        return mpsVoltage(rail, page, low, high,
                          "Vorel Monitor: Reading " + part_ + " voltage Fail.",
                          [](unsigned raw) { return raw * 0.001953125; });
    }

    double readCurrent(int* status, uint8_t oam, const std::string&,
                       I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        Rail rail(status, device, address, oam);
        if (!rail.setPage(page))
        {
            return failed;
        }
        if (!rail.read(cmdReadIout, 2, true, true))
        {
            rail.reportIfStatus("Vorel Monitor: Reading " + part_ +
                                    " current Fail.",
                                cmdReadIout);
            return failed;
        }
        // Checked on the raw byte before decoding, since the decoder would turn it into an
        // ordinary small number.
        if (rail.buffer[1] == 0xFF)
        {
            return invalid;
        }
        return decodeLinear11(rail.buffer);
    }

  private:
    std::string part_;
};

// Reader for a model whose voltage and current steps are configurable, so a scale register is read
// before the value. Its failures are always reported, also when the status is 0.
class vr_telemetry_mp2869 : public vr_telemetry_I
{
  public:
    int32_t readTemperature(int* status, uint8_t oam, const std::string& name,
                            I2cDevice* device, uint8_t address,
                            uint8_t page) override
    {
        Rail rail(status, device, address, oam);
        const int32_t t = rail.setPage(page)
                              ? truncateToInt(rail.linear11(cmdReadTemperature))
                              : failedTemp;
        // One test covers a failed PAGE write, a failed read and a value that does not fit an
        // int32, since all three arrive as failedTemp.
        if (t == failedTemp)
        {
            rail.report(genericMessage(name), cmdReadTemperature);
        }
        return t;
    }

    double readVoltage(int* status, uint8_t oam, const std::string& name,
                       double, double, I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        // Volts per count by the three-bit code in bits 4 to 2 of the scale register's high byte.
        // A high byte of 0x18 gives code 6, so 384 counts are 384 * 0.001953125 = 0.75 V. The mask
        // keeps the index within the eight entries.
        static constexpr double scales[] = {
            0.00625, 0.005,      0.0025,      0.002,
            0.001,   0.00390625, 0.001953125, 0.0009765625};
        Rail rail(status, device, address, oam);
        if (rail.setPage(page) && rail.read(cmdVoutScaleLoop, 2))
        {
            const double scale = scales[(rail.buffer[1] >> 2) & 0x07];
            if (rail.read(cmdReadVout, 2))
            {
                return rail.word() * scale;
            }
        }
        // Reached from any failed step; the report names the voltage register whichever of them it
        // was.
        rail.report(genericMessage(name), cmdReadVout);
        return failed;
    }

    double readCurrent(int* status, uint8_t oam, const std::string& name,
                       I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        // Factors by the low three bits of the scale register. Code 5 halves the decoded value: 40
        // becomes 20 A.
        static constexpr double scales[] = {1.0,  0.03125, 0.0625, 0.125,
                                            0.25, 0.5,     1.0,    2.0};
        Rail rail(status, device, address, oam);
        double scale = 1.0;
        bool ok = rail.setPage(page);
        // The factor is read for page 0 alone; the other pages keep 1.0.
        if (ok && page == 0)
        {
            ok = rail.read(cmdIoutScale, 1);
            // Harmless after a failed read: the mask keeps the index in range, and with ok false
            // the scale is not used.
            scale = scales[rail.buffer[0] & 0x07];
        }
        const double value = ok ? rail.linear11(cmdReadIout) : failed;
        // Must be tested before scaling: -129 times 0.5 would be -64.5 and pass for a reading.
        if (value == failed)
        {
            rail.report(genericMessage(name), cmdReadIout);
            return failed;
        }
        return value * scale;
    }
};

// Reader for a device without pages: the page argument is ignored and each read turns PEC off,
// unlike the other readers here.
class vr_telemetry_mpc12109 : public vr_telemetry_I
{
  public:
    int32_t readTemperature(int* status, uint8_t oam, const std::string& name,
                            I2cDevice* device, uint8_t address,
                            uint8_t) override
    {
        Rail rail(status, device, address, oam);
        if (!rail.read(cmdReadTemperature, 2, false))
        {
            rail.report("Vorel Monitor: Reading VR Temperature sensor " + name +
                            " Fail.",
                        cmdReadTemperature);
            return failedTemp;
        }
        // The low byte is the temperature in whole degrees, and 0xFF counts as a failed reading.
        return rail.buffer[0] == 0xFF ? failedTemp : rail.buffer[0];
    }

    double readVoltage(int* status, uint8_t oam, const std::string& name,
                       double, double, I2cDevice* device, uint8_t address,
                       uint8_t) override
    {
        Rail rail(status, device, address, oam);
        if (!rail.read(cmdReadVout, 2, false))
        {
            rail.report("Vorel Monitor: Reading VR Voltage sensor " + name +
                            " Fail.",
                        cmdReadVout);
            return failed;
        }
        // The low nine bits count sixteenths of a volt: 192 gives 12 V, and 511 gives the highest
        // value, 31.9375 V.
        return (rail.word() & 0x01FF) / 16.0;
    }

    double readCurrent(int* status, uint8_t oam, const std::string& name,
                       I2cDevice* device, uint8_t address, uint8_t) override
    {
        Rail rail(status, device, address, oam);
        if (!rail.read(cmdReadIout, 2, false))
        {
            rail.report(genericMessage(name), cmdReadIout);
            return failed;
        }
        // The low ten bits count quarter amperes: 100 gives 25 A. The bits above are not part of
        // the number and are masked off.
        return (rail.word() & 0x03FF) / 4.0;
    }
};

// TDA and, with a PAGE write before each reading, XDPE.
class vr_telemetry_tda : public vr_telemetry_I
{
  public:
    // The default is the unpaged TDA; vrTelemetryOf passes true for the XDPE.
    explicit vr_telemetry_tda(bool paged = false) : paged_(paged) {}

    int32_t readTemperature(int* status, uint8_t oam, const std::string& name,
                            I2cDevice* device, uint8_t address,
                            uint8_t page) override
    {
        Rail rail(status, device, address, oam);
        // linear11 is not called when the page could not be set, so a value from another page is
        // never taken for this one.
        const int32_t t = pageOk(rail, page)
                              ? truncateToInt(rail.linear11(cmdReadTemperature))
                              : failedTemp;
        if (t == failedTemp)
        {
            rail.report(genericMessage(name), cmdReadTemperature);
        }
        return t;
    }

    double readVoltage(int* status, uint8_t oam, const std::string& name,
                       double, double, I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        Rail rail(status, device, address, oam);
        // VOUT_MODE tells how READ_VOUT is coded. Bits 6 and 5 must be 0, which means the linear
        // format; another format cannot be decoded here and is handled as a failed read.
        if (pageOk(rail, page) && rail.read(cmdVoutMode, 1) &&
            (rail.buffer[0] & 0x60) == 0)
        {
            // The low five bits are a signed power of two. 0x17 is 23, which as a five-bit signed
            // number is -9, so 384 counts give 384 / 512 = 0.75 V. It is kept in a local because
            // the next read reuses the buffer.
            const int32_t exponent = signExtend(rail.buffer[0] & 0x1F, 5);
            if (rail.read(cmdReadVout, 2))
            {
                return std::ldexp(static_cast<double>(rail.word()), exponent);
            }
        }
        rail.report(genericMessage(name), cmdReadVout);
        return failed;
    }

    double readCurrent(int* status, uint8_t oam, const std::string& name,
                       I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        Rail rail(status, device, address, oam);
        const double value =
            pageOk(rail, page) ? rail.linear11(cmdReadIout) : failed;
        // The value is returned in either case: on failure it already equals failed, so only the
        // report is added.
        if (value == failed)
        {
            rail.report(genericMessage(name), cmdReadIout);
        }
        return value;
    }

  private:
    // Without paging this is true and causes no bus traffic.
    bool pageOk(Rail& rail, uint8_t page)
    {
        return !paged_ || rail.setPage(page);
    }

    bool paged_;
};

// Reader that ignores the page and uses a fixed voltage step, with temperature and current in the
// LINEAR11 format.
class vr_telemetry_delta : public vr_telemetry_I
{
  public:
    int32_t readTemperature(int* status, uint8_t oam, const std::string& name,
                            I2cDevice* device, uint8_t address,
                            uint8_t) override
    {
        Rail rail(status, device, address, oam);
        const double value = rail.linear11(cmdReadTemperature);
        // Compared before the cut to an integer, so a reading such as -129.5 is not reported as a
        // failed read.
        if (value == failed)
        {
            rail.report(genericMessage(name), cmdReadTemperature);
        }
        return truncateToInt(value);
    }

    double readVoltage(int* status, uint8_t oam, const std::string& name,
                       double, double, I2cDevice* device, uint8_t address,
                       uint8_t) override
    {
        Rail rail(status, device, address, oam);
        if (!rail.read(cmdReadVout, 2))
        {
            rail.report(genericMessage(name), cmdReadVout);
            return failed;
        }
        // One count is 1/1024 V: 768 gives 0.75 V.
        return rail.word() / 1024.0;
    }

    double readCurrent(int* status, uint8_t oam, const std::string& name,
                       I2cDevice* device, uint8_t address, uint8_t) override
    {
        Rail rail(status, device, address, oam);
        const double value = rail.linear11(cmdReadIout);
        if (value == failed)
        {
            rail.report(genericMessage(name), cmdReadIout);
        }
        return value;
    }
};

// Reader for a hot-swap controller whose voltage and current scales depend on its range, gain and
// sense resistor settings. These are read from the device with each value, so a changed setting
// takes effect at the next reading.
class vr_telemetry_xdp710 : public vr_telemetry_I
{
  public:
    int32_t readTemperature(int* status, uint8_t oam, const std::string& name,
                            I2cDevice* device, uint8_t address,
                            uint8_t page) override
    {
        Rail rail(status, device, address, oam);
        int32_t t = failedTemp;
        if (rail.setPage(page) && rail.read(cmdReadTemperature, 2))
        {
            // Direct format with a slope of 52 counts and ten counts per step of the formula: a
            // raw 1563 gives (15630 - 14321) / 52 = 25.17, cut to 25.
            t = truncateToInt((10.0 * (rail.word() & 0x0FFF) - 14321.0) / 52.0);
        }
        if (t == failedTemp)
        {
            rail.report(genericMessage(name), cmdReadTemperature);
        }
        return t;
    }

    // Range code 3 has no coefficients: a failure like the others.
    double readVoltage(int* status, uint8_t oam, const std::string& name,
                       double, double, I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        // Counts per volt times 100, by range code. The full 12-bit count of 4095 with code 0
        // gives 409500 / 4653 = 88 V, which is the range named here.
        static constexpr double m[] = {4653, 9307, 18614}; // 88, 44, 22 V
        Rail rail(status, device, address, oam);
        if (rail.setPage(page) && rail.read(cmdReadVout, 2))
        {
            // Saved before the range register is read into the same buffer.
            const unsigned raw = rail.word() & 0x0FFF;
            if (rail.read(cmdXdp710Range, 1) && (rail.buffer[0] & 0x03) != 3)
            {
                return raw * 100.0 / m[rail.buffer[0] & 0x03];
            }
        }
        rail.report(genericMessage(name), cmdReadVout);
        return failed;
    }

    double readCurrent(int* status, uint8_t oam, const std::string& name,
                       I2cDevice* device, uint8_t address,
                       uint8_t page) override
    {
        // By gain 12.5, 25, 50, 100: m and 10^-R.
        static constexpr double m[] = {23165, 11582, 5791, 28956};
        // The fourth m has one more digit and so needs 1000: m divided by power is 231.65, 115.82,
        // 57.91 and 28.956, half as much with each gain code.
        static constexpr double power[] = {100, 100, 100, 1000};
        // Sense resistor values by the six-bit code of the resistor register. There is an entry
        // for each of the 64 codes, so the masked index cannot leave the table.
        static constexpr double resistors[64] = {
            0.2, 0.25, 0.3, 0.33, 0.4, 0.47, 0.5, 0.6, 0.67, 0.7, 0.75,
            0.8, 0.9,  1.0, 1.1,  1.2, 1.25, 1.3, 1.4, 1.5,  1.6, 1.7,
            1.8, 1.9,  2.0, 2.1,  2.2, 2.3,  2.4, 2.5, 2.6,  2.7, 2.8,
            3.0, 3.1,  3.2, 3.3,  3.4, 3.5,  3.6, 3.7, 3.8,  3.9, 4.0,
            4.1, 4.2,  4.3, 4.4,  4.5, 4.6,  4.7, 4.8, 4.9,  5.0, 5.5,
            6.0, 6.5,  7.0, 7.5,  8.0, 8.5,  9.0, 9.5, 10.0};
        Rail rail(status, device, address, oam);
        // Three registers make one current: the count, the gain and the resistor. Each is taken
        // out of the buffer before the next read, and a failure of any one fails the whole
        // reading, as a guessed scale would give a wrong current.
        if (rail.setPage(page) && rail.read(cmdReadIout, 2))
        {
            const unsigned raw = rail.word() & 0x0FFF;
            if (rail.read(cmdXdp710Gain, 1))
            {
                const unsigned gain = rail.buffer[0] >> 6;
                if (rail.read(cmdXdp710Resistor, 1))
                {
                    const double resistor = resistors[rail.buffer[0] & 0x3F];
                    // With 1158 counts, gain code 1 and resistor code 6 (0.5) this is 1158 * 100 /
                    // 11582 / 0.5, about 20 A.
                    return raw * power[gain] / m[gain] / resistor;
                }
            }
        }
        rail.report(genericMessage(name), cmdReadIout);
        return failed;
    }
};

// Each of these sensors covers a pair of OAMs, so the names are compared in full and not built
// from an OAM number.
bool isOamHscCurrent(const std::string& name)
{
    return name == "OAM_0_1_HSC_CURRENT" || name == "OAM_2_3_HSC_CURRENT" ||
           name == "OAM_4_5_HSC_CURRENT" || name == "OAM_6_7_HSC_CURRENT";
}

// Gives the name used for the limits lookup and in messages, such as "OAM_3_VDD18_VR_TEMP" for an
// OAM rail; for other rails the OAM number is left out.
std::string sensorName(bool isOam, uint8_t oam, const std::string& rail,
                       const char* suffix)
{
    return isOam ? "OAM_" + std::to_string(oam) + "_" + rail + suffix
                 : rail + suffix;
}

} // namespace

// Fills the two coefficient tables for the current from one list, so that both hold the same
// products and board designs. The match is on product and design together, since the same product
// needs other values on another design.
vr_telemetry_lm5066i::vr_telemetry_lm5066i()
{
    struct Row
    {
        const char* product;
        int32_t design;
        double oamM, oamB, ibcM, ibcB;
    };
    static constexpr Row rows[] = {
        {"QZ700", 21, 5007.2, -60.2, 15076.0, -503.9},
        {"QZ708", 21, 5007.2, -60.2, 15076.0, -503.9},
        {"QZ725", 23, 3353.7, 0, 11582.0, 0},
        {"QZ725", 24, 4365.5, -503.9, 15076.0, -503.9},
        {"QZ750", 25, 2404.5, 0, 11582.0, 0},
        {"QZ750", 26, 3129.9, -503.9, 15076.0, -503.9},
        {"QZ755", 25, 2066.9, 0, 11582.0, 0},
        {"QZ755 AC", 25, 2066.9, 0, 11582.0, 0},
        {"QZ755", 26, 2690.4, -503.9, 15076.0, -503.9},
        {"QZ755 AC", 26, 2690.4, -503.9, 15076.0, -503.9},
        {"QZ750", 27, 2404.5, 0, 11582.0, 0},
        {"QZ755", 27, 2066.9, 0, 11582.0, 0},
        {"QZ755 AC", 27, 2066.9, 0, 11582.0, 0},
        {"QZ750", 28, 3129.9, -503.9, 15076.0, -503.9},
        {"QZ755", 28, 2690.4, -503.9, 15076.0, -503.9},
        {"QZ755 AC", 28, 2690.4, -503.9, 15076.0, -503.9},
        {"QZ750", 29, 3129.9, -503.9, 15076.0, -503.9},
        {"QZ755", 29, 2690.4, -503.9, 15076.0, -503.9},
        {"QZ755 AC", 29, 2690.4, -503.9, 15076.0, -503.9},
    };
    for (const Row& row : rows)
    {
        oamHscCoefficients.push_back(
            {row.product, row.design, row.oamM, row.oamB});
        ibcHscCoefficients.push_back(
            {row.product, row.design, row.ibcM, row.ibcB});
    }
}

// Fetches the product and the board design, the key to the coefficient tables. It has to run
// before readCurrent, which returns failed while either is unknown.
int32_t vr_telemetry_lm5066i::initialize()
{
    ubbHwDesign = static_cast<int32_t>(getUbbHwDesign());
    return identifyProduct(product);
}

int32_t vr_telemetry_lm5066i::readTemperature(int* status, uint8_t,
                                              const std::string& name,
                                              I2cDevice* device,
                                              uint8_t address, uint8_t)
{
    Rail rail(status, device, address, 0);
    if (!rail.read(cmdReadTemperature, 2))
    {
        rail.report("Vorel Monitor: Reading " + name + " temperature Fail.",
                    cmdReadTemperature);
        return failedTemp;
    }
    // The word counts sixteenths of a degree; the shift drops the fraction: 0x0190 is 400 and
    // gives 25.
    return static_cast<int32_t>(rail.word() >> 4);
}

double vr_telemetry_lm5066i::readVoltage(int* status, uint8_t,
                                         const std::string& name, double,
                                         double, I2cDevice* device,
                                         uint8_t address, uint8_t)
{
    Rail rail(status, device, address, 0);
    if (!rail.read(cmdReadVout, 2))
    {
        rail.report("Vorel Monitor: Reading " + name + " voltage Fail.",
                    cmdReadVout);
        return failed;
    }
    // The direct format (100 * raw - b) / m with b = 500 and the factor 1 / 4602: a raw 2214 gives
    // 220900 / 4602, about 48 V.
    return (100.0 * rail.word() - 500.0) * 0.000217296827466319;
}

double vr_telemetry_lm5066i::readCurrent(int* status, uint8_t,
                                         const std::string& name,
                                         I2cDevice* device, uint8_t address,
                                         uint8_t)
{
    Rail rail(status, device, address, 0);
    if (!rail.read(cmdReadIin, 2))
    {
        rail.report("Vorel Monitor: Reading " + name + " current Fail.",
                    cmdReadIin);
        return failed;
    }
    // From here on a failure is one of configuration, not of the bus, so no read failure is
    // reported.
    if (ubbHwDesign == -1 || product.empty())
    {
        return failed;
    }
    // The sensor name selects the table, as the OAM and IBC controllers have different
    // coefficients. Any other name has none and fails.
    const std::vector<HscCoefficient>* table =
        isOamHscCurrent(name)       ? &oamHscCoefficients
        : name == "IBC_HSC_CURRENT" ? &ibcHscCoefficients
                                    : nullptr;
    if (table == nullptr)
    {
        return failed;
    }
    for (const HscCoefficient& row : *table)
    {
        if (row.product == product && row.ubbHwDesign == ubbHwDesign)
        {
            // For QZ700 with design 21 and IBC_HSC_CURRENT a raw 1000 gives (100000 + 503.9) /
            // 15076, about 6.67 A.
            return (100.0 * rail.word() - row.b) / row.m;
        }
    }
    // No row for this product and design: the current cannot be scaled, so it fails rather than
    // use the values of another board.
    return failed;
}

// The single instance matters: initVrTelemetry stores product and design in it, and vrTelemetryOf
// hands out the same object to the readers.
vr_telemetry_lm5066i& hscTelemetry()
{
    static vr_telemetry_lm5066i instance;
    return instance;
}

// The readers are static and shared by all rails of a model, so the pointer stays valid and must
// not be deleted. Apart from the LM5066I they hold nothing that changes after construction; what
// belongs to one reading lives in a local Rail. An unknown model gives null, which callers have to
// check.
vr_telemetry_I* vrTelemetryOf(int32_t model)
{
    static vr_telemetry_mp9941 mp9941;
    static vr_telemetry_mp286x mp2861("mp2861");
    static vr_telemetry_mp286x mp2862("mp2862");
    static vr_telemetry_mp2869 mp2869;
    static vr_telemetry_mpc12109 mpc12109;
    static vr_telemetry_delta delta;
    static vr_telemetry_tda tda;
    static vr_telemetry_tda xdpe(true);
    static vr_telemetry_xdp710 xdp710;
    switch (model)
    {
        case LM5066I:
            return &hscTelemetry();
        case MP9941:
            return &mp9941;
        case MPS2861:
            return &mp2861;
        case MPS2862:
            return &mp2862;
        case MP2869:
            return &mp2869;
        case MPC12109:
            return &mpc12109;
        case DELTA:
            return &delta;
        case TDA:
            return &tda;
        case XDPE:
            return &xdpe;
        case XDP710:
            return &xdp710;
        default:
            return nullptr;
    }
}

// Copies the record, so the caller does not depend on the list staying as it is. On -1 the out
// parameter is untouched. The OAM number only counts when isOam is true.
int32_t findVrInfo(bool isOam, const std::string& rail, VrInfo& out,
                   uint8_t oam)
{
    const auto lists = vrInfoLists();
    if (isOam && oam >= lists->oam.size())
    {
        return -1;
    }
    const std::vector<VrInfo>& list = isOam ? lists->oam[oam] : lists->ubb;
    for (const VrInfo& info : list)
    {
        if (info.name == rail)
        {
            out = info;
            return 0;
        }
    }
    return -1;
}

// Returns -1 for a rail that is not in the list and the fallback for a model without a reader, a
// failed read or an invalid one. The caller therefore cannot tell a fallback from a fresh reading
// by the result.
int32_t readVrTemp(bool isOam, int* status, uint8_t oam,
                   const std::string& rail, I2cDevice* device, int32_t fallback)
{
    // 0xFF stands for a rail that belongs to no OAM; readers that use it pass it on to the failure
    // report.
    const uint8_t board = isOam ? oam : 0xFF;
    const std::string name = sensorName(isOam, oam, rail, "_TEMP");
    VrInfo info;
    if (findVrInfo(isOam, rail, info, oam) != 0)
    {
        return -1;
    }
    vr_telemetry_I* reader = vrTelemetryOf(info.model);
    if (reader == nullptr)
    {
        return fallback;
    }
    const int32_t t = reader->readTemperature(status, board, name, device,
                                              info.address, info.page);
    return t == failedTemp || t == invalidTemp ? fallback : t;
}

double readVrVoltage(bool isOam, int* status, uint8_t oam,
                     const std::string& rail, I2cDevice* device,
                     double fallback)
{
    const uint8_t board = isOam ? oam : 0xFF;
    const std::string name = sensorName(isOam, oam, rail, "_VOLTAGE");
    // The fatal limits serve as the window within which the MPS readers accept a value without
    // reading again; the other readers ignore them.
    const SensorConfig limits = sensorConfigs.lookup(name);
    VrInfo info;
    if (findVrInfo(isOam, rail, info, oam) != 0)
    {
        return -1.0;
    }
    vr_telemetry_I* reader = vrTelemetryOf(info.model);
    if (reader == nullptr)
    {
        return failed;
    }
    const double v =
        reader->readVoltage(status, board, name, limits.fatalLow,
                            limits.fatalHigh, device, info.address, info.page);
    // Only an invalid answer is replaced by the fallback. A failed read comes back as -129, so
    // unlike with the temperature the caller sees it and has to handle it.
    return v == invalid ? fallback : v;
}

// Follows the voltage in its results: -1 for an unlisted rail, -129 for a failure, the fallback
// for an invalid answer. fresh, which may be null, tells whether the value was really read in this
// call.
double readVrCurrent(bool isOam, int* status, uint8_t oam,
                     const std::string& rail, I2cDevice* device,
                     double fallback, bool* fresh)
{
    const uint8_t board = isOam ? oam : 0xFF;
    const std::string name = sensorName(isOam, oam, rail, "_CURRENT");
    // Cleared first so that each early return below, and the fallback, leaves it false.
    if (fresh != nullptr)
    {
        *fresh = false;
    }
    VrInfo info;
    if (findVrInfo(isOam, rail, info, oam) != 0)
    {
        return -1.0;
    }
    vr_telemetry_I* reader = vrTelemetryOf(info.model);
    if (reader == nullptr)
    {
        return failed;
    }
    const double c = reader->readCurrent(status, board, name, device,
                                         info.address, info.page);
    if (c == invalid)
    {
        return fallback;
    }
    if (fresh != nullptr)
    {
        *fresh = c != failed;
    }
    return c;
}

// Stops exceptions here, so a failed identification does not end the caller. The other models need
// no initialization and are read as usual.
void initVrTelemetry()
{
    try
    {
        hscTelemetry().initialize();
    }
    catch (const std::exception& e)
    {
        VR_LOG(3) << "VR telemetry initialization failed: " << e.what();
    }
    catch (...)
    {
        VR_LOG(3) << "VR telemetry initialization failed: Unknown exception";
    }
}

} // namespace sensorwatchd
