/*
 * Keeps the board's named signal lines: a level, an owner and scripted faults for each name, plus
 * a per-chip list of names that fixes their offsets. Lines have to be added first, because the
 * other calls look a name up and refuse or ignore an unknown one. A level change goes through set,
 * which tells the line's listeners and then the common sink; ownership moves through request and
 * release and leaves the level alone. No method takes a lock, so callers must serialise access
 * themselves.
 */
#include "lines.hpp"

namespace ubbsim
{

// A negative offset appends, while another one names a fixed slot. The label counts only when the
// chip is first seen. Adding a known name again overwrites its chip and level without telling
// listeners, and keeps its owner, faults and listeners.
void Lines::add(const std::string& chip, const std::string& label,
                const std::string& name, int level, int offset)
{
    Chip* c = nullptr;
    for (auto& existing : chips_)
    {
        if (existing.name == chip)
        {
            c = &existing;
        }
    }
    if (c == nullptr)
    {
        chips_.push_back(Chip{chip, label, {}});
        // Taken after the push, which may move the vector's elements; chips_ does not grow again
        // while c is in use.
        c = &chips_.back();
    }
    if (offset < 0)
    {
        c->lines.push_back(name);
    }
    else
    {
        const auto at = static_cast<size_t>(offset);
        if (at >= c->lines.size())
        {
            // Skipped slots get empty names: offset 5 on a chip with two lines leaves 2 to 4
            // unnamed.
            c->lines.resize(at + 1);
        }
        c->lines[at] = name;
    }
    Line& line = lines_[name];
    line.chip = chip;
    line.level = level ? 1 : 0;
}

bool Lines::known(const std::string& name) const
{
    return lines_.contains(name);
}

// An absent line still reports its level; absence affects request and layout.
std::optional<int> Lines::get(const std::string& name) const
{
    auto it = lines_.find(name);
    if (it == lines_.end())
    {
        return std::nullopt;
    }
    return it->second.level;
}

bool Lines::set(const std::string& name, int level)
{
    auto it = lines_.find(name);
    if (it == lines_.end())
    {
        return false;
    }
    level = level ? 1 : 0;
    if (it->second.level == level)
    {
        // A repeat of the current level counts as success but notifies nobody. As the new level is
        // stored before the calls below, a listener that sets the same level again stops here.
        return true;
    }
    it->second.level = level;
    // Copy: a listener may add listeners.
    auto listeners = it->second.listeners;
    for (auto& listener : listeners)
    {
        listener(level);
    }
    if (sink_)
    {
        sink_(name, level);
    }
    return true;
}

// Refusals are tested in a fixed order: absence, scripted failure, then busy. The present owner
// may ask again to change its consumer text, but a busy hold refuses it too. A hold ends exactly
// at busyUntil.
Lines::Request Lines::request(const std::string& name, int owner,
                              const std::string& consumer,
                              Clock::time_point now)
{
    auto it = lines_.find(name);
    if (it == lines_.end() || it->second.absent)
    {
        return Request::absent;
    }
    Line& line = it->second;
    if (line.requestFail)
    {
        return Request::failed;
    }
    if (now < line.busyUntil || (line.owner >= 0 && line.owner != owner))
    {
        return Request::busy;
    }
    line.owner = owner;
    line.consumer = consumer;
    return Request::ok;
}

// A call by anyone but the present owner changes nothing.
void Lines::release(const std::string& name, int owner)
{
    auto it = lines_.find(name);
    if (it != lines_.end() && it->second.owner == owner)
    {
        it->second.owner = -1;
        it->second.consumer.clear();
    }
}

void Lines::releaseAll(int owner)
{
    for (auto& [name, line] : lines_)
    {
        if (line.owner == owner)
        {
            line.owner = -1;
            line.consumer.clear();
        }
    }
}

bool Lines::setAbsent(const std::string& name, bool absent)
{
    auto it = lines_.find(name);
    if (it == lines_.end())
    {
        return false;
    }
    if (it->second.absent != absent)
    {
        // Counts real changes only, since absence alters what layout prints.
        ++layoutGeneration_;
    }
    it->second.absent = absent;
    return true;
}

bool Lines::setRequestFail(const std::string& name, bool fail)
{
    auto it = lines_.find(name);
    if (it == lines_.end())
    {
        return false;
    }
    it->second.requestFail = fail;
    return true;
}

bool Lines::clearFaults(const std::string& name)
{
    auto it = lines_.find(name);
    if (it == lines_.end())
    {
        return false;
    }
    if (it->second.absent)
    {
        ++layoutGeneration_;
    }
    it->second.absent = false;
    it->second.requestFail = false;
    // The clock's epoch lies in the past, so this also ends a hold set by holdBusy. Ownership is
    // kept.
    it->second.busyUntil = {};
    return true;
}

bool Lines::holdBusy(const std::string& name, Clock::time_point until)
{
    auto it = lines_.find(name);
    if (it == lines_.end())
    {
        return false;
    }
    // Replaces an earlier hold, so a nearer time shortens it.
    it->second.busyUntil = until;
    return true;
}

// The listener first runs at the next change, not with the current level; an unknown name is
// ignored.
void Lines::listen(const std::string& name, Listener listener)
{
    auto it = lines_.find(name);
    if (it != lines_.end())
    {
        it->second.listeners.push_back(std::move(listener));
    }
}

void Lines::onChange(std::function<void(const std::string&, int)> sink)
{
    // There is one sink; a new one replaces it, and an empty function turns it off.
    sink_ = std::move(sink);
}

std::string Lines::layout() const
{
    std::string out;
    for (const auto& chip : chips_)
    {
        if (!out.empty())
        {
            out += ';';
        }
        out += chip.name + ' ' + chip.label + ' ';
        for (size_t i = 0; i < chip.lines.size(); ++i)
        {
            if (i != 0)
            {
                out += ',';
            }
            // An unnamed or absent line leaves an empty field, so later names keep their offsets:
            // a, absent b and d print as "a,,d".
            if (!chip.lines[i].empty() && !lines_.at(chip.lines[i]).absent)
            {
                out += chip.lines[i];
            }
        }
    }
    return out;
}

void Lines::inEffect(Clock::time_point now, std::vector<std::string>& out) const
{
    for (const auto& [name, line] : lines_)
    {
        if (line.absent)
        {
            out.push_back("line fault " + name + " absent");
        }
        if (line.requestFail)
        {
            out.push_back("line fault " + name + " request-fail");
        }
        // The same comparison as in request, so a hold is listed exactly as long as it refuses
        // requests.
        if (now < line.busyUntil)
        {
            // Rounded up: a hold with time left never reads 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                line.busyUntil - now);
            out.push_back("line busy " + name + " " +
                          std::to_string(left.count()));
        }
    }
}

} // namespace ubbsim
