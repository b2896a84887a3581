/*
 * Decides which simulated device answers a bus address and keeps the faults, traces and timers
 * around it. Devices sit in one vector, and a map from packed bus and address to positions in it
 * lets several share an address; each lookup filters them by OAM presence, enable register and mux
 * channel as they stand at that moment. Faults, traces and spans use the same packed key. Delayed
 * work runs only from tick(), against a clock that can be replaced. Add the devices first and then
 * call wire(), so that each can look up its peers.
 */
#include "board.hpp"

#include "models/mux.hpp"
#include "parse.hpp"

#include <time.hpp>

namespace ubbsim
{

namespace
{

// Limit for each ring: an address keeps up to 256 transactions in its full trace and, separately,
// up to 256 writes.
constexpr size_t traceDepth = 256;

} // namespace

Board::Board() : clock_([] { return common::time::steadyNow(); }) {}

Board::Clock::time_point Board::now() const
{
    return clock_();
}

void Board::setClock(std::function<Clock::time_point()> clock)
{
    // Timers already queued keep the due times worked out from the former clock.
    clock_ = std::move(clock);
}

void Board::after(std::chrono::nanoseconds delay, std::function<void()> fn)
{
    // The due time is fixed now, so fn waits for a tick() even when the delay is zero.
    timers_.push_back(Timer{now() + delay, std::move(fn)});
}

void Board::tick()
{
    const auto t = now();
    // A timer may add timers: take the due ones out first.
    std::vector<Timer> due;
    for (auto it = timers_.begin(); it != timers_.end();)
    {
        if (it->due <= t)
        {
            due.push_back(std::move(*it));
            // erase() returns the next element, so the iterator must not advance here as well. Due
            // timers therefore run in the order they were added, not by due time.
            it = timers_.erase(it);
        }
        else
        {
            ++it;
        }
    }
    for (auto& timer : due)
    {
        timer.fn();
    }
}

void Board::addBus(int bus)
{
    buses_.insert(bus);
}

bool Board::hasBus(int bus) const
{
    return buses_.contains(bus);
}

std::vector<int> Board::buses() const
{
    return {buses_.begin(), buses_.end()};
}

bool Board::busPresent(int bus) const
{
    // A bus marked missing stays in buses_, so hasBus() still accepts it and a later request can
    // bring it back.
    return hasBus(bus) && !missingBuses_.contains(bus);
}

void Board::setBusPresent(int bus, bool present)
{
    if (present)
    {
        missingBuses_.erase(bus);
    }
    else
    {
        missingBuses_.insert(bus);
    }
}

Device& Board::add(Placement placement, std::unique_ptr<Device> device)
{
    // A negative bus marks a device off the buses: it gets no address entry and is reached by id
    // or by type.
    if (placement.bus >= 0)
    {
        buses_.insert(placement.bus);
        // The size before the push is the index the new entry is about to get, so this has to come
        // before devices_ grows. Indexes are stored because growth moves the entries.
        byAddress_[key(placement.bus, placement.address)].push_back(
            devices_.size());
    }
    devices_.push_back(Entry{std::move(placement), std::move(device)});
    // The reference outlives later additions, since the vector moves the owning pointer and not
    // the device.
    return *devices_.back().device;
}

void Board::wire()
{
    for (auto& entry : devices_)
    {
        entry.device->wire(*this);
    }
}

Device* Board::find(const std::string& id) const
{
    for (const auto& entry : devices_)
    {
        // If an id occurs twice, the device added first is found.
        if (entry.where.id == id)
        {
            return entry.device.get();
        }
    }
    return nullptr;
}

// OAM, enable register and mux must all agree, and a condition left at its default is skipped.
// Nothing is cached, so a plug, register or mux change counts from the next lookup.
bool Board::answers(const Entry& entry) const
{
    const Placement& p = entry.where;
    if (p.oam >= 0 && !oamPresent(static_cast<unsigned>(p.oam)))
    {
        return false;
    }
    if (!p.enableDevice.empty())
    {
        Device* gate = find(p.enableDevice);
        auto value = gate ? gate->peek(p.enableReg) : std::nullopt;
        // A gate that is not found or has no such register counts as off. With mask 0x02, a value
        // of 0x05 keeps the device silent and 0x06 lets it answer.
        if (!value || (*value & p.enableMask) == 0)
        {
            return false;
        }
    }
    if (!p.mux.empty())
    {
        auto* mux = find<Mux>(p.mux);
        // selected() is a bit mask: channel 3 needs bit 0x08. Several channels can be on at once,
        // and then the device added first wins the address.
        if (mux == nullptr || p.channel < 0 ||
            !(mux->selected() & (1U << p.channel)))
        {
            return false;
        }
        // The mux itself must answer (out of reset).
        for (const auto& other : devices_)
        {
            // The search recovers the mux's own entry, because answers() needs its placement. The
            // recursion applies the mux's OAM, enable and parent mux conditions too.
            if (other.device.get() == mux)
            {
                return answers(other);
            }
        }
        return false;
    }
    return true;
}

const Placement* Board::resolvePlacement(int bus, unsigned address) const
{
    auto it = byAddress_.find(key(bus, address));
    if (it == byAddress_.end())
    {
        return nullptr;
    }
    for (size_t index : it->second)
    {
        if (answers(devices_[index]))
        {
            // Points into devices_, so a later add() can invalidate it.
            return &devices_[index].where;
        }
    }
    return nullptr;
}

Device* Board::resolve(int bus, unsigned address) const
{
    auto it = byAddress_.find(key(bus, address));
    if (it == byAddress_.end())
    {
        return nullptr;
    }
    for (size_t index : it->second)
    {
        if (answers(devices_[index]))
        {
            return devices_[index].device.get();
        }
    }
    return nullptr;
}

Device* Board::locate(int bus, unsigned address, int channel) const
{
    auto it = byAddress_.find(key(bus, address));
    if (it == byAddress_.end())
    {
        return nullptr;
    }
    if (channel >= 0)
    {
        for (size_t index : it->second)
        {
            // A named channel is matched against the placement alone, so a device can be reached
            // while its channel is off or its OAM is unplugged.
            if (devices_[index].where.channel == channel)
            {
                return devices_[index].device.get();
            }
        }
        return nullptr;
    }
    if (Device* live = resolve(bus, address))
    {
        return live;
    }
    // With nothing answering, a lone candidate is unambiguous; with two or more the caller has to
    // name a channel.
    return it->second.size() == 1 ? devices_[it->second[0]].device.get()
                                  : nullptr;
}

Faults& Board::faults(int bus, unsigned address)
{
    // Creates a blank record on first use, which faultsIfAny() reports as none.
    return faults_[key(bus, address)];
}

Faults* Board::faultsIfAny(int bus, unsigned address)
{
    auto it = faults_.find(key(bus, address));
    return it == faults_.end() || !it->second.any() ? nullptr : &it->second;
}

void Board::clearFaults(int bus, unsigned address)
{
    faults_.erase(key(bus, address));
    auto it = byAddress_.find(key(bus, address));
    if (it != byAddress_.end())
    {
        for (size_t index : it->second)
        {
            // Forces are dropped on each device placed at this address, whatever its mux channel
            // and whether or not it answers.
            devices_[index].device->clearForces();
        }
    }
}

void Board::record(int bus, unsigned address, std::string transaction)
{
    const auto now = std::chrono::steady_clock::now();
    auto& span = spans_[key(bus, address)];
    if (span.count++ == 0)
    {
        span.first = now;
    }
    span.last = now;
    const auto keep = [](std::deque<std::string>& ring, std::string t) {
        ring.push_back(std::move(t));
        if (ring.size() > traceDepth)
        {
            ring.pop_front();
        }
    };
    // Keeps "w 10 01" but not "w 10, r 02", which also reads.
    if (transaction.rfind("w ", 0) == 0 &&
        transaction.find(", r") == std::string::npos)
    {
        // Passes a copy, because the next call moves the string away.
        keep(writes_[key(bus, address)], transaction);
    }
    keep(traces_[key(bus, address)], std::move(transaction));
}

namespace
{

std::string joined(const std::map<unsigned, std::deque<std::string>>& rings,
                   unsigned at)
{
    auto it = rings.find(at);
    std::string out;
    if (it == rings.end())
    {
        return out;
    }
    for (const auto& t : it->second)
    {
        if (!out.empty())
        {
            out += "; ";
        }
        out += t;
    }
    return out;
}

} // namespace

std::string Board::trace(int bus, unsigned address) const
{
    return joined(traces_, key(bus, address));
}

std::string Board::writeTrace(int bus, unsigned address) const
{
    return joined(writes_, key(bus, address));
}

std::optional<Board::TraceSpan> Board::traceSpan(int bus,
                                                 unsigned address) const
{
    auto it = spans_.find(key(bus, address));
    if (it == spans_.end())
    {
        return std::nullopt;
    }
    return it->second;
}

void Board::clearTrace(int bus, unsigned address)
{
    traces_.erase(key(bus, address));
    writes_.erase(key(bus, address));
    spans_.erase(key(bus, address));
}

bool Board::oamPresent(unsigned oam) const
{
    // The range test comes first, so the shift stays below the width of the mask.
    return oam < oamCount() && (oamPresent_ & (1U << oam));
}

void Board::setOamPresent(unsigned oam, bool present)
{
    if (oam >= oamCount())
    {
        return;
    }
    if (present)
    {
        oamPresent_ |= 1U << oam;
    }
    else
    {
        oamPresent_ &= ~(1U << oam);
    }
}

std::vector<std::string> Board::inEffect() const
{
    std::vector<std::string> out;
    for (int bus : missingBuses_)
    {
        out.push_back("bus " + std::to_string(bus) + " missing");
    }
    for (unsigned oam = 0; oam < oamCount(); ++oam)
    {
        if (!oamPresent(oam))
        {
            out.push_back("oam unplug " + std::to_string(oam));
        }
    }
    for (const auto& [k, f] : faults_)
    {
        // Undoes key(): 0x425 gives bus 4 and address 0x25.
        const std::string at = "fault " + std::to_string(k >> 8) + " " +
                               controlHex(k & 0xFF) + " ";
        const std::pair<bool, const char*> kinds[] = {
            {f.nack, "nack"},
            {f.writeError, "write-error"},
            {f.readError, "read-error"},
            {f.shortRead, "short-read"},
            {f.pecError, "pec-error"},
        };
        for (const auto& [on, kind] : kinds)
        {
            if (on)
            {
                out.push_back(at + kind);
            }
        }
        // passFirst is printed only when set, matching the optional last number that fault()
        // reads.
        if (f.failNext != 0)
        {
            std::string text = at + "fail-next " + std::to_string(f.failNext);
            if (f.passFirst != 0)
            {
                text += ' ';
                text += std::to_string(f.passFirst);
            }
            out.push_back(std::move(text));
        }
    }
    for (const Entry& e : devices_)
    {
        std::string bus = std::to_string(e.where.bus);
        if (e.where.channel >= 0)
        {
            // Same "BUS:CHANNEL" form that busOf() parses, such as 4:3.
            bus += ':';
            bus += std::to_string(e.where.channel);
        }
        e.device->inEffect(bus + " " + controlHex(e.where.address), e.where.id,
                           out);
    }
    lines_.inEffect(now(), out);
    return out;
}

} // namespace ubbsim
