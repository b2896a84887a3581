/*
 * Turns one line of text into an action on the simulated board and a one-line reply.
 * handleRequest() splits the line into words, has findForm() match them to a request form and
 * switches to that form's handler. The handlers here read their arguments through shared helpers
 * that throw on bad input, and the catch at the end turns an exception into an "error" reply.
 * Handlers whose answer may depend on elapsed time call Board::tick() before they act, so that due
 * timers have run. The raw line goes along where blanks in the text matter.
 */
#include "control.hpp"

#include "control_table.hpp"
#include "debug_access.hpp"
#include "jtag_model.hpp"
#include "models/erot.hpp"
#include "models/fru_eeprom.hpp"
#include "models/gpu.hpp"
#include "models/power_manager.hpp"
#include "models/retimer.hpp"
#include "models/smc_flash.hpp"
#include "models/smc_fpga.hpp"
#include "models/ubb_fpga.hpp"
#include "parse.hpp"
#include "platform.hpp"
#include "slave_hub.hpp"
#include "spi_control.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ubbsim
{

namespace
{

using Args = std::vector<std::string>;

// The message is sent to the client after "error ", so it should read well on its own.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Index 0 is the request word itself, so arguments start at 1. max is inclusive, and without it
// the full unsigned range is accepted.
unsigned number(const Args& a, size_t i, unsigned max = ~0U)
{
    if (i >= a.size())
    {
        throw Failure("missing argument");
    }
    auto n = parseNumber(a[i]);
    if (!n || *n > max)
    {
        throw Failure("bad number " + a[i]);
    }
    return *n;
}

// The reference points into a and lives only as long as a does.
const std::string& word(const Args& a, size_t i)
{
    if (i >= a.size())
    {
        throw Failure("missing argument");
    }
    return a[i];
}

// "B" or "B:CHANNEL" (a device behind a mux channel).
std::pair<int, int> busOf(Board& board, const Args& a, size_t i)
{
    const std::string& text = word(a, i);
    const auto colon = text.find(':');
    // Without a colon find() gives npos, and substr() then takes the whole text. "4:3" becomes {4,
    // 3} and "4" becomes {4, -1}, where -1 leaves the choice of device to Board::locate().
    auto bus = parseNumber(text.substr(0, colon));
    std::optional<unsigned> channel;
    if (colon != std::string::npos)
    {
        channel = parseNumber(text.substr(colon + 1));
        // Board::answers() tests the channel as a bit of an unsigned mask, so 31 is the highest
        // that fits.
        if (!channel || *channel > 31)
        {
            throw Failure("bad channel " + text);
        }
    }
    // Asks hasBus() and not busPresent(), so a bus set missing can still be named, not least to
    // make it present again.
    if (!bus || !board.hasBus(static_cast<int>(*bus)))
    {
        throw Failure("no bus " + text);
    }
    return {static_cast<int>(*bus), channel ? static_cast<int>(*channel) : -1};
}

// Uses two words, the bus at i and the address at i + 1. The device need not be answering:
// locate() can return one behind a channel that is off.
Device& deviceAt(Board& board, const Args& a, size_t i)
{
    auto [bus, channel] = busOf(board, a, i);
    const unsigned address = number(a, i + 1, 0x7F);
    Device* d = board.locate(bus, address, channel);
    if (d == nullptr)
    {
        // Both words exist here, because busOf() and number() would have thrown otherwise.
        throw Failure("no device at " + a[i] + " " + a[i + 1]);
    }
    return *d;
}

std::string reg(Board& board, const Args& a)
{
    const std::string& op = word(a, 1);
    Device& d = deviceAt(board, a, 2);
    const unsigned r = number(a, 4, 0xFFFF);
    // Runs due timers first, so the register is read or changed in its current state and not as
    // the last tick left it.
    board.tick();
    // Stays false when the device turns the request down, and the three changing operations share
    // one error for that below.
    bool done = false;
    if (op == "get")
    {
        auto v = d.peek(r);
        if (!v)
        {
            throw Failure("no register " + a[4]);
        }
        return "ok " + controlHex(*v);
    }
    if (op == "set")
    {
        // The value is not limited here, unlike the two bytes of "force"; the device decides
        // whether it takes it.
        done = d.poke(r, number(a, 5));
    }
    else if (op == "force")
    {
        done = d.force(r, static_cast<uint8_t>(number(a, 5, 0xFF)),
                       static_cast<uint8_t>(number(a, 6, 0xFF)));
    }
    else if (op == "release")
    {
        done = d.release(r);
    }
    else
    {
        throw Failure("unknown reg request " + op);
    }
    if (!done)
    {
        throw Failure("register " + a[4] + " refused");
    }
    return "ok";
}

std::string fault(Board& board, const Args& a)
{
    // Only the bus number is used. Faults are stored by bus and address, so "4:3" and "4" name the
    // same record, shared by the devices on all mux channels at that address.
    const int bus = busOf(board, a, 1).first;
    const unsigned address = number(a, 2, 0x7F);
    const std::string& kind = word(a, 3);
    if (kind == "clear")
    {
        board.clearFaults(bus, address);
        return "ok";
    }
    Faults& f = board.faults(bus, address);
    // The one flag that can be switched off alone: "nack" or "nack 1" sets it and "nack 0" clears
    // it. The other flags go away only with "clear", which also drops the forces on the devices
    // there.
    if (kind == "nack")
        f.nack = a.size() < 5 || a[4] != "0";
    else if (kind == "write-error")
        f.writeError = true;
    else if (kind == "read-error")
        f.readError = true;
    else if (kind == "short-read")
        f.shortRead = true;
    else if (kind == "pec-error")
        f.pecError = true;
    else if (kind == "fail-next")
    {
        // "fail-next 2 3" stores failNext 2 and passFirst 3, so three transfers still work before
        // the failures begin. A count of 0 ends this fault, since Faults::any() looks at failNext
        // and not at passFirst.
        f.failNext = number(a, 4);
        f.passFirst = a.size() > 5 ? number(a, 5) : 0;
    }
    else
        throw Failure("unknown fault " + kind);
    return "ok";
}

std::string busRequest(Board& board, const Args& a)
{
    const int bus = busOf(board, a, 1).first;
    const std::string& state = word(a, 2);
    if (state == "resets")
    {
        // Writes of "reset" to the bus controller's i2cctrl.
        return "ok " + std::to_string(SlaveHub::instance().resets(bus));
    }
    if (state != "missing" && state != "present")
    {
        throw Failure("bus BUS missing|present|resets");
    }
    // Only presence changes; the devices, faults and traces of the bus stay as they are.
    board.setBusPresent(bus, state == "present");
    return "ok";
}

std::string lineRequest(Board& board, Session& session, const Args& a)
{
    const std::string& op = word(a, 1);
    Lines& lines = board.lines();
    // Timers may drive lines, so the due ones run before a level is read or set.
    board.tick();
    if (op == "list")
    {
        return "ok " + lines.layout();
    }
    if (op == "watch-layout")
    {
        // Only marks the session. This and "list" concern the whole layout, so they come before
        // the line name is required.
        session.watchLayout = true;
        return "ok";
    }
    const std::string& name = word(a, 2);
    // Every operation below works on a known line, and the dereferences of lines.get(name) rely on
    // this check.
    if (!lines.known(name))
    {
        throw Failure("no line " + name);
    }
    if (op == "get")
    {
        return "ok " + std::to_string(*lines.get(name));
    }
    if (op == "set")
    {
        lines.set(name, static_cast<int>(number(a, 3, 1)));
        return "ok";
    }
    if (op == "fault")
    {
        const std::string& kind = word(a, 3);
        if (kind == "absent")
            lines.setAbsent(name, true);
        else if (kind == "request-fail")
            lines.setRequestFail(name, true);
        else if (kind == "clear")
            lines.clearFaults(name);
        else
            throw Failure("unknown line fault " + kind);
        return "ok";
    }
    if (op == "busy")
    {
        // The deadline is on the board's clock, so a scaled or test clock stretches or shortens
        // the hold with it.
        lines.holdBusy(name,
                       board.now() + std::chrono::milliseconds(number(a, 3)));
        return "ok";
    }
    // The GPIO stand-in's own requests.
    if (op == "request")
    {
        const std::string consumer = a.size() > 3 ? a[3] : "";
        // Refusals are normal outcomes here, answered with one fixed word each. The session id
        // goes in as the holder, and "release" passes the same id back.
        switch (lines.request(name, session.id, consumer, board.now()))
        {
            case Lines::Request::ok:
                return "ok";
            case Lines::Request::busy:
                return "error busy";
            case Lines::Request::absent:
                return "error absent";
            case Lines::Request::failed:
                return "error failed";
        }
    }
    if (op == "release")
    {
        lines.release(name, session.id);
        return "ok";
    }
    if (op == "watch")
    {
        const std::string edges = a.size() > 3 ? a[3] : "both";
        if (edges != "both" && edges != "rising" && edges != "falling")
        {
            throw Failure("line watch NAME [both|rising|falling]");
        }
        // A session has one watched line, so a second watch replaces the first. "rising" sets only
        // watchRising, "falling" only watchFalling, and "both" sets the two.
        session.watchLine = name;
        session.watchRising = edges != "falling";
        session.watchFalling = edges != "rising";
        // Replies with the present level, so the client has a starting point for the edges that
        // follow.
        return "ok " + std::to_string(*lines.get(name));
    }
    throw Failure("unknown line request " + op);
}

std::string oamRequest(Board& board, const Args& a)
{
    const std::string& op = word(a, 1);
    // The highest index is oamCount() - 1, which is 7. The check matters because
    // Board::setOamPresent() ignores a larger number without a word, and the client would get
    // "ok".
    const unsigned oam = number(a, 2, board.oamCount() - 1);
    if (op != "plug" && op != "unplug")
    {
        throw Failure("oam plug|unplug N");
    }
    board.setOamPresent(oam, op == "plug");
    return "ok";
}

std::string railRequest(Board& board, const Args& a)
{
    auto* smc = board.findFirst<SmcFpga>();
    if (smc == nullptr)
    {
        throw Failure("no SMC FPGA on this board");
    }
    // A first limit only: the SmcFpga setters have the last say, and a false from them ends as "no
    // rail".
    const unsigned rail = number(a, 1, SmcFpga::railCount);
    const std::string& op = word(a, 2);
    bool done = false;
    if (op == "stuck")
        done = smc->setRailMode(rail, SmcFpga::RailMode::stuck);
    else if (op == "drop")
        done = smc->setRailMode(rail, SmcFpga::RailMode::drop);
    else if (op == "normal")
        done = smc->setRailMode(rail, SmcFpga::RailMode::normal);
    else if (op == "delay")
        done = smc->setRailDelay(rail, std::chrono::milliseconds(number(a, 3)));
    else
        throw Failure("rail N stuck|drop|normal|delay MS");
    if (!done)
    {
        throw Failure("no rail " + a[1]);
    }
    return "ok";
}

std::string traceRequest(Board& board, const Args& a)
{
    // As with faults, traces are kept by bus and address, so a channel given here makes no
    // difference.
    const int bus = busOf(board, a, 1).first;
    const unsigned address = number(a, 2, 0x7F);
    if (a.size() > 3 && a[3] == "clear")
    {
        board.clearTrace(bus, address);
        return "ok";
    }
    if (a.size() > 3 && a[3] == "span")
    {
        const auto span = board.traceSpan(bus, address);
        if (!span)
        {
            // Nothing recorded since the last clear: the reply keeps its three numbers, so the
            // client can parse it the same way.
            return "ok 0 0 0";
        }
        // Microseconds on the steady clock, whose epoch is arbitrary, so only the difference means
        // anything: 1500000 and 1750000 are a quarter of a second apart.
        const auto us = [](std::chrono::steady_clock::time_point t) {
            return std::to_string(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    t.time_since_epoch())
                    .count());
        };
        return "ok " + std::to_string(span->count) + " " + us(span->first) +
               " " + us(span->last);
    }
    const bool writes = a.size() > 3 && a[3] == "writes";
    const std::string t =
        writes ? board.writeTrace(bus, address) : board.trace(bus, address);
    // An empty trace gives a bare "ok" with no trailing blank.
    return t.empty() ? "ok" : "ok " + t;
}

std::string ubbFpgaRequest(Board& board, const Args& a)
{
    auto* fpga = board.findFirst<UbbFpga>();
    if (fpga == nullptr)
    {
        throw Failure("no UBB FPGA on this board");
    }
    const std::string& op = word(a, 1);
    if (op == "bad-side")
    {
        const std::string& side = word(a, 2);
        // "none" is stored as -1, which lies outside the two sides 0 and 1.
        fpga->setBadSide(side == "none" ? -1
                                        : static_cast<int>(number(a, 2, 1)));
        return "ok";
    }
    if (op == "fail-configs")
    {
        fpga->failConfigurations(number(a, 2));
        return "ok";
    }
    if (op == "retimer-delay")
    {
        fpga->setRetimerEnableDelay(std::chrono::milliseconds(number(a, 2)));
        return "ok";
    }
    throw Failure(
        "ubbfpga bad-side 0|1|none | fail-configs N | retimer-delay MS");
}

// "rm load BUS ADDR FILE": a power-manager device holds FILE as if it had
// been programmed with it.
std::string rmRequest(Board& board, const Args& a)
{
    if (word(a, 1) != "load")
    {
        throw Failure("rm load BUS ADDR FILE");
    }
    // The cast picks devices by what they can do and not by model name: whatever implements
    // ProgrammableImage can be loaded. An address with no device has already thrown in deviceAt().
    auto* device = dynamic_cast<ProgrammableImage*>(&deviceAt(board, a, 2));
    if (device == nullptr)
    {
        throw Failure("no power-manager device at " + a[2] + " " + a[3]);
    }
    std::ifstream in(word(a, 4), std::ios::binary);
    if (!in)
    {
        throw Failure("cannot read " + a[4]);
    }
    // Due timers act on the old image before the new one replaces it.
    board.tick();
    // Takes the whole file byte for byte; the stream was opened as binary so that no byte is
    // translated.
    device->loadImage(Bytes(std::istreambuf_iterator<char>(in), {}));
    return "ok";
}

// "resetword [VALUE]": the SoC's reset event word (bit 12 or 13: warm).
std::string resetWordRequest(const Args& a)
{
    // Without a value the request only reads. With one, the write comes first, so the reply below
    // shows the word as it reads afterwards.
    if (a.size() > 1 && !setResetWord(number(a, 1)))
    {
        throw Failure("no SoC memory file");
    }
    char buf[16];
    // "0x", eight digits and the terminator take 11 of the 16 bytes.
    std::snprintf(buf, sizeof buf, "0x%08x", resetWord());
    return std::string("ok ") + buf;
}

// "rmrecovery set STATUS RECOVERED UNRECOVERED | get | ran": the plan of
// the recovery script stand-in, which reports each run with "ran".
std::string recoveryRequest(const Args& a)
{
    // A reference to the shared plan, so what "set" stores is still there when a later request
    // reports a run. "set" leaves the run count alone.
    RecoveryPlan& plan = recoveryPlan();
    const std::string& op = word(a, 1);
    if (op == "set")
    {
        plan.exitStatus = static_cast<int>(number(a, 2, 255));
        plan.recovered = static_cast<uint8_t>(number(a, 3, 0xFF));
        plan.unrecovered = static_cast<uint8_t>(number(a, 4, 0xFF));
    }
    else if (op == "ran")
    {
        // The run is counted before the reply is built, so the script gets the plan and a count
        // that includes this run.
        ++plan.runs;
    }
    else if (op != "get")
    {
        throw Failure("unknown rmrecovery request " + op);
    }
    return "ok " + std::to_string(plan.exitStatus) + " " +
           std::to_string(plan.recovered) + " " +
           std::to_string(plan.unrecovered) + " " + std::to_string(plan.runs);
}

std::string restAfterWords(const std::string& line, size_t n);

// "tool NAME set STATUS | ran [ARG...] | get": the plan of a platform
// tool's stand-in, which reports each run with its arguments.
std::string toolRequest(const Args& a, const std::string& line)
{
    // Each tool name has its own plan, and the reference makes the changes below last beyond this
    // request.
    ToolPlan& plan = toolPlan(word(a, 1));
    const std::string& op = word(a, 2);
    if (op == "set")
    {
        plan.exitStatus = static_cast<int>(number(a, 3, 255));
    }
    else if (op == "ran")
    {
        ++plan.runs;
        // Skips "tool NAME ran" and keeps the rest of the raw line, so the arguments retain their
        // spacing. The reply is the exit status alone, while the other operations also return the
        // run count and these arguments.
        plan.lastArgs = restAfterWords(line, 3);
        return "ok " + std::to_string(plan.exitStatus);
    }
    else if (op == "clear")
    {
        // Resets exit status, run count and last arguments together.
        plan = ToolPlan{};
    }
    else if (op != "get")
    {
        throw Failure("tool NAME set STATUS | ran [ARG...] | get | clear");
    }
    return "ok " + std::to_string(plan.exitStatus) + " " +
           std::to_string(plan.runs) + " " + plan.lastArgs;
}

// The raw text after the first n words and one blank: FRU fields keep
// their leading and trailing blanks.
std::string restAfterWords(const std::string& line, size_t n)
{
    // at moves to the blank that ends each word in turn. For "a b  c" and n = 2 it stops at 1 and
    // then at 3, and the text from 4 on is " c": one blank is the separator, the second belongs to
    // the text.
    size_t at = 0;
    for (size_t i = 0; i < n; ++i)
    {
        at = line.find_first_not_of(' ', at);
        // If no word is left, at goes to the end of the line and the result is empty. If the last
        // word runs to the end, find() gives npos and the loop returns early.
        at = at == std::string::npos ? line.size() : line.find(' ', at);
        if (at == std::string::npos)
        {
            return "";
        }
    }
    return at < line.size() ? line.substr(at + 1) : "";
}

// fru BUS ADDR set FIELD TEXT | get FIELD | erase
std::string fruRequest(Board& board, const Args& a, const std::string& line)
{
    auto* fru = dynamic_cast<FruEeprom*>(&deviceAt(board, a, 1));
    if (fru == nullptr)
    {
        throw Failure("no FRU EEPROM at " + a[1] + " " + a[2]);
    }
    const std::string& op = word(a, 3);
    if (op == "erase")
    {
        fru->erase();
        return "ok";
    }
    const std::string& field = word(a, 4);
    if (op == "get")
    {
        auto text = fru->field(field);
        if (!text)
        {
            throw Failure("no FRU field " + field);
        }
        return "ok " + *text;
    }
    if (op == "set")
    {
        // Five words come before the text: fru, BUS, ADDR, set and FIELD. With nothing after them
        // the field is set to an empty string.
        if (!fru->setField(field, restAfterWords(line, 5)))
        {
            throw Failure("no FRU field " + field);
        }
        return "ok";
    }
    throw Failure("fru BUS ADDR set FIELD TEXT | get FIELD | erase");
}

// gpu N state|set KEY V|fault ...|pushes|calls|vrbus (models/gpu.hpp).
std::string gpuRequest(Board& board, const Args& a)
{
    const unsigned oam = number(a, 1, 7);
    // The device is found by its id, so the board description has to name the GPUs gpu0 to gpu7.
    auto* gpu = board.find<Gpu>("gpu" + std::to_string(oam));
    if (gpu == nullptr)
    {
        throw Failure("no gpu " + a[1]);
    }
    board.tick();
    // begin() + 2 is in range, because number(a, 1) has thrown if there were fewer than two words.
    const std::string value = gpu->control(Args(a.begin() + 2, a.end()));
    return value.empty() ? "ok" : "ok " + value;
}

// retimer N load FILE|erase|save FILE|state|fault ...|clear
// (models/retimer.hpp).
std::string retimerRequest(Board& board, const Args& a)
{
    const unsigned n = number(a, 1, 7);
    auto* retimer = board.find<Retimer>("retimer" + std::to_string(n));
    if (retimer == nullptr)
    {
        throw Failure("no retimer " + a[1]);
    }
    board.tick();
    const Args rest(a.begin() + 2, a.end());
    // The monitor is asked first. An empty optional means the request is not one of its own, and
    // it then goes to the retimer itself; an empty string is a real answer and becomes "ok".
    auto value = retimer->monitor().control(rest, board.now());
    if (!value)
    {
        value = retimer->control(rest);
    }
    return value->empty() ? "ok" : "ok " + *value;
}

// Each fault and force in effect as the request that set it, "; "-separated.
std::string faultsRequest(Board& board)
{
    board.tick();
    std::vector<std::string> all = board.inEffect();
    // JTAG presence and the debug faults are not part of Board, so they are added after its own
    // list.
    if (!jtagPresent())
    {
        all.emplace_back("jtag missing");
    }
    debugFaultsInEffect(all);
    std::string text;
    for (const std::string& item : all)
    {
        text += (text.empty() ? "" : "; ") + item;
    }
    return text.empty() ? "ok" : "ok " + text;
}

} // namespace

