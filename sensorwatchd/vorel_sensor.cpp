/*
 * Turns raw readings into published values, states, statuses and threshold alarms. The constructor
 * fills the averaging window and publishes a first value; after that each timer tick stores one
 * sample, averages the window, and either withdraws the sensor while the OAM side is not ready or
 * publishes what changed. A changed value is written first, then judged against the bounds, and
 * only then recorded as the last value. The last published numbers live in the SensorConfig record
 * the sensor points to, while base_pwr_status is a global that some steps here refresh.
 */
#include "vorel_sensor.hpp"

#include "logging.hpp"
#include "oam_boot.hpp"
#include "queries.hpp"
#include "reading_store.hpp"
#include "sensor_config.hpp"
#include "ubb_sensor_names.hpp"

#include <systemd/sd-bus.h>

#include <cmath>
#include <limits>

namespace sensorwatchd
{

namespace
{

#define SW_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

using common::sensors::Unit;
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double unavailableMarker = 65535.0;
constexpr unsigned powerGoodBit = 0x800;

// The status word a published value stands for; 0 for no number.
int64_t wordOf(double v)
{
    // Casting a double outside the int64_t range is undefined, so the limit sits just below 2^63,
    // about 9.22e18. NaN and infinities give 0 as well, which reads as a word with no bits set.
    if (!std::isfinite(v) || std::fabs(v) > 9.0e18)
    {
        return 0;
    }
    return static_cast<int64_t>(v);
}

struct LevelText
{
    const char* raise;
    const char* clear;
};

// In the order of ThresholdSide.
constexpr LevelText levelTexts[] = {
    {" has exceeded fatal high threshold.", " is under fatal high threshold."},
    {" has exceeded critical high threshold.",
     " is under critical high threshold."},
    {" has exceeded warning high threshold.",
     " is under warning high threshold."},
    {" has under warning low threshold.",
     " is exceeded warning low threshold."},
    {" has under critical low threshold.",
     " is exceeded critical low threshold."},
    {" has under fatal low threshold.", " is exceeded fatal low threshold."},
};

} // namespace

bool oamSideReady()
{
    if (base_pwr_status != 1)
    {
        return false;
    }
    for (unsigned n = 0; n < oamCount; ++n)
    {
        if (!oamPresent(n) || oam_not_booted[n] != 0)
        {
            return false;
        }
    }
    return true;
}

// timer_ is the last member, so it is built after everything its callback touches and destroyed
// before it. The config record must outlive the sensor, which keeps the pointer and writes through
// it.
VorelSensor::VorelSensor(sd_bus* bus, sd_event* event, const std::string& path,
                         SensorConfig* config, const SensorReader& reader) :
    bus_(bus),
    path_(path), config_(config), reader_(reader), value_(bus, path),
    fatal_(bus, path, common::sensors::Level::Fatal),
    critical_(bus, path, common::sensors::Level::Critical),
    warning_(bus, path, common::sensors::Level::Warning),
    window_(config->windowSize, 0.0), timer_(event, [this] { onSensorTimer(); })
{
    // Announced where an object manager already serves the path; at start
    // the manager comes after the sensors and lists them itself.
    sd_bus_emit_object_added(bus_, path_.c_str());
    initVorelSensor();
}

VorelSensor::~VorelSensor()
{
    // The destructor body runs before the members are destroyed, so the interfaces are still
    // registered when sd-bus collects the names to announce as removed.
    sd_bus_emit_object_removed(bus_, path_.c_str());
}

// Selects how a missing reading is recognised: these three names keep negative values and treat
// 65535 as missing, while the other sensors treat a negative value as missing.
bool VorelSensor::isConsolidated() const
{
    const std::string& n = config_->name;
    return n == "TCONTROL_CONSOLIDATED_TEMP" ||
           n == "CRITICAL_CONSOLIDATED_TEMP" || n == "FATAL_CONSOLIDATED_TEMP";
}

double VorelSensor::average() const
{
    double sum = 0;
    for (double sample : window_)
    {
        sum += sample;
    }
    return sum / static_cast<double>(window_.size());
}

void VorelSensor::initVorelSensor()
{
    const double reading = readSensorValue(reader_, config_->num);
    // Filling every slot lets the averages start from a real reading. With four slots at 40, a
    // next sample of 44 gives 41; zeros in the other three would give 11.
    std::fill(window_.begin(), window_.end(), reading);
    if (config_->subdir == "current/")
        value_.unit(Unit::Amperes);
    else if (config_->subdir == "voltage/")
        value_.unit(Unit::Volts);
    else
        value_.unit(Unit::DegreesC);

    double value = reading;
    double state = 0.0;
    double status = 1.0;
    if (reading < 0 && !isConsolidated())
    {
        value = notANumber;
    }
    else if (reading == unavailableMarker && isConsolidated())
    {
        value = notANumber;
        state = 3.0;
        status = 0.0;
    }
    // Only base power is checked here, not the OAMs. With invalidated_ false, the first tick can
    // still withdraw the value if the OAM side is not ready.
    if (base_pwr_status == 1)
    {
        // lastValue is not updated by this first write, so the first tick compares against
        // whatever the record already holds.
        readVorelSensor("", value, 0, 0);
        value_.state(state);
        updateStatus(status);
        invalidated_ = false;
    }
    else
    {
        readVorelSensor("", notANumber, 0, 0);
        value_.state(3.0);
        updateStatus(0.0);
        invalidated_ = true;
    }
    timer_.restart(std::chrono::seconds(config_->frequency));
}

void VorelSensor::onSensorTimer()
{
    // Overwrites the oldest sample, even while the sensor is withheld or a test value replaces the
    // average, so the window is current when normal publishing resumes. The window size must be at
    // least 1 for the modulo and for the division in average().
    window_[next_] = readSensorValue(reader_, config_->num);
    next_ = (next_ + 1) % window_.size();
    double value = average();
    if (valueTest_ && valueTest_->enabled())
    {
        value = valueTest_->value();
    }
    double state = 0.0;
    if (isConsolidated())
    {
        // The average is tested, so the marker counts once it fills the window; one 65535 among
        // lower samples averages to something else. A test value of 65535 matches at once.
        if (value == unavailableMarker)
        {
            value = notANumber;
            state = 3.0;
        }
    }
    else if (value < 0)
    {
        value = notANumber;
    }

    if (!oamSideReady() && !isUbbSensor(*config_))
    {
        if (!invalidated_)
        {
            // The -1.0 marks force later writes. The status below goes out even if 0 was already
            // the last one, and after recovery a value of 0 or more is at least 1 away, so it is
            // published again.
            config_->lastValue = -1.0;
            config_->lastState = -1.0;
            config_->lastStatus = -1.0;
            readVorelSensor("", notANumber, 0, 0);
            value_.state(3.0);
            updateStatus(0.0);
            invalidated_ = true;
        }
        return;
    }

    // Small steps are neither published nor judged, but they add up because lastValue stays: from
    // 40.000, a rise to 40.008 is skipped and 40.016 is published. NaN makes the comparison false,
    // so it is not written here.
    if (std::fabs(value - config_->lastValue) > 0.01)
    {
        readVorelSensor(config_->name, value, value, config_->lastValue);
        const double severity = checkThresholds(value);
        config_->lastValue = value;
        updateStatus(severity);
    }
    if (std::fabs(state - config_->lastState) > 0.1)
    {
        value_.state(state);
        config_->lastState = state;
    }
    invalidated_ = false;
}

// Writes the value on every path. A _STATUS sensor is first checked for bit 0x800 going from set
// to clear: 0x1800 to 0x1000 qualifies, the reverse does not. NaN converts to 0 and so counts as a
// cleared bit.
void VorelSensor::readVorelSensor(const std::string& tag, double value,
                                  double newValue, double oldValue)
{
    if (config_->name.find("_STATUS") == std::string::npos)
    {
        value_.value(value);
        return;
    }
    const int64_t oldWord = wordOf(value_.value());
    const int64_t newWord = wordOf(value);
    if (!((oldWord & powerGoodBit) != 0 && (newWord & powerGoodBit) == 0))
    {
        value_.value(value);
        return;
    }
    // Refreshed first because oamSideReady() reads this global: if base power turns out to be off,
    // only a UBB sensor still reports the event.
    base_pwr_status = getBasePowerStatus(true);
    if (oamSideReady() || isUbbSensor(*config_))
    {
        Logger(2, __FILE__, __LINE__, false, true, true,
               "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM",
               config_->name + ",Critical", "", "")
            << config_->name << " abnormal power change.";
        if (!tag.empty())
        {
            SW_LOG(6) << "readVorelSensor:Changed Sensor " << tag
                      << " New value " << newValue << " old Value  "
                      << oldValue;
            SW_LOG(6) << "ValueIface::value() = " << oldWord;
            SW_LOG(6) << "value = " << newWord;
        }
    }
    value_.value(value);
}

double VorelSensor::checkThresholds(double v)
{
    // Clients may have moved the bounds since the last evaluation.
    config_->fatalHigh = fatal_.high();
    config_->fatalLow = fatal_.low();
    config_->criticalHigh = critical_.high();
    config_->criticalLow = critical_.low();
    config_->warningHigh = warning_.high();
    config_->warningLow = warning_.low();
    const ThresholdBounds bounds = *config_;
    // On the first fall below fatal low the power status is queried again, because
    // evaluateThresholds() takes it as an input and the cached one may be out of date. While the
    // alarm stays raised the query is skipped.
    if (boundSet(bounds.fatalLow) && v < bounds.fatalLow && !fatal_.alarmLow())
    {
        base_pwr_status = getBasePowerStatus(true);
    }
    const ThresholdVerdict verdict =
        evaluateThresholds(bounds, v, base_pwr_status == 1);

    struct Alarm
    {
        common::sensors::ThresholdInterface& level;
        bool high;
        bool diagnose; // critical and fatal raises
    };
    // A cleared alarm is announced only when no level stays active: moving
    // to a neighbouring level clears the old one silently.
    const Alarm alarms[] = {
        {fatal_, true, true},     {critical_, true, true},
        {warning_, true, false},  {warning_, false, false},
        {critical_, false, true}, {fatal_, false, true},
    };
    // The index is shared by verdict.active, alarms and levelTexts, so their orders must match: 1
    // is critical high in each. Only a difference between verdict and stored alarm acts, so a
    // steady breach is signalled once.
    for (unsigned side = 0; side < 6; ++side)
    {
        const Alarm& a = alarms[side];
        const bool raised = a.high ? a.level.alarmHigh() : a.level.alarmLow();
        if (verdict.active[side] && !raised)
        {
            a.high ? a.level.alarmHigh(true) : a.level.alarmLow(true);
            a.high ? a.level.highAlarmAsserted(v) : a.level.lowAlarmAsserted(v);
            SW_LOG(6) << "ASSERT: Vorel Temperature Sensor - " << config_->name
                      << levelTexts[side].raise;
            if (a.diagnose)
            {
                dumpThresholdEventDiag(v);
            }
        }
        else if (!verdict.active[side] && raised)
        {
            a.high ? a.level.alarmHigh(false) : a.level.alarmLow(false);
            if (verdict.activeCount == 0)
            {
                a.high ? a.level.highAlarmDeasserted(v)
                       : a.level.lowAlarmDeasserted(v);
                SW_LOG(6) << "DEASSERT: Vorel Temperature Sensor - "
                          << config_->name << levelTexts[side].clear;
            }
        }
    }
    // The status is written once, by the caller, with the severity: a rise
    // from warning to critical never shows a passing "normal".
    return verdict.severity;
}

void VorelSensor::dumpThresholdEventDiag(double v)
{
    // The caller has already published the new value but not yet updated lastValue, so this line
    // shows both sides of the change. wordOf() drops the fraction: 92.7 appears as 92.
    SW_LOG(6) << "THRESHOLD_EVENT_DIAG: Sensor=" << config_->name
              << " Value=" << v << " PrevValue=" << config_->lastValue
              << " BasePower=" << (base_pwr_status == 1 ? "ON" : "OFF")
              << " ValueIface::value()=" << wordOf(value_.value());
    {
        Logger line(6, __FILE__, __LINE__, true, false, true, "", "", "", "");
        line << "THRESHOLD_EVENT_DIAG: OAM_Boot_Status=[";
        for (unsigned n = 0; n < oamCount; ++n)
        {
            line << (n ? "," : "") << "OAM" << n << ":"
                 << (checkOamBooted(n) ? "BOOTED" : "NOT_BOOTED");
        }
        line << "]";
    }
    {
        Logger line(6, __FILE__, __LINE__, true, false, true, "", "", "", "");
        line << "THRESHOLD_EVENT_DIAG: Host_Driver_Status=[";
        for (unsigned n = 0; n < oamCount; ++n)
        {
            line << (n ? "," : "") << "OAM" << n << ":"
                 << (readingStore.hostDriverUp[n] ? "ON" : "OFF");
        }
        line << "]";
    }
    SW_LOG(6) << "THRESHOLD_EVENT_DIAG: OAM_Present_Mask=0x" << std::hex
              << static_cast<unsigned>(readingStore.oamPresentMask.load());
    SW_LOG(6) << "THRESHOLD_EVENT_DIAG: valTestInf="
              << (valueTest_ && valueTest_->enabled() ? "Enabled" : "Disabled");
}

void VorelSensor::updateStatus(double status)
{
    if (std::fabs(status - config_->lastStatus) > 0.1)
    {
        value_.status(status);
        config_->lastStatus = status;
    }
}

// Changes the interface properties only. checkThresholds() copies them into the record when it
// next runs, which takes a value change of more than 0.01.
void VorelSensor::setThresholds(double fatalHigh, double fatalLow,
                                double criticalHigh, double criticalLow,
                                double warningHigh, double warningLow)
{
    if (fatalHigh != -1.0)
        fatal_.high(fatalHigh);
    if (fatalLow != -1.0)
        fatal_.low(fatalLow);
    if (criticalHigh != -1.0)
        critical_.high(criticalHigh);
    if (criticalLow != -1.0)
        critical_.low(criticalLow);
    if (warningHigh != -1.0)
        warning_.high(warningHigh);
    if (warningLow != -1.0)
        warning_.low(warningLow);
}

void VorelSensor::setValueTest(bool on)
{
    // An existing interface goes first whatever the argument, so switching on twice ends with a
    // fresh object.
    if (valueTest_)
    {
        sd_bus_emit_interfaces_removed(
            bus_, path_.c_str(), common::sensors::valueTestInterface, nullptr);
        valueTest_.reset();
    }
    if (on)
    {
        // Built before the announcement, because sd-bus looks up the registered interface to put
        // its properties into the signal.
        valueTest_ =
            std::make_unique<common::sensors::ValueTestInterface>(bus_, path_);
        sd_bus_emit_interfaces_added(
            bus_, path_.c_str(), common::sensors::valueTestInterface, nullptr);
    }
}

} // namespace sensorwatchd
