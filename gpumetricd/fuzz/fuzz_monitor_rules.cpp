// The PCIe degradation rule and the throttle transition rule as state
// machines fed arbitrary sequences of readings (value, success, base power,
// gate) and Sets of the cell.  Checked after every step: no entry without
// a transition, at most one entry per transition, the state stays within
// what the readers can store, and (through the sanitizers) no undefined
// behaviour.

#include "../monitor_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

using namespace gpumetricd;

constexpr uint32_t notAvailable = 0xFFFFFFFEU;

void check(bool condition)
{
    if (!condition)
    {
        std::abort();
    }
}

struct Bytes
{
    const uint8_t* data;
    size_t size;

    bool empty() const
    {
        return size == 0;
    }
    uint8_t byte()
    {
        if (size == 0)
        {
            return 0;
        }
        --size;
        return *data++;
    }
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
        {
            w = (w << 8) | byte();
        }
        return w;
    }
};

// One link quantity with the reader's handling of gate and failure, and
// an independent count of abnormal readings taken with power on.
struct Link
{
    uint32_t rated;
    uint32_t mask;
    uint32_t cell = 0;
    uint8_t count = 0;
    unsigned run = 0; // abnormal readings with power on since the reset
    bool setSeen = false;

    void unavailable()
    {
        cell = notAvailable;
        count = 0;
        run = 0;
    }

    void read(uint32_t raw, bool powerOn)
    {
        const uint32_t value = raw & mask;
        const uint32_t before = cell;
        int powerQueries = 0;
        const LinkStep step = linkReading(
            value, rated, count,
            [&] {
                ++powerQueries;
                return powerOn;
            },
            [&] { return cell; });
        const bool abnormal = value != rated;
        check(powerQueries == (abnormal ? 1 : 0));
        if (!abnormal)
        {
            check(step.cell && *step.cell == value && step.count == 0 &&
                  !step.report);
            run = 0;
        }
        else if (!powerOn)
        {
            check(!step.cell && step.count == count && !step.report);
        }
        else
        {
            // Judged at the 5th, 261st, ... abnormal reading only.
            const bool judged = run % 256 == judgedCount;
            ++run;
            check(step.count == static_cast<uint8_t>(run));
            check(step.report == (judged && value != before));
            check(step.report == step.cell.has_value());
        }
        if (step.report)
        {
            // An entry only for a change, and the change is then stored.
            check(value != before && abnormal);
        }
        count = step.count;
        if (step.cell)
        {
            cell = *step.cell;
        }
        check(setSeen || cell == notAvailable || cell <= mask);
    }
};

struct Throttle
{
    uint32_t cell = 0;
    bool setSeen = false;
    bool readOnce = false;

    void read(uint32_t raw)
    {
        const bool first = !readOnce;
        readOnce = true;
        if (first && cell == notAvailable)
        {
            cell = 0; // the start value, whatever the gate wrote
        }
        const ThrottleStep step = throttleReading(raw, cell, first);
        check((step.started & step.ended) == 0);
        check(((step.started | step.ended) & ~throttleCauseMask) == 0);
        check(step.cell == (raw & throttleCauseMask));
        if (throttleStateAbsent(cell))
        {
            check(step.started == 0 && step.ended == 0);
        }
        else
        {
            // Every changed cause bit has exactly one entry.
            const uint32_t changed = (cell ^ step.cell) & throttleCauseMask;
            check((step.started | step.ended) == changed);
            check((step.started & cell) == 0 && (step.ended & ~cell) == 0);
        }
        cell = step.cell;
        check(setSeen || cell == notAvailable || cell <= throttleCauseMask);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes in{data, size};
    Link speed{ratedSpeedCode, speedCodeMask};
    Link width{ratedWidth, widthMask};
    Throttle throttle;
    while (!in.empty())
    {
        const uint8_t op = in.byte();
        const int which = op % 3;
        Link* link = which == 0 ? &speed : which == 1 ? &width : nullptr;
        switch ((op / 3) % 4)
        {
            case 0: // a successful reading
            {
                const uint32_t value = in.word();
                const bool powerOn = (op & 0x80) != 0;
                if (link != nullptr)
                {
                    link->read(value, powerOn);
                }
                else
                {
                    throttle.read(value);
                }
                break;
            }
            case 1: // a closed gate or a failed read
                if (link != nullptr)
                {
                    link->unavailable();
                }
                else
                {
                    throttle.cell = notAvailable;
                }
                break;
            case 2: // a root Set of the cell
            {
                const uint32_t value = in.word();
                if (link != nullptr)
                {
                    link->cell = value;
                    link->setSeen = true;
                }
                else
                {
                    throttle.cell = value;
                    throttle.setSeen = true;
                }
                break;
            }
            default: // a run of the same reading
            {
                const uint32_t value = in.word();
                const unsigned times = in.byte();
                const bool powerOn = (op & 0x80) != 0;
                for (unsigned i = 0; i < times; ++i)
                {
                    if (link != nullptr)
                    {
                        link->read(value, powerOn);
                    }
                    else
                    {
                        throttle.read(value);
                    }
                }
                break;
            }
        }
        // The names of the changes stay printable for any value.
        check(!pcieSpeedText(speed.cell).empty());
    }
    return 0;
}
