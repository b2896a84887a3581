/*
 * Simulates one GPU module as the SMC sees it over the sideband link: named calls come in through
 * call(), which applies injected faults, checks power and boot, and runs a handler from a table
 * filled at construction. Nothing here runs on its own. sync() compares the module with the
 * board's power state and clock and brings energy, statistics and bus hold up to date, and boot
 * and host state are worked out from the time on each query. Handlers read most values through
 * number(), where a stuck value hides the current one. The control commands change the same state,
 * and wire() must come first, since it supplies the board and its clock.
 */
#include "gpu.hpp"

#include "../../sideband/wire.hpp"
#include "../options.hpp"
#include "../parse.hpp"
#include "time.hpp"
#include "ubb_fpga.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace ubbsim
{

namespace
{

// Error codes of the stand-in library (viruzavo64.h).
constexpr int errTransport = 1;
constexpr int errAbsent = 2;
constexpr int errNotReady = 3;
constexpr int errArgument = 4;
// A failure count with this value is never counted down, so it lasts until it is replaced or
// cleared.
constexpr unsigned forever = UINT_MAX;

constexpr uint8_t bootedMarker = 0xBA;

// Answers start with no delay; call() adds the one configured for the call.
SidebandAnswer ok(std::vector<std::string> outs = {})
{
    return SidebandAnswer{std::chrono::nanoseconds(0), 0, std::move(outs)};
}

SidebandAnswer failed(int rc)
{
    return SidebandAnswer{std::chrono::nanoseconds(0), rc, {}};
}

// An unsigned output of `bits` width: negative values read as 0, large
// ones saturate (a real device reports what fits its field).
std::string unsignedOut(double value, unsigned bits)
{
    // The comparison is made in double against 2^bits before the cast, since casting a double too
    // large for uint64_t is undefined. With 16 bits, 70000 reads 65535 and 45.9 reads 45. The
    // 64-bit maximum is a case of its own because a shift by 64 is undefined too.
    const double limit = std::ldexp(1.0, static_cast<int>(bits));
    const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    if (std::isnan(value) || value <= 0)
    {
        return "0";
    }
    return std::to_string(value >= limit ? max : static_cast<uint64_t>(value));
}

// "set uuid HEX": up to 64 raw bytes, as hex digits.
std::vector<uint8_t> uuidBytes(std::string hex)
{
    // Lowered first, so that digits of either case reach the parser alike.
    for (char& c : hex)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::vector<uint8_t> bytes(hex.size() / 2);
    if (bytes.size() > 64 ||
        !sideband::parseHex(hex, bytes.data(), bytes.size()))
    {
        throw std::runtime_error("uuid takes up to 64 bytes as hex digits");
    }
    return bytes;
}

// Six decimals whatever the value: 45.6789 becomes "45.678900".
std::string floatOut(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// Takes a text only when std::stod uses all of it; otherwise parseNumber gets a try before the
// text is refused. "12x" stops stod after two characters, so it is not silently read as 12.
double toDouble(const std::string& text)
{
    size_t used = 0;
    double v = 0;
    try
    {
        v = std::stod(text, &used);
    }
    catch (const std::exception&)
    {
        used = 0;
    }
    if (used == 0 || used != text.size())
    {
        if (auto n = parseNumber(text))
        {
            return *n;
        }
        throw std::runtime_error("bad number " + text);
    }
    return v;
}

unsigned toUnsigned(const std::string& text)
{
    auto n = parseNumber(text);
    if (!n)
    {
        throw std::runtime_error("bad number " + text);
    }
    return *n;
}

// Temperatures, power, statistics inputs and gpumetricd's metrics, with
// the values a healthy booted GPU reports.
const std::map<std::string, double>& defaults()
{
    // Each Gpu copies this table, so a set on one module does not reach another. The keys also
    // decide which names the stuck fault accepts.
    static const std::map<std::string, double> values{
        {"die", 45.6789},
        {"hotspot", 57},
        {"hbm", 60.25},
        {"memhot", 62},
        {"slowdown", 115},
        {"power", 450},
        {"current_hbm", 20},
        {"current_gfx", 150},
        {"current_board", 200},
        {"freq_gfx", 1700},
        {"pcc_residency", 0},
        {"max_board_power", 750},
        {"selected_card_power", 600},
        {"npm_status", 0},
        {"node_power_limit", 6000},
        {"bad_mem_pages", 0},
        {"max_mem_bw", 5300},
        {"mem_bw_util", 40},
        {"mclk", 1300},
        {"fclk", 2000},
        {"mid_mclk", 1450},
        {"mid_fclk", 2050},
        {"max_mclk", 1600},
        {"max_fclk", 2100},
        {"gfx_max", 2100},
        {"gfx_min", 500},
        {"gfx_limit_max", 2100},
        {"gfx_limit_min", 500},
        {"max_tdp", 750000},
        {"tdp", 650999},
        {"dfpstate", (2000U << 16) | 1300U},
        {"brisel_speed", 32},
        {"brisel_width", 4},
        {"hbm_vendor", 2},
        {"hbm_part", 3},
        {"hbm_capacity", 192},
        {"pci_vendor", 0x1ED5},
        {"pci_device", 0x74A1},
        {"jev_idle", 0},
        {"alarms", 0},
        // A healthy link: bus numbers 1, 2, 3, device 0, 32.0 GT/s (code
        // 5), 16 lanes of 16.
        {"pci_info_0", 0x00030201},
        {"pci_info_1", 0},
        {"pci_info_2", 5},
        {"pci_info_3", 16},
        {"pci_info_4", 16},
    };
    return values;
}

} // namespace

Gpu::Gpu(const ModelOptions& options)
{
    Options opts(options);
    oam_ = opts.number("oam", 0);
    bootDelay_ = opts.millis("boot_delay_ms", 3000);
    hostDelay_ = opts.millis("host_delay_ms", 2000);
    silentDelay_ = opts.millis("silent_ms", 1000);
    values_ = defaults();
    // Kept as raw characters: OAM 3 holds the 13 bytes of "SIM-OAM3-UUID", which get_oam_uuid then
    // answers as hex digits.
    const std::string uuid = "SIM-OAM" + std::to_string(oam_) + "-UUID";
    uuid_.assign(uuid.begin(), uuid.end());
    errorTexts_ = {
        {errTransport, "No answer from the sideband link"},
        {errAbsent, "The OAM does not answer"},
        {errNotReady, "The OAM is not ready"},
        {errArgument, "Invalid argument"},
        {2308, "Host driver status not available"},
    };
    addHandlers();
    addMetricHandlers();
}

// The module has no registers of its own: transfers fail, peek finds nothing and poke is refused.
// Its behaviour is reached through call() and control().
int Gpu::transfer(std::span<Msg> /*msgs*/)
{
    return -EIO;
}

std::optional<unsigned> Gpu::peek(unsigned /*reg*/)
{
    return std::nullopt;
}

bool Gpu::poke(unsigned /*reg*/, unsigned /*value*/)
{
    return false;
}

// The same name is looked up twice, once as a plain device for its registers and once as UbbFpga
// for the reset time. Without the plain device the module never gets power.
void Gpu::wire(Board& board)
{
    board_ = &board;
    ubbFpga_ = board.find("ubb_fpga");
    resetSource_ = board.find<UbbFpga>("ubb_fpga");
}

void Gpu::sync()
{
    // No UBB FPGA, no module in the slot or an unreadable register all count as no power.
    // Otherwise bit oam_ of register 0x61 decides, which for OAM 3 is mask 0x08.
    bool power = false;
    if (ubbFpga_ != nullptr && board_->oamPresent(oam_))
    {
        auto pg = ubbFpga_->peek(0x61);
        power = pg && (*pg & (1U << oam_));
    }
    // Only a change since the last sync acts, so poweredAt_ is the time of the first sync that
    // finds power, and a drop that comes and goes between two syncs is not seen.
    if (power && !powered_)
    {
        powerOn();
    }
    else if (!power && powered_)
    {
        // A hold by the SMC ends with the power, so its length goes into the totals and does not
        // run on through the off time.
        endHold();
        powered_ = false;
    }
    if (powered_)
    {
        // This also runs in the sync that finds power: powerOn has just set energyAt_, so next to
        // no energy is added, and the cleared maxima take the present readings.
        integrateEnergy();
        observeStatistics();
    }
}

// Starts a new power cycle: energy, maxima, the timestamp shift and the bus holder begin afresh. A
// stuck energy or timestamp is released as well, or the old cycle's readings would hide the new
// ones. Other faults and the values given by set carry over.
void Gpu::powerOn()
{
    powered_ = true;
    poweredAt_ = board_->now();
    energy_ = 0;
    energyAt_ = poweredAt_;
    timestampBack_ = std::chrono::nanoseconds(0);
    std::fill(statMax_.begin(), statMax_.end(), 0.0);
    holder_ = BusHolder::none;
    stuck_.erase("energy");
    frozenTimestamp_.reset();
}

// The GPU starts to boot once it has power and PERST is released, whichever
// comes last: base power-on clears the OAM VRs' faults before it releases
// PERST, while the OAMs cannot yet drive their VR buses.
std::optional<Gpu::Clock::time_point> Gpu::bootStart() const
{
    if (!powered_)
    {
        return std::nullopt;
    }
    // With no reset to watch, power alone starts the boot. While PERST is held there is no start
    // time, so the module counts as not booted, even if it was before.
    if (resetSource_ == nullptr)
    {
        return poweredAt_;
    }
    const auto released = resetSource_->resetReleasedSince();
    if (!released)
    {
        return std::nullopt;
    }
    return std::max(poweredAt_, *released);
}

// Worked out anew on each call rather than stored. With power at 10 s, PERST released at 12 s and
// a boot delay of 3 s, it turns true at 15 s.
bool Gpu::booted() const
{
    const auto start = bootStart();
    return start && board_->now() >= *start + bootDelay_;
}

// Mode "up" skips only the host delay; the module must still have booted. In mode "auto" the
// default 2 s are added to the boot, so a boot finished at 15 s gives a host at 17 s. bootStart()
// has a value here because booted() was checked first.
bool Gpu::hostUp() const
{
    if (!booted() || hostMode_ == "down")
    {
        return false;
    }
    return hostMode_ == "up" ||
           board_->now() >= *bootStart() + bootDelay_ + hostDelay_;
}

// The one place where the stuck fault takes hold: a handler that read values_ directly would not
// show it. A key found in neither map reads 0.
double Gpu::number(const std::string& key) const
{
    if (auto s = stuck_.find(key); s != stuck_.end())
    {
        return s->second;
    }
    auto v = values_.find(key);
    return v == values_.end() ? 0.0 : v->second;
}

void Gpu::integrateEnergy()
{
    const auto now = board_->now();
    const double seconds =
        std::chrono::duration<double>(now - energyAt_).count();
    // Power times the time since the last step: 450 over 2 s adds 900. It uses the set power and
    // not number(), so a stuck power reading does not change the energy. A clock that went back
    // adds nothing.
    energy_ += values_.at("power") * std::max(seconds, 0.0);
    energyAt_ = now;
}

// The board clock less the shift asked for by timestamp_back_ms; a shift past the epoch reads 0
// instead of wrapping to a huge number.
uint64_t Gpu::timestampNow() const
{
    const auto t = board_->now().time_since_epoch() - timestampBack_;
    return t.count() < 0 ? 0 : static_cast<uint64_t>(t.count());
}

double Gpu::statisticNow(unsigned id) const
{
    // The empty first entry lets the statistic id, which starts at 1, index the table directly.
    static const char* const inputs[] = {"",
                                         "power",
                                         "hbm",
                                         "die",
                                         "current_hbm",
                                         "current_gfx",
                                         "current_board",
                                         "freq_gfx",
                                         "pcc_residency"};
    return id >= 1 && id <= 8 ? number(inputs[id]) : 0.0;
}

// Maxima are sampled at each sync, not continuously. Values change through set, which syncs before
// it writes, so a value that stood while the module had power is sampled before the next set
// replaces it.
void Gpu::observeStatistics()
{
    for (unsigned id = 1; id <= 8; ++id)
    {
        statMax_[id] = std::max(statMax_[id], statisticNow(id));
    }
}

void Gpu::endHold()
{
    // Does nothing unless the SMC holds the bus, so release, power loss and the lose fault can all
    // call it without counting a hold twice.
    if (holder_ != BusHolder::smc)
    {
        return;
    }
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
        board_->now() - holdStart_);
    ++holds_;
    longestHold_ = std::max(longestHold_, held);
    holder_ = BusHolder::none;
}

// Tells whether an access to the VR bus may go ahead. Before boot the OAM does not drive the bus,
// so no hold is needed; afterwards an access without one counts as a violation, and is refused
// only in strict mode.
bool Gpu::vrBusAccess()
{
    sync();
    if (!booted() || holder_ == BusHolder::smc)
    {
        return true;
    }
    ++vrViolations_;
    return !vrStrict_;
}

SidebandAnswer Gpu::busRequest()
{
    // Each refusal uses up one of the count, so after "bus refuse 2" the third request is granted.
    if (refuseRequests_ > 0)
    {
        --refuseRequests_;
        return failed(errNotReady);
    }
    // With noconfirm the request still answers success but no hold starts, so only the status call
    // shows that the bus was not granted. A repeated request during a hold leaves holdStart_
    // alone, and the hold is measured from the first.
    if (!grantUnconfirmed_ && holder_ != BusHolder::smc)
    {
        holder_ = BusHolder::smc;
        holdStart_ = board_->now();
    }
    return ok();
}

SidebandAnswer Gpu::busStatus()
{
    // The lose fault waits until there is a hold to take away, acts on the first status call that
    // finds one, and is then used up.
    if (holder_ == BusHolder::smc && loseControl_)
    {
        loseControl_ = false;
        endHold();
    }
    const unsigned status = holder_ == BusHolder::smc ? 2U : booted() ? 1U : 0U;
    return ok({std::to_string(status)});
}

SidebandAnswer Gpu::busRelease()
{
    // Releasing a bus that is not held succeeds too.
    endHold();
    return ok();
}

void Gpu::addHandlers()
{
    using R = const sideband::Request&;
    handlers_["read_quolt_kr0_msg"] = [this](R) {
        uint8_t message[8] = {};
        // The first byte is the forced value if one is set, otherwise the boot marker or 0; the
        // second is the module number. OAM 3 after boot answers 0xBA, 0x03 and six zero bytes.
        message[0] = mailbox_ >= 0 ? static_cast<uint8_t>(mailbox_)
                     : booted()    ? bootedMarker
                                   : 0x00;
        message[1] = static_cast<uint8_t>(oam_);
        return ok({sideband::hexBytes(message, sizeof message)});
    };
    handlers_["dravik_get_cputemp"] = [this](R) {
        return ok({floatOut(number("die"))});
    };
    handlers_["get_die_hotspot_info"] = [this](R) {
        return ok({"0", unsignedOut(number("hotspot"), 16)});
    };
    handlers_["read_dravik_max_hbm_temp"] = [this](R) {
        return ok({floatOut(number("hbm"))});
    };
    handlers_["get_mem_hotspot_info"] = [this](R) {
        return ok({"0", unsignedOut(number("memhot"), 16)});
    };
    handlers_["get_slow_down_temp"] = [this](R) {
        return ok({unsignedOut(number("slowdown"), 16)});
    };
    handlers_["get_energy_accum_with_timestamp"] = [this](R) {
        // Energy lives in energy_ and not in values_, so number() cannot serve it and the stuck
        // copy is looked up here. call() has synced just before, so total and timestamp belong to
        // the same moment.
        const double energy =
            stuck_.contains("energy") ? stuck_.at("energy") : energy_;
        const uint64_t timestamp =
            frozenTimestamp_ ? *frozenTimestamp_ : timestampNow();
        return ok({unsignedOut(energy, 64), std::to_string(timestamp)});
    };
    handlers_["vorel_recover_dev"] = [this](R r) { return recover(r); };
    handlers_["push_system_sensor_data"] = [this](R r) {
        if (r.args.size() != 3 || r.args[0] > 0xFF || r.args[1] > 0xFF ||
            r.args[2] > 0xFFFF)
        {
            return failed(errArgument);
        }
        Push& push = pushes_[{static_cast<unsigned>(r.args[0]),
                              static_cast<unsigned>(r.args[1])}];
        // The 16 bits are read as a signed number: 0xFFF6 is stored as -10. A repeated push to the
        // same pair of ids keeps only the latest value and raises its count.
        push.value = static_cast<int16_t>(static_cast<uint16_t>(r.args[2]));
        ++push.count;
        return ok();
    };
    handlers_["request_i2c_bus_ctrl"] = [this](R) { return busRequest(); };
    handlers_["get_i2c_bus_ctrl_status"] = [this](R) { return busStatus(); };
    handlers_["release_i2c_bus_ctrl"] = [this](R) { return busRelease(); };
    handlers_["get_statistics"] = [this](R r) {
        // The check keeps the id within statMax_, whose entries 1 to 8 are in use; the second
        // argument must be 0.
        if (r.args.size() != 2 || r.args[0] < 1 || r.args[0] > 8 ||
            r.args[1] != 0)
        {
            return failed(errArgument);
        }
        return ok({unsignedOut(statMax_[r.args[0]], 32)});
    };
    handlers_["clear_statistics"] = [this](R) {
        // Maxima restart from the present readings and not from 0, so a read right after the clear
        // never falls below the current value.
        for (unsigned id = 1; id <= 8; ++id)
        {
            statMax_[id] = statisticNow(id);
        }
        return ok();
    };
    handlers_["get_host_status"] = [this](R) { return hostStatus(); };
    addPowerLimitHandlers();
}

void Gpu::addPowerLimitHandlers()
{
    using R = const sideband::Request&;
    // The board power limit is what the selected card power reads back.
    handlers_["set_board_power_limit"] = [this](R r) {
        if (r.args.size() != 1 || r.args[0] > 0xFFFFFFFFU)
        {
            return failed(errArgument);
        }
        // Stored in full but read back through a 16-bit output, so a limit of 70000 reads 65535.
        // The maximum board power stays as it is.
        values_["selected_card_power"] = static_cast<double>(r.args[0]);
        return ok();
    };
    // Node power management lives on OAM 0 only.
    auto npm = [this](unsigned args, unsigned long maximum,
                      std::function<SidebandAnswer(uint64_t)> act) {
        // Wraps a handler with the checks the four calls share. `act` is captured by value because
        // the handler outlives this function; it gets the single argument, or 0 when the call
        // takes none.
        return [this, args, maximum, act](R r) {
            if (oam_ != 0 || r.args.size() != args ||
                (args == 1 && r.args[0] > maximum))
            {
                return failed(errArgument);
            }
            return act(args == 1 ? r.args[0] : 0);
        };
    };
    handlers_["get_npm_status"] = npm(0, 0, [this](uint64_t) {
        return ok({unsignedOut(number("npm_status"), 32)});
    });
    handlers_["set_npm_status"] = npm(1, 1, [this](uint64_t on) {
        values_["npm_status"] = static_cast<double>(on);
        return ok();
    });
    handlers_["get_node_power_limit"] = npm(0, 0, [this](uint64_t) {
        return ok({unsignedOut(number("node_power_limit"), 32)});
    });
    handlers_["set_node_power_limit"] = npm(1, 0xFFFF, [this](uint64_t watts) {
        values_["node_power_limit"] = static_cast<double>(watts);
        return ok();
    });
}

void Gpu::addMetricHandlers()
{
    using R = const sideband::Request&;
    // Calls that answer named values.  `args` is the largest value each
    // argument may take, as the device checks them (a wrong count or an
    // argument out of range fails with errArgument).
    struct Metric
    {
        const char* call;
        std::vector<uint64_t> args;
        // The outputs are answered in this order, each cut to its own width.
        std::vector<std::pair<const char*, unsigned>> outs; // key, bits
    };
    // In the second column {} means no arguments at all, while {0} means exactly one, which must
    // be 0.
    const std::vector<Metric> plain{
        {"get_max_board_power", {}, {{"max_board_power", 16}}},
        {"get_selected_card_power", {}, {{"selected_card_power", 16}}},
        {"get_bad_mem_pages_retired", {}, {{"bad_mem_pages", 16}}},
        {"get_max_mem_bw_util", {}, {{"max_mem_bw", 16}, {"mem_bw_util", 16}}},
        {"get_max_min_gfx_freq", {}, {{"gfx_max", 16}, {"gfx_min", 16}}},
        // Clock selector 0 (gfx) is the only clock with limits.
        {"get_clk_freq_limits",
         {0},
         {{"gfx_limit_max", 16}, {"gfx_limit_min", 16}}},
        {"read_max_tdp", {}, {{"max_tdp", 32}}},
        {"read_tdp", {}, {{"tdp", 32}}},
        {"read_current_dfpstate_frequency", {}, {{"dfpstate", 32}}},
        // The link has one fabric pstate, 0.
        {"get_brisel_pstates",
         {0},
         {{"brisel_speed", 16}, {"brisel_width", 8}}},
        {"get_hbm_dev_info",
         {},
         {{"hbm_vendor", 8}, {"hbm_part", 8}, {"hbm_capacity", 16}}},
        {"get_pci_dev_identification",
         {},
         {{"pci_vendor", 16}, {"pci_device", 16}}},
        {"get_jev_idle_residency", {}, {{"jev_idle", 32}}},
        // Kind 0, the throttle causes, is the only alarm word.
        {"get_alarms", {0}, {{"alarms", 32}}},
    };
    for (const Metric& m : plain)
    {
        // The row is captured by copy, since the table is gone by the time the handler runs.
        handlers_[m.call] = [this, m](R r) {
            if (!argumentsWithin(r, m.args))
            {
                return failed(errArgument);
            }
            std::vector<std::string> answer;
            for (const auto& [key, bits] : m.outs)
            {
                answer.push_back(unsignedOut(number(key), bits));
            }
            return ok(answer);
        };
    }
    // Pstate 0 the current clocks, 1 a middle one, 2 the maximum.
    handlers_["get_mclk_fclk_pstates"] = [this](R r) {
        if (!argumentsWithin(r, {2}))
        {
            return failed(errArgument);
        }
        // The pstate picks the key prefix: 1 reads mid_mclk and mid_fclk, and 0 the plain mclk and
        // fclk.
        static const char* const prefix[] = {"", "mid_", "max_"};
        const std::string p = prefix[r.args[0]];
        return ok({unsignedOut(number(p + "mclk"), 16),
                   unsignedOut(number(p + "fclk"), 16)});
    };
    // Indexed counters: KEY_I (or KEY_TYPE_LINK).  Until set, each answers
    // a value made of its own indexes, so a wrong selector shows.
    auto indexed = [this](const std::string& key, std::vector<uint64_t> limits,
                          bool bandwidthType) {
        return [this, key, limits, bandwidthType](R r) {
            // The count is checked before args[0] is looked at. The limit of 4 alone would let the
            // types 0 and 3 through, so the bandwidth calls name the three they accept.
            if (!argumentsWithin(r, limits) ||
                (bandwidthType && r.args[0] != 1 && r.args[0] != 2 &&
                 r.args[0] != 4))
            {
                return failed(errArgument);
            }
            std::string name = key;
            double fallback = 0;
            for (uint64_t arg : r.args)
            {
                name += "_";
                name += std::to_string(arg);
                // Arguments 2 and 3 of brisel_bw give the key brisel_bw_2_3 and the fallback (2 +
                // 1) * 100 + 3 + 1 = 304. The added ones keep index 0 from reading as 0.
                fallback = fallback * 100 + static_cast<double>(arg) + 1;
            }
            auto v = values_.find(name);
            return ok({unsignedOut(v == values_.end() ? fallback : number(name),
                                   32)});
        };
    };
    handlers_["get_pciestats"] = indexed("pciestat", {4}, false);
    handlers_["get_pci_device_info"] = [this](R r) {
        // Checked before the reading is taken, so a refused call uses up no step of the script.
        if (!argumentsWithin(r, {4}))
        {
            return failed(errArgument);
        }
        return ok(
            {unsignedOut(pcieReading(static_cast<unsigned>(r.args[0])), 32)});
    };
    handlers_["read_current_brisel_bandwidth"] =
        indexed("brisel_bw", {4, 15}, true);
    handlers_["read_current_io_bandwidth"] = indexed("io_bw", {4, 15}, true);
    handlers_["get_psn"] = [this](R r) {
        if (!argumentsWithin(r, {0}))
        {
            return failed(errArgument);
        }
        // Held apart from values_, whose doubles are exact only up to 2^53, and answered without
        // passing through one.
        return ok({std::to_string(psn_)});
    };
    handlers_["get_oam_uuid"] = [this](R r) {
        if (!argumentsWithin(r, {}))
        {
            return failed(errArgument);
        }
        return ok({sideband::hexBytes(uuid_.data(), uuid_.size())});
    };
}

double Gpu::pcieReading(unsigned index)
{
    const std::string key = "pci_info_" + std::to_string(index);
    auto& script = pcieScripts_[index];
    // Steps through the script until one yields a reading. After "width 8:2 16" two calls answer
    // 8; the third moves 16 into values_, finds the script empty and answers 16, as do the calls
    // after it. Counted readings pass over a stuck value, while a standing one goes through
    // number() and is hidden by it.
    while (!script.empty())
    {
        PcieStep& step = script.front();
        if (step.readings == 0)
        {
            values_[key] = step.value; // a standing value from now on
            script.pop_front();
            continue;
        }
        // Copied out because pop_front destroys the step that the reference points to.
        const double value = step.value;
        if (--step.readings == 0)
        {
            script.pop_front();
        }
        return value;
    }
    return number(key);
}

// pcie bus|device|speed|width|lanes [V | V:N]...: the readings of that
// info index to come.  V:N answers V to the next N readings, a bare V
// stands from then on; no script clears the one left.
std::string Gpu::pcieScript(const std::vector<std::string>& args)
{
    static const std::map<std::string, unsigned> indexes{
        {"bus", 0}, {"device", 1}, {"speed", 2}, {"width", 3}, {"lanes", 4}};
    if (args.empty() || !indexes.contains(args[0]))
    {
        throw std::runtime_error(
            "pcie bus|device|speed|width|lanes [V | V:N]...");
    }
    std::deque<PcieStep> script;
    for (size_t i = 1; i < args.size(); ++i)
    {
        const size_t colon = args[i].find(':');
        // Without a colon, substr takes the whole text and the count stays 0, which marks a
        // standing value. An explicit count of 0 is refused below because it would mean the same.
        PcieStep step{toDouble(args[i].substr(0, colon)), 0};
        if (colon != std::string::npos)
        {
            step.readings = toUnsigned(args[i].substr(colon + 1));
            if (step.readings == 0)
            {
                throw std::runtime_error("V:N takes N of at least 1");
            }
        }
        script.push_back(step);
    }
    // Replaced only once every word has been parsed, so a bad word leaves the running script as it
    // was. A standing value already moved into values_ stays even when the script is cleared.
    pcieScripts_[indexes.at(args[0])] = std::move(script);
    return "";
}

bool Gpu::argumentsWithin(const sideband::Request& request,
                          const std::vector<uint64_t>& limits)
{
    // The count must match exactly, and the limits are inclusive. The equal sizes also keep the
    // index within both vectors.
    if (request.args.size() != limits.size())
    {
        return false;
    }
    for (size_t i = 0; i < limits.size(); ++i)
    {
        if (request.args[i] > limits[i])
        {
            return false;
        }
    }
    return true;
}

SidebandAnswer Gpu::hostStatus()
{
    // A hang comes before the script and the script before the real state. A hang uses up no
    // script step, so the script goes on where it was once the hang is cleared.
    if (hangCode_ != 0)
    {
        return failed(hangCode_);
    }
    if (!flap_.empty())
    {
        // Up is answered as 2, which is bit 1, and down as 0. The script "1110" gives 2, 2, 2, 0,
        // and later calls answer from hostUp() again.
        const bool up = flap_.front();
        flap_.pop_front();
        return ok({up ? "2" : "0"});
    }
    return ok({hostUp() ? "2" : "0"});
}

SidebandAnswer Gpu::recover(const sideband::Request& request)
{
    // Attempts are counted and their arguments kept even when the recovery is set to fail. Only a
    // successful one clears the hang, so a failing recovery leaves the host status failing as
    // before.
    ++recoveries_;
    recoverArgs_.push_back(request.args.empty() ? 0 : request.args[0]);
    if (recoverResult_ != 0)
    {
        return failed(recoverResult_);
    }
    hangCode_ = 0;
    return ok();
}

// Looks up the text for an error code and answers it as hex digits of its characters. A code
// without a text, or one removed with "errmsg CODE none", is an argument error.
SidebandAnswer Gpu::errorText(const sideband::Request& request) const
{
    if (request.args.size() != 1)
    {
        return failed(errArgument);
    }
    auto text = errorTexts_.find(static_cast<int>(request.args[0]));
    if (text == errorTexts_.end())
    {
        return failed(errArgument);
    }
    return ok({sideband::hexBytes(
        reinterpret_cast<const uint8_t*>(text->second.data()),
        text->second.size())});
}

void Gpu::record(const sideband::Request& request)
{
    // The count per call has no bound, while the log keeps the latest 4096 entries. An entry reads
    // like "get_alarms 0 @-", where the dash stands for a caller that gave no name.
    ++calls_[request.call];
    std::string entry = request.call;
    for (uint64_t arg : request.args)
    {
        entry += " ";
        entry += std::to_string(arg);
    }
    entry += " @" + (request.caller.empty() ? "-" : request.caller);
    callLog_.push_back(std::move(entry));
    if (callLog_.size() > 4096)
    {
        callLog_.pop_front();
    }
}

// Logs the call like any other but reaches no handler. Error texts are still answered, and
// get_host_status fails with a code of its own, which set absent_host_code changes.
SidebandAnswer Gpu::absentCall(const sideband::Request& request)
{
    record(request);
    if (request.call == "trelm_get_err_msg")
    {
        return errorText(request);
    }
    return failed(request.call == "get_host_status" ? absentHostCode_
                                                    : errAbsent);
}

// The order of the checks is the behaviour: missing comes before silent, both before delays and
// injected failures, and those before the power check. A call stopped on the way does not run its
// handler, so a failed clear_statistics leaves the maxima alone.
SidebandAnswer Gpu::call(const sideband::Request& request)
{
    record(request);
    // Answered ahead of all faults, so that a caller can still look up the code it was just given.
    if (request.call == "trelm_get_err_msg")
    {
        return errorText(request);
    }
    auto& times = callTimes_[request.call];
    // Real time and not the board clock that drives boot and energy. The latest 256 times of each
    // call are kept.
    times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
    if (times.size() > 256)
    {
        times.pop_front();
    }
    if (missing_)
    {
        return failed(errAbsent);
    }
    if (silent_)
    {
        // Fails with the same code as a missing module, but only after the silent delay; the delay
        // set for the call itself is not added.
        SidebandAnswer answer = failed(errAbsent);
        answer.delay = silentDelay_;
        return answer;
    }
    std::chrono::nanoseconds delay{0};
    if (auto d = delays_.find(request.call); d != delays_.end())
    {
        delay = d->second;
    }
    auto answerWith = [delay](SidebandAnswer answer) {
        answer.delay += delay;
        return answer;
    };
    // A failure tied to a caller neither hits nor is used up by others. An entry that has reached
    // 0 stays in the map but no longer acts.
    if (auto f = failures_.find(request.call);
        f != failures_.end() && f->second.remaining > 0 &&
        (f->second.caller.empty() || f->second.caller == request.caller))
    {
        if (f->second.remaining != forever)
        {
            --f->second.remaining;
        }
        return answerWith(failed(f->second.code));
    }
    auto handler = handlers_.find(request.call);
    if (handler == handlers_.end())
    {
        return answerWith(failed(errArgument));
    }
    // Synced right before the power check, so the gate and the handler see the power state, energy
    // and maxima of this moment.
    sync();
    // The mailbox and the host status answer from power on; the host bit
    // stays clear until the driver is up.
    const bool early = request.call == "read_quolt_kr0_msg" ||
                       request.call == "get_host_status";
    if (!powered_ || (!early && !booted()))
    {
        return answerWith(failed(errNotReady));
    }
    return answerWith(handler->second(request));
}

std::string Gpu::state()
{
    // Without this the text would show the state of the last sync, not the present one. The
    // readings go through number(), so they show stuck values as a caller would get them.
    sync();
    std::string text =
        "powered=" + std::to_string(powered_) +
        " booted=" + std::to_string(booted()) +
        " host=" + std::to_string(hostUp()) + " host_mode=" + hostMode_ +
        " mailbox=" +
        (mailbox_ < 0 ? std::string("auto") : std::to_string(mailbox_)) +
        " energy=" + std::to_string(static_cast<uint64_t>(energy_)) +
        " recoveries=" + std::to_string(recoveries_) + " recover_args=";
    for (size_t i = 0; i < recoverArgs_.size(); ++i)
    {
        text += i > 0 ? "," : "";
        text += std::to_string(recoverArgs_[i]);
    }
    for (const char* key :
         {"die", "hotspot", "hbm", "memhot", "slowdown", "power"})
    {
        text += std::string(" ") + key + "=" + floatOut(number(key));
    }
    return text;
}

// Changes one setting or value. A key that matches no branch is stored as a new value if it
// contains an underscore; only one without is refused as unknown.
std::string Gpu::set(const std::string& key, const std::string& value)
{
    if (key == "die_temp")
    {
        return set("die", value); // the name the board's help texts use
    }
    // Closes the time so far under the old values: energy is added at the old power and the old
    // readings enter the maxima before anything changes.
    sync();
    // The delay also applies to a boot under way or finished, since booted() compares with it on
    // each call; raising it can make a booted module count as not booted again.
    if (key == "boot_delay_ms")
        bootDelay_ = std::chrono::milliseconds(toUnsigned(value));
    else if (key == "host_delay_ms")
        hostDelay_ = std::chrono::milliseconds(toUnsigned(value));
    else if (key == "silent_ms")
        silentDelay_ = std::chrono::milliseconds(toUnsigned(value));
    else if (key == "host")
    {
        if (value != "auto" && value != "up" && value != "down")
        {
            throw std::runtime_error("host is auto, up or down");
        }
        hostMode_ = value;
    }
    else if (key == "mailbox")
        mailbox_ = value == "auto"
                       ? -1
                       : static_cast<int>(std::min(toUnsigned(value), 0xFFU));
    else if (key == "energy")
    {
        // Sets the running total, which goes on growing from there. A stuck copy is overwritten
        // too, unlike other stuck values, which hide a set until they are released.
        energy_ = toDouble(value);
        if (stuck_.contains("energy"))
            stuck_["energy"] = energy_;
    }
    else if (key == "timestamp")
        frozenTimestamp_ = std::stoull(value, nullptr, 0);
    else if (key == "absent_host_code")
        absentHostCode_ = static_cast<int>(toUnsigned(value));
    else if (key == "recover_result")
        recoverResult_ = static_cast<int>(toUnsigned(value));
    else if (key == "psn")
        psn_ = std::stoull(value, nullptr, 0);
    else if (key == "uuid")
        uuid_ = uuidBytes(value);
    else if (key == "timestamp_back_ms")
        timestampBack_ += std::chrono::milliseconds(toUnsigned(value));
    else if (values_.contains(key) || key.find('_') != std::string::npos)
    {
        // Indexed counters (pciestat_2, brisel_bw_2_3, ...) are made on set.
        values_[key] = toDouble(value);
    }
    else
        throw std::runtime_error("unknown key " + key);
    return "";
}

std::string Gpu::fault(const std::vector<std::string>& a)
{
    // Fetches a word by position and turns a missing one into an error for the control command.
    auto arg = [&a](size_t i) -> const std::string& {
        if (i >= a.size())
        {
            throw std::runtime_error("missing argument");
        }
        return a[i];
    };
    const std::string& kind = arg(0);
    // Brings energy and hold state up to now, so that a fault which freezes a value catches the
    // present one.
    sync();
    if (kind == "missing")
        missing_ = a.size() < 2 || arg(1) != "0";
    else if (kind == "silent")
        silent_ = a.size() < 2 || arg(1) != "0";
    else if (kind == "fail")
    {
        // fail CALL [N] [CODE] [@THREAD]: a caller tells one thread's calls
        // apart from another's (a daemon's main thread from its monitors).
        std::vector<std::string> words(a.begin(), a.end());
        Failure f;
        // The caller is taken off the end first, so that count and code keep their positions.
        // "fail get_alarms 3 4 @main" fails the next three calls from main with code 4.
        if (words.size() > 2 && words.back().starts_with("@"))
        {
            f.caller = words.back().substr(1);
            words.pop_back();
        }
        // Without a count the failure does not end, and without a code it is 5. A call holds one
        // failure at a time, so a new one replaces the old, and a count of 0 switches it off.
        f.remaining = words.size() > 2 ? toUnsigned(words[2]) : forever;
        f.code = words.size() > 3 ? static_cast<int>(toUnsigned(words[3])) : 5;
        failures_[arg(1)] = f;
    }
    else if (kind == "hang")
        hangCode_ = static_cast<int>(toUnsigned(arg(1)));
    else if (kind == "flap")
    {
        // A script of host bits, one per get_host_status call: "1110".
        flap_.clear();
        for (char c : arg(1))
        {
            if (c != '0' && c != '1')
            {
                throw std::runtime_error("flap takes a script of 0 and 1");
            }
            // Each bit is used up by one answer of hostStatus().
            flap_.push_back(c == '1');
        }
    }
    else if (kind == "delay")
        delays_[arg(1)] = std::chrono::milliseconds(toUnsigned(arg(2)));
    else if (kind == "stuck")
    {
        const std::string& key = arg(1);
        if (key == "energy")
        {
            // The timestamp freezes along with the energy, so the pair repeats unchanged. energy_
            // goes on adding up underneath, and releasing the fault jumps to the full total.
            stuck_["energy"] = energy_;
            frozenTimestamp_ = timestampNow();
        }
        else if (key == "timestamp")
            frozenTimestamp_ = timestampNow();
        else if (values_.contains(key))
            stuck_[key] = values_.at(key);
        else
            throw std::runtime_error("unknown key " + key);
    }
    else if (kind == "unstuck")
    {
        // Releasing the timestamp alone leaves a stuck energy in place, while releasing the energy
        // frees both.
        stuck_.erase(arg(1));
        if (arg(1) == "energy" || arg(1) == "timestamp")
            frozenTimestamp_.reset();
    }
    else if (kind == "mailbox")
        return set("mailbox", arg(1));
    else if (kind == "bus")
    {
        // refuse counts down over requests and stands for one if no count is given; noconfirm
        // lasts until turned off; lose works once.
        const std::string& what = arg(1);
        if (what == "refuse")
            refuseRequests_ = a.size() > 2 ? toUnsigned(arg(2)) : 1;
        else if (what == "noconfirm")
            grantUnconfirmed_ = a.size() < 3 || arg(2) != "0";
        else if (what == "lose")
            loseControl_ = true;
        else
            throw std::runtime_error("bus fault is refuse, noconfirm or lose");
    }
    else if (kind == "clear")
    {
        // Ends the faults but not what set has changed in values_, host mode, delays or the
        // timestamp shift. Two exceptions are the forced mailbox and the recovery result, which go
        // back to normal. Counters and logs are kept too.
        missing_ = silent_ = grantUnconfirmed_ = loseControl_ = false;
        refuseRequests_ = 0;
        failures_.clear();
        delays_.clear();
        stuck_.clear();
        frozenTimestamp_.reset();
        mailbox_ = -1;
        hangCode_ = 0;
        flap_.clear();
        recoverResult_ = 0;
        pcieScripts_.clear();
    }
    else
        throw std::runtime_error("unknown gpu fault " + kind);
    return "";
}

std::string Gpu::control(const std::vector<std::string>& a)
{
    const std::string op = a.empty() ? "state" : a[0];
    // The offset is 0 for an empty command, since stepping past its end would be undefined.
    const std::vector<std::string> rest(a.begin() + (a.empty() ? 0 : 1),
                                        a.end());
    if (op == "state")
        return state();
    if (op == "set")
    {
        if (rest.size() != 2)
            throw std::runtime_error("set KEY VALUE");
        return set(rest[0], rest[1]);
    }
    if (op == "fault")
        return fault(rest);
    if (op == "pushes")
    {
        if (!rest.empty() && rest[0] == "clear")
        {
            pushes_.clear();
            return "";
        }
        std::string text;
        for (const auto& [key, push] : pushes_)
        {
            // Pairs are listed as first:second=value/count: three pushes to 1 and 2 ending in -10
            // read "1:2=-10/3".
            text += text.empty() ? "" : " ";
            text += std::to_string(key.first) + ":" +
                    std::to_string(key.second) + "=" +
                    std::to_string(push.value) + "/" +
                    std::to_string(push.count);
        }
        return text;
    }
    if (op == "calls")
    {
        if (!rest.empty() && rest[0] == "clear")
        {
            calls_.clear();
            return "";
        }
        std::string text;
        for (const auto& [name, count] : calls_)
        {
            text +=
                (text.empty() ? "" : " ") + name + "=" + std::to_string(count);
        }
        return text;
    }
    if (op == "calllog")
        return callLog(rest);
    if (op == "pcie")
        return pcieScript(rest);
    if (op == "errmsg")
    {
        // errmsg CODE TEXT... | errmsg CODE none
        if (rest.size() < 2)
            throw std::runtime_error("errmsg CODE TEXT|none");
        const int code = static_cast<int>(toUnsigned(rest[0]));
        // Only a lone "none" removes the text; "errmsg 3 none left" stores "none left".
        if (rest.size() == 2 && rest[1] == "none")
        {
            errorTexts_.erase(code);
            return "";
        }
        std::string text;
        // The command arrives split into words, so they are joined again with single spaces.
        for (size_t i = 1; i < rest.size(); ++i)
        {
            text += (i > 1 ? " " : "") + rest[i];
        }
        errorTexts_[code] = text;
        return "";
    }
    if (op == "recoveries")
    {
        if (!rest.empty() && rest[0] == "clear")
        {
            // Clears the count and the arguments together, since the listing shows both. The
            // result chosen for coming recoveries stays.
            recoveries_ = 0;
            recoverArgs_.clear();
            return "";
        }
        std::string text = std::to_string(recoveries_);
        for (uint64_t mode : recoverArgs_)
        {
            text += " " + std::to_string(mode);
        }
        return text;
    }
    if (op == "calltimes")
    {
        // Real steady-clock ns of the latest calls of CALL, oldest first.
        if (rest.empty())
            throw std::runtime_error("calltimes CALL");
        std::string text;
        for (int64_t t : callTimes_[rest[0]])
        {
            text += (text.empty() ? "" : " ") + std::to_string(t);
        }
        return text;
    }
    if (op == "vrbus")
    {
        if (rest.size() == 2 && rest[0] == "strict")
        {
            vrStrict_ = rest[1] != "0";
            return "";
        }
        if (rest.size() == 1 && rest[0] == "clear")
        {
            // Resets the violations only; the number of holds and the longest one run on.
            vrViolations_ = 0;
            return "";
        }
        if (!rest.empty())
            throw std::runtime_error("vrbus [strict 0|1|clear]");
        // The holder depends on power and boot, so both are brought up to date first. A hold still
        // running is not yet in holds or longest_ms, which grow when it ends.
        sync();
        const char* holder = holder_ == BusHolder::smc ? "smc"
                             : booted()                ? "oam"
                                                       : "none";
        return std::string("holder=") + holder +
               " holds=" + std::to_string(holds_) +
               " longest_ms=" + std::to_string(longestHold_.count()) +
               " violations=" + std::to_string(vrViolations_) +
               " strict=" + (vrStrict_ ? "1" : "0");
    }
    throw std::runtime_error("gpu N state|set KEY V|fault ...|pushes|calls|"
                             "calllog|recoveries|errmsg|vrbus|pcie ...");
}

std::string Gpu::callLog(const std::vector<std::string>& args)
{
    if (!args.empty() && args[0] == "clear")
    {
        callLog_.clear();
        return "";
    }
    // Oldest entry first, separated by semicolons because an entry itself contains spaces.
    std::string text;
    for (const std::string& entry : callLog_)
    {
        text += (text.empty() ? "" : "; ") + entry;
    }
    return text;
}

// Lists the faults now active, written as the control commands that would set them. It is const
// and does not sync, so it reports what is stored. Counts and scripts show what is left of them,
// not what was first given.
void Gpu::inEffect(const std::string& /*where*/, const std::string& /*id*/,
                   std::vector<std::string>& out) const
{
    const std::string fault = "gpu " + std::to_string(oam_) + " fault ";
    if (missing_)
        out.push_back(fault + "missing");
    if (silent_)
        out.push_back(fault + "silent");
    for (const auto& [call, f] : failures_)
    {
        if (f.remaining == 0)
            continue;
        std::string text = fault + "fail " + call;
        // Count and code are left out when both are the defaults. Otherwise both are written,
        // since the code can only be given after a count: "fail get_alarms 3 4 @main".
        if (f.remaining != forever || f.code != 5)
        {
            text += ' ';
            text += std::to_string(f.remaining);
            text += ' ';
            text += std::to_string(f.code);
        }
        out.push_back(f.caller.empty() ? text : text + " @" + f.caller);
    }
    if (hangCode_ != 0)
        out.push_back(fault + "hang " + std::to_string(hangCode_));
    if (!flap_.empty())
    {
        std::string bits;
        for (bool bit : flap_)
            bits += bit ? '1' : '0';
        out.push_back(fault + "flap " + bits);
    }
    for (const auto& [call, ms] : delays_)
        out.push_back(fault + "delay " + call + " " +
                      std::to_string(ms.count()));
    for (const auto& [key, value] : stuck_)
        out.push_back(fault + "stuck " + key);
    // A stuck energy already freezes the timestamp, so its own entry covers both.
    if (frozenTimestamp_ && !stuck_.contains("energy"))
        out.push_back(fault + "stuck timestamp");
    if (mailbox_ >= 0)
        out.push_back(fault + "mailbox " +
                      controlHex(static_cast<unsigned>(mailbox_)));
    if (refuseRequests_ != 0)
        out.push_back(fault + "bus refuse " + std::to_string(refuseRequests_));
    if (grantUnconfirmed_)
        out.push_back(fault + "bus noconfirm");
    if (loseControl_)
        out.push_back(fault + "bus lose");
}

UBBSIM_MODEL("gpu", Gpu);

} // namespace ubbsim
