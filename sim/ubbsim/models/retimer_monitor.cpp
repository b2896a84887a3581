/*
 * Serves a retimer's temperature, link fields, scripted result codes and dump text as registers,
 * and lets requests change them. RetimerMonitor is the bus side: wire() points it at the state
 * held inside a Retimer, and its transfer() checks power before passing messages on. Reading and
 * using up are split: read() returns the bytes, and afterRead() runs once a transfer has
 * succeeded, so that all bytes of one transfer come from the same step of a sequence or script.
 */
#include "retimer_monitor.hpp"

#include "../board.hpp"
#include "../options.hpp"
#include "../parse.hpp"
#include "retimer.hpp"

#include <cerrno>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace ubbsim
{

namespace
{

constexpr unsigned linkReg = 0x20;
constexpr unsigned scriptReg = 0x40;
constexpr unsigned dumpLengthReg = 0x60;
constexpr unsigned dumpReg = 0x80;
constexpr size_t dumpMax = 0x80;
constexpr const char* railLine = "GPU_BASE_PWR_EN";

const char* const callNames[RetimerMonitorState::calls] = {
    "open", "init", "temp", "maxtemp", "health", "dump"};

// Base 0 lets requests use decimal, 0x hex or leading-zero octal, so "010" is 8. Trailing text
// such as "12x" is refused by comparing the used length; text with no digits makes stol itself
// throw.
int integer(const std::string& text)
{
    size_t used = 0;
    const long v = std::stol(text, &used, 0);
    if (used != text.size())
    {
        throw std::runtime_error("not a number: " + text);
    }
    return static_cast<int>(v);
}

// "5,5,5,6" or "6".
std::deque<int> sequence(const std::string& text)
{
    std::deque<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
    {
        out.push_back(integer(item));
    }
    // A Field must hold at least one value, since current() takes the front without a check.
    if (out.empty())
    {
        throw std::runtime_error("empty sequence");
    }
    return out;
}

// Going through unsigned gives negative values their two's complement bytes: -250 is 0xFF06 in 16
// bits, so index 0 gives 0x06 and index 1 gives 0xFF.
uint8_t byteOf(int value, unsigned index)
{
    return static_cast<uint8_t>(static_cast<unsigned>(value) >> (8 * index));
}

} // namespace

RetimerMonitorState::RetimerMonitorState()
{
    // Every link field gets a value here, because a read may come before any request sets one.
    link_[state].values = {6};
    link_[health].values = {1};
    link_[rate].values = {5};
    link_[width].values = {16};
    link_[minFom].values = {120};
    link_[recoveries].values = {0};
    dump_ = "LTSSM history: L0 L0 L0\n";
}

double RetimerMonitorState::temperature(Clock::time_point now)
{
    double t = temp_;
    if (ramping_)
    {
        // The ramp is computed from elapsed time at each call: from 40 degrees at 2 per second, 5
        // seconds later it gives 50. It has no upper limit and runs until a plain "temp" request
        // stops it.
        t += rampPerSecond_ *
             std::chrono::duration<double>(now - rampFrom_).count();
    }
    return t;
}

uint8_t RetimerMonitorState::read(unsigned reg, Clock::time_point now)
{
    auto centi = [](double t) {
        // Hundredths of a degree: 48.0 becomes 4800, or 0x12C0, read as 0xC0 then 0x12.
        return static_cast<int>(std::lround(t * 100.0));
    };
    switch (reg)
    {
        case 0x00:
            return static_cast<uint8_t>(major_);
        case 0x01:
            return static_cast<uint8_t>(minor_);
        case 0x02:
        case 0x03:
            return byteOf(static_cast<int>(build_), reg - 0x02);
        case 0x10:
        case 0x11:
        {
            const double t = temperature(now);
            // The highest value moves only when the current temperature is read over the bus, so a
            // peak between two reads is not recorded.
            highest_ = std::max(highest_, t);
            return byteOf(centi(t), reg - 0x10);
        }
        case 0x12:
        case 0x13:
            // A value set by "maxtemp" hides the highest one seen from then on, even if the
            // temperature climbs above it.
            return byteOf(centi(maxTempSet_.value_or(highest_)), reg - 0x12);
        default:
            break;
    }
    if (reg >= linkReg && reg < linkReg + 8)
    {
        const unsigned i = reg - linkReg;
        // The first four registers index link_ directly, so state, health, rate and width must
        // stay first in LinkField, in this order.
        if (i < minFom)
        {
            return static_cast<uint8_t>(link_[i].current());
        }
        // Offsets 4 and 5 are the two bytes of minFom, 6 and 7 those of recoveries. Register 0x27
        // has i = 7, which selects the high byte of recoveries.
        const unsigned field = i < 6 ? minFom : recoveries;
        return byteOf(link_[field].current(), (i - 4) % 2);
    }
    if (reg >= scriptReg && reg < scriptReg + 2 * calls)
    {
        // Two registers per call: 0x45 is offset 5, so entry 2 and its high byte. Once the count
        // is used up the code reads as 0, though it is still stored.
        const Script& s = script_[(reg - scriptReg) / 2];
        return byteOf(s.count > 0 ? s.code : 0, (reg - scriptReg) % 2);
    }
    if (reg == dumpLengthReg || reg == dumpLengthReg + 1)
    {
        return byteOf(static_cast<int>(dump_.size()), reg - dumpLengthReg);
    }
    if (reg >= dumpReg && reg - dumpReg < dump_.size())
    {
        return static_cast<uint8_t>(dump_[reg - dumpReg]);
    }
    return 0;
}

// Only the register where the read began matters. A read starting at 0x21 returns link bytes but
// is no check, and one starting at a script's high byte uses nothing up.
void RetimerMonitorState::afterRead(unsigned reg)
{
    if (reg == linkReg)
    {
        ++checks_;
        for (auto& field : link_)
        {
            // The last value of a sequence stays: "5,5,6" gives 5, 5, 6 and then 6 for every later
            // check.
            field.advance();
        }
    }
    else if (reg >= scriptReg && reg < scriptReg + 2 * calls &&
             (reg - scriptReg) % 2 == 0)
    {
        Script& s = script_[(reg - scriptReg) / 2];
        // Stops at zero, as the unsigned count would otherwise wrap and bring the code back.
        if (s.count > 0)
        {
            --s.count;
        }
    }
    else if (reg == dumpLengthReg)
    {
        ++dumps_;
    }
}

std::optional<std::string> RetimerMonitorState::control(
    const std::vector<std::string>& a, Clock::time_point now)
{
    // Must follow the order of LinkField, because the position found here is the index into link_.
    static const char* const linkNames[linkFields] = {
        "linkstate", "health", "rate", "width", "minfom", "recoveries"};
    const std::string& op = requestWord(a, 0);
    for (unsigned f = 0; f < linkFields; ++f)
    {
        if (op == linkNames[f])
        {
            link_[f].values = sequence(requestWord(a, 1));
            return "";
        }
    }
    if (op == "version")
    {
        // Cut to the width of the registers: one byte each for major and minor, two for the build.
        major_ = static_cast<unsigned>(integer(requestWord(a, 1))) & 0xFF;
        minor_ = static_cast<unsigned>(integer(requestWord(a, 2))) & 0xFF;
        build_ = static_cast<unsigned>(integer(requestWord(a, 3))) & 0xFFFF;
        return "";
    }
    if (op == "temp")
    {
        if (requestWord(a, 1) == "ramp")
        {
            temp_ = std::stod(requestWord(a, 2));
            rampPerSecond_ = std::stod(requestWord(a, 3));
            rampFrom_ = now;
            ramping_ = true;
            return "";
        }
        temp_ = std::stod(requestWord(a, 1));
        ramping_ = false;
        return "";
    }
    if (op == "maxtemp")
    {
        maxTempSet_ = std::stod(requestWord(a, 1));
        return "";
    }
    if (op == "code")
    {
        const std::string& call = requestWord(a, 1);
        for (unsigned k = 0; k < calls; ++k)
        {
            if (call == callNames[k])
            {
                script_[k].code = integer(requestWord(a, 2));
                // Without COUNT the code is given once. "code temp -3 2" gives -3 to two reads and
                // then 0.
                script_[k].count =
                    a.size() > 3 ? static_cast<unsigned>(integer(a[3])) : 1U;
                return "";
            }
        }
        throw std::runtime_error(
            "retimer N code open|init|temp|maxtemp|health|dump CODE [COUNT]");
    }
    if (op == "dumpblock")
    {
        std::string text;
        for (size_t i = 1; i < a.size(); ++i)
        {
            // Rejoins the request's words with single spaces. The text is then cut to 128 bytes,
            // which is what fits in 0x80..0xFF.
            text += (i > 1 ? " " : "") + a[i];
        }
        dump_ = text.substr(0, dumpMax);
        return "";
    }
    if (op == "monitor")
    {
        // Looks without side effects: unlike a bus read, this neither raises the highest
        // temperature nor moves a sequence.
        std::ostringstream out;
        out << "temp=" << temperature(now) << " checks=" << checks_
            << " dumps=" << dumps_ << " state=" << link_[state].current()
            << " width=" << link_[width].current()
            << " rate=" << link_[rate].current();
        return out.str();
    }
    // An unknown op is no error here, so the caller can still try it elsewhere.
    return std::nullopt;
}

RetimerMonitor::RetimerMonitor(const ModelOptions& options)
{
    retimerId_ = Options(options).text("retimer", "");
}

void RetimerMonitor::wire(Board& board)
{
    board_ = &board;
    auto* retimer = board.find<Retimer>(retimerId_);
    if (retimer == nullptr)
    {
        throw std::runtime_error("retimer-monitor: no retimer " + retimerId_);
    }
    // Points into the Retimer object, which must therefore outlive this device. readReg relies on
    // this pointer and board_ without checking them.
    state_ = &retimer->monitor();
}

int RetimerMonitor::transfer(std::span<Msg> msgs)
{
    // Comes before anything else, so an unpowered attempt uses up no script and counts no check. A
    // line without a value is taken as low.
    if (board_ == nullptr || board_->lines().get(railLine).value_or(0) == 0)
    {
        return -EIO; // unpowered: no acknowledge
    }
    unsigned pointer = 0;
    std::optional<unsigned> readFrom;
    for (const auto& msg : msgs)
    {
        if (!msg.read && !msg.data.empty())
        {
            pointer = msg.data[0];
        }
        else if (msg.read && !readFrom)
        {
            // Keeps the pointer of the first read only; later reads in the same transfer do not
            // count as starts.
            readFrom = pointer;
        }
    }
    const int rc = RegisterDevice::transfer(msgs);
    if (rc == 0 && readFrom)
    {
        state_->afterRead(*readFrom);
    }
    return rc;
}

uint8_t RetimerMonitor::readReg(unsigned reg)
{
    return state_->read(reg, board_->now());
}

void RetimerMonitor::writeReg(unsigned /*reg*/, uint8_t /*value*/) {}

UBBSIM_MODEL("retimer-monitor", RetimerMonitor);

} // namespace ubbsim
