#pragma once

// The simulated board: buses, the devices placed on them, per-address
// faults and traces, OAM presence, GPIO lines and the board's clock.
// Everything here runs under one lock held by the caller (the FUSE thread
// or the control server).

#include "device.hpp"
#include "lines.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ubbsim
{

class Mux;

// Where a device sits and when it answers.
struct Placement
{
    std::string id;
    std::string model;
    int bus = 0;
    unsigned address = 0;
    int oam = -1;     // answers only while this OAM is plugged
    std::string mux;  // behind this mux ...
    int channel = -1; // ... on this channel
    // Answers only while register reg of device "device" has a bit of mask
    // set (a switch held in reset, ...).
    std::string enableDevice;
    unsigned enableReg = 0;
    unsigned enableMask = 0;
};

struct Faults
{
    bool nack = false;
    bool writeError = false;
    bool readError = false;
    bool shortRead = false;
    bool pecError = false;
    unsigned failNext = 0;
    unsigned passFirst = 0; // transfers that still work before failNext

    bool any() const
    {
        return nack || writeError || readError || shortRead || pecError ||
               failNext != 0;
    }
};

class Board
{
  public:
    using Clock = std::chrono::steady_clock;

    Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Scaled time (UBB_TIME_SCALE) unless a test sets its own clock.
    Clock::time_point now() const;
    void setClock(std::function<Clock::time_point()> clock);

    // Runs fn once now() reaches now() + delay (checked by tick()).
    void after(std::chrono::nanoseconds delay, std::function<void()> fn);
    void tick();

    void addBus(int bus);
    bool hasBus(int bus) const;
    std::vector<int> buses() const;
    bool busPresent(int bus) const;
    void setBusPresent(int bus, bool present);

    Device& add(Placement placement, std::unique_ptr<Device> device);
    // Wires every device to its peers; call once all are added.
    void wire();

    Device* find(const std::string& id) const;
    template <class T>
    T* find(const std::string& id) const
    {
        return dynamic_cast<T*>(find(id));
    }
    template <class T>
    T* findFirst() const
    {
        for (const auto& entry : devices_)
        {
            if (auto* d = dynamic_cast<T*>(entry.device.get()))
            {
                return d;
            }
        }
        return nullptr;
    }

    // Every device that is also a T (the MTD devices, ...).
    template <class T>
    std::vector<T*> findAll() const
    {
        std::vector<T*> out;
        for (const auto& entry : devices_)
        {
            if (auto* d = dynamic_cast<T*>(entry.device.get()))
            {
                out.push_back(d);
            }
        }
        return out;
    }

    // The device that answers at (bus, address) right now, or nullptr.
    Device* resolve(int bus, unsigned address) const;
    // Where the device that answers at bus/address sits; nullptr when none.
    const Placement* resolvePlacement(int bus, unsigned address) const;
    // Control side: the device at (bus, address), channel -1 meaning the
    // one answering now or, if none does, the only one placed there.
    Device* locate(int bus, unsigned address, int channel) const;

    Faults& faults(int bus, unsigned address);
    Faults* faultsIfAny(int bus, unsigned address);
    bool placed(int bus, unsigned address) const
    {
        return byAddress_.contains(key(bus, address));
    }
    void clearFaults(int bus, unsigned address);
    // Every fault and force in effect on the board, each as the control
    // request that would set it.
    std::vector<std::string> inEffect() const;

    void record(int bus, unsigned address, std::string transaction);
    std::string trace(int bus, unsigned address) const;
    // The write-only transactions, kept apart: a device that a daemon polls
    // fills the whole trace with reads within a second, and a test still
    // wants to see every command a tool wrote to it.
    std::string writeTrace(int bus, unsigned address) const;
    // Transactions since the last clear (all of them, not only the kept
    // ones) and the real times of the first and the last: how long a tool
    // kept the device's bus busy.
    struct TraceSpan
    {
        size_t count = 0;
        std::chrono::steady_clock::time_point first;
        std::chrono::steady_clock::time_point last;
    };
    std::optional<TraceSpan> traceSpan(int bus, unsigned address) const;
    void clearTrace(int bus, unsigned address);

    unsigned oamCount() const
    {
        return 8;
    }
    bool oamPresent(unsigned oam) const;
    void setOamPresent(unsigned oam, bool present);

    Lines& lines()
    {
        return lines_;
    }

  private:
    struct Entry
    {
        Placement where;
        std::unique_ptr<Device> device;
    };
    struct Timer
    {
        Clock::time_point due;
        std::function<void()> fn;
    };

    bool answers(const Entry& entry) const;
    static unsigned key(int bus, unsigned address)
    {
        return static_cast<unsigned>(bus) << 8 | (address & 0xFF);
    }

    std::function<Clock::time_point()> clock_;
    std::vector<Timer> timers_;
    std::set<int> buses_;
    std::set<int> missingBuses_;
    std::vector<Entry> devices_;
    std::map<unsigned, std::vector<size_t>> byAddress_;
    std::map<unsigned, Faults> faults_;
    std::map<unsigned, std::deque<std::string>> traces_;
    std::map<unsigned, std::deque<std::string>> writes_;
    std::map<unsigned, TraceSpan> spans_;
    unsigned oamPresent_ = 0xFF;
    Lines lines_;
};

} // namespace ubbsim
