#pragma once

// The board's GPIO lines, by name, as the GPIO stand-in sees them: a level,
// who holds a request, and the faults a test injected.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ubbsim
{

class Lines
{
  public:
    using Clock = std::chrono::steady_clock;
    using Listener = std::function<void(int level)>;

    enum class Request
    {
        ok,
        busy,
        failed,
        absent,
    };

    // offset -1: the next offset of the chip; a larger offset leaves
    // unnamed lines before it.
    void add(const std::string& chip, const std::string& label,
             const std::string& name, int level, int offset = -1);

    bool known(const std::string& name) const;
    std::optional<int> get(const std::string& name) const;
    // Sets the level; listeners and watchers hear of a change.
    bool set(const std::string& name, int level);

    Request request(const std::string& name, int owner,
                    const std::string& consumer, Clock::time_point now);
    void release(const std::string& name, int owner);
    void releaseAll(int owner);

    bool setAbsent(const std::string& name, bool absent);
    bool setRequestFail(const std::string& name, bool fail);
    bool clearFaults(const std::string& name);
    bool holdBusy(const std::string& name, Clock::time_point until);
    // The faults above that hold at now, as the requests that set them.
    void inEffect(Clock::time_point now, std::vector<std::string>& out) const;

    // Models listen to lines they depend on (a programming pulse).
    void listen(const std::string& name, Listener listener);
    // The control server hears of every change, for edge events.
    void onChange(std::function<void(const std::string&, int)> sink);

    // Chips and their lines for the GPIO stand-in:
    // "CHIP LABEL NAME0,NAME1,...;CHIP ..." (absent lines left empty).
    std::string layout() const;
    // Changes whenever layout() would read differently (a line goes absent
    // or comes back).
    unsigned layoutGeneration() const
    {
        return layoutGeneration_;
    }

  private:
    unsigned layoutGeneration_ = 0;
    struct Line
    {
        std::string chip;
        int level = 0;
        bool absent = false;
        bool requestFail = false;
        int owner = -1;
        std::string consumer;
        Clock::time_point busyUntil{};
        std::vector<Listener> listeners;
    };
    struct Chip
    {
        std::string name;
        std::string label;
        std::vector<std::string> lines;
    };

    std::map<std::string, Line> lines_;
    std::vector<Chip> chips_;
    std::function<void(const std::string&, int)> sink_;
};

} // namespace ubbsim