std::string handleRequest(Board& board, Session& session,
                          const std::string& line)
{
    const Args a = words(line);
    if (a.empty())
    {
        return "error empty request";
    }
    const RequestForm* form = findForm(a);
    if (form == nullptr)
    {
        return "error unknown request " +
               line.substr(line.find_first_not_of(' '));
    }
    // Whatever a handler throws, library exceptions included, ends as a reply, so one bad request
    // does not unwind into the caller.
    try
    {
        switch (form->handler)
        {
            case Handler::reg:
                return reg(board, a);
            case Handler::fault:
                return fault(board, a);
            case Handler::bus:
                return busRequest(board, a);
            case Handler::line:
                return lineRequest(board, session, a);
            case Handler::oam:
                return oamRequest(board, a);
            case Handler::rail:
                return railRequest(board, a);
            case Handler::trace:
                return traceRequest(board, a);
            case Handler::ubbfpga:
                return ubbFpgaRequest(board, a);
            case Handler::resetword:
                return resetWordRequest(a);
            case Handler::rmrecovery:
                return recoveryRequest(a);
            case Handler::rm:
                return rmRequest(board, a);
            case Handler::fru:
                return fruRequest(board, a, line);
            case Handler::tool:
                return toolRequest(a, line);
            case Handler::erot:
                return erotRequest(board, a);
            case Handler::gpu:
                return gpuRequest(board, a);
            case Handler::jtag:
                return jtagRequest(a);
            case Handler::mem:
                return memRequest(a);
            case Handler::kcs:
                return kcsRequest(a);
            case Handler::spi:
                return spiRequest(board, a);
            case Handler::script:
                return scriptRequest(a);
            case Handler::smcflash:
                return smcFlashRequest(board, a);
            case Handler::retimer:
                return retimerRequest(board, a);
            case Handler::faults:
                return faultsRequest(board);
            case Handler::ping:
                return "ok";
        }
        // Reached only by a handler value without a case. As the switch has no default label,
        // compilers can warn when a new enumerator is left out.
        return "error unhandled request " + a[0];
    }
    catch (const std::exception& e)
    {
        return std::string("error ") + e.what();
    }
}

} // namespace ubbsim
