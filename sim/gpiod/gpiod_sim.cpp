// libgpiod 1.6's C API over the simulated board's named lines, preloaded
// (LD_PRELOAD) under the real libgpiodcxx, so gpiod::chip, find_line,
// request, get_value, set_value and the event calls work unchanged.
// Chips and lines are what ubbsim's board description lists; levels,
// requests and edges live in ubbsim, so every process sees the same board.

#include "link.hpp"

#include <gpiod.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Serves the libgpiod calls by turning them into short text commands to the simulated board. A
// chip handle is built from a cached parse of the board's line list and owns its line handles,
// which carry the polarity, direction and event descriptor of a request made through them.
// Single-line calls wrap their line in a bulk, so requests end in requestOne and levels pass
// through setRaw or the bulk read, where active-low is applied. A line must be requested before
// its value is read or set, and closing its chip releases it and frees it.
struct gpiod_line
{
    gpiod_chip* chip = nullptr;
    unsigned offset = 0;
    std::string name;
    std::string consumer;
    int direction = GPIOD_LINE_DIRECTION_INPUT;
    bool activeLow = false;
    int flags = 0;
    bool requested = false;
    int requestType = 0;
    int eventFd = -1;
};

// The chip handle owns its line handles through unique_ptr, so a gpiod_line pointer given to a
// caller is valid until gpiod_chip_close deletes the chip.
struct gpiod_chip
{
    std::string name;
    std::string label;
    // The lines' names by offset, held in the board's parsed list.
    std::shared_ptr<const std::vector<std::string>> names;
    // Made when first asked for, as libgpiod does: a lookup by name opens
    // every chip on its way.
    std::vector<std::unique_ptr<gpiod_line>> lines;
};

// Walks a snapshot of the chip names taken when the iterator was made. The chips themselves are
// opened one at a time, as the caller advances.
struct gpiod_chip_iter
{
    std::vector<std::string> names;
    size_t next = 0;
    // The chip handed out last, or null before the first step and after the end.
    // gpiod_chip_iter_next and gpiod_chip_iter_free close it; the noclose variants leave it to the
    // caller.
    gpiod_chip* current = nullptr;
};

// Borrows the chip without owning it, so the chip must stay open for as long as the iterator is
// used.
struct gpiod_line_iter
{
    gpiod_chip* chip;
    unsigned next = 0;
};

namespace
{

// One chip of the parsed list. A line's position in lines is its offset on the chip.
struct ChipInfo
{
    std::string name;
    std::string label;
    std::vector<std::string> lines;
};

// Keeps empty fields, which matters for line names: "A,,B" gives "A", "" and "B", so B stays at
// offset 2 and offset 1 is an unnamed line. Empty text gives one empty string, not an empty
// vector.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true)
    {
        const size_t at = text.find(sep, start);
        // When no separator is left, at is npos and the count is far larger than the text; substr
        // cuts it at the end, so the last field is the whole rest.
        out.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
        {
            return out;
        }
        start = at + 1;
    }
}

using Layout = std::vector<ChipInfo>;

// "CHIP LABEL NAME,NAME;CHIP ..." from "line list".
Layout parse(const std::string& text)
{
    Layout chips;
    for (const auto& entry : split(text, ';'))
    {
        auto fields = split(entry, ' ');
        // An entry needs at least a name and a label. This also drops the empty entry that split
        // returns after a trailing ';'.
        if (fields.size() < 2)
        {
            continue;
        }
        ChipInfo info{fields[0], fields[1], {}};
        // A chip without a third field is kept, with no lines.
        if (fields.size() > 2)
        {
            info.lines = split(fields[2], ',');
        }
        chips.push_back(std::move(info));
    }
    return chips;
}

// The board's chips, parsed again only when its list changes: a daemon that
// looks a line up by name on every read would otherwise parse it for each
// chip it opens on the way.
std::shared_ptr<const Layout> layout()
{
    // Never destroyed: a thread may still look a line up while the process
    // exits.
    struct Cache
    {
        std::mutex lock;
        std::string text;
        std::shared_ptr<const Layout> chips = std::make_shared<Layout>();
    };
    // The initialisation of a function-local static is thread-safe, so concurrent first calls
    // still share one cache and one mutex.
    static auto* cache = new Cache;
    // The text is asked for on every call, and only the parsing is saved. That is how a changed
    // board list is noticed.
    const auto text = gpiosim::layout();
    // Without a list the caller gets an empty layout, so lookups end in ENOENT. The cache is left
    // as it was and serves again if the same text comes back.
    if (!text || text->empty())
    {
        return std::make_shared<const Layout>();
    }
    std::lock_guard guard(cache->lock);
    if (*text != cache->text)
    {
        // The chips are replaced before the text is recorded. If parsing throws, the old text
        // stays and the next call parses again instead of pairing the new text with old chips.
        cache->chips = std::make_shared<const Layout>(parse(*text));
        cache->text = *text;
    }
    // The caller gets its own reference, so a later reparse by another thread swaps the cached
    // pointer without freeing the layout still being walked.
    return cache->chips;
}

// Returns the handle of an offset, making it on first use. Repeated calls give the same pointer,
// so request state is shared by everyone who looks the line up through this chip handle. The
// offset must be below lines.size(); callers check it.
gpiod_line* lineAt(gpiod_chip* chip, unsigned offset)
{
    auto& line = chip->lines[offset];
    if (!line)
    {
        line = std::make_unique<gpiod_line>();
        line->chip = chip;
        line->offset = offset;
        line->name = (*chip->names)[offset];
    }
    return line.get();
}

// Opens a chip by its exact name. Each successful call makes a new, independent handle that the
// caller must close; an unknown name gives null with ENOENT.
gpiod_chip* openNamed(const std::string& name)
{
    const auto chips = layout();
    for (const auto& info : *chips)
    {
        if (info.name != name)
        {
            continue;
        }
        // The names pointer is an aliasing shared_ptr: it points at this chip's list but shares
        // ownership of the whole layout. The list therefore stays alive and unchanged for this
        // handle even after the cache moves on to a new one.
        auto* chip = new gpiod_chip{
            info.name, info.label,
            std::shared_ptr<const std::vector<std::string>>(chips, &info.lines),
            {}};
        // Makes one empty slot per line. The vector is not resized afterwards, and its size serves
        // as the chip's line count and as the bound for offsets.
        chip->lines.resize(info.lines.size());
        return chip;
    }
    errno = ENOENT;
    return nullptr;
}

// Tells the request types that need an event descriptor from the plain input, output and as-is
// ones.
bool isEvent(int type)
{
    return type == GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE ||
           type == GPIOD_LINE_REQUEST_EVENT_RISING_EDGE ||
           type == GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES;
}

// Raw edges to watch for a request type, given active-low.
const char* rawEdges(const gpiod_line* line)
{
    if (line->requestType == GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES)
    {
        return "both";
    }
    // Anything but a rising request counts as falling here, so this is meant for event requests,
    // as requestOne calls it. Active-low swaps the edge: a rising request on an active-low line
    // watches "falling", because the logical value rises when the raw level drops.
    const bool rising =
        line->requestType == GPIOD_LINE_REQUEST_EVENT_RISING_EDGE;
    return rising != line->activeLow ? "rising" : "falling";
}

bool setRaw(const gpiod_line* line, int value)
{
    // Any nonzero value counts as 1 before the polarity is applied. Value 5 on an active-low line
    // becomes 1 ^ 1 = 0, so the raw level is driven low.
    const int raw = (value ? 1 : 0) ^ (line->activeLow ? 1 : 0);
    return gpiosim::ask("line set " + line->name + " " + std::to_string(raw))
        .has_value();
}

// Keeps activeLow in step with flags. Changing flags through this one place matters because the
// value and edge code reads activeLow, while the bias and drive queries read flags.
void applyFlags(gpiod_line* line, int flags)
{
    line->flags = flags;
    line->activeLow = flags & GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW;
}

// Undoes a request: gives the line back to the board, then closes the event descriptor. A line
// that is not requested is left alone, so releasing twice is harmless, and gpiod_chip_close can
// call this for every handle made.
void releaseOne(gpiod_line* line)
{
    if (!line->requested)
    {
        return;
    }
    gpiosim::ask("line release " + line->name);
    if (line->eventFd >= 0)
    {
        ::close(line->eventFd);
        // Marks the descriptor as gone, so the event calls answer EPERM and a closed number, which
        // the system may hand out again, is not polled or closed a second time.
        line->eventFd = -1;
    }
    line->requested = false;
}

// Takes one line from the board and then sets it up by request type: an output is driven to value,
// an event line gets a watch descriptor. Returns 0, or -1 when a step fails.
int requestOne(gpiod_line* line, const gpiod_line_request_config* config,
               int value)
{
    if (line->requested)
    {
        errno = EBUSY;
        return -1;
    }
    std::string consumer = config->consumer ? config->consumer : "";
    for (auto& c : consumer)
    {
        // The command separates its words with spaces, so a consumer such as "fan ctl" is sent as
        // "fan_ctl"; a newline is replaced in the same way. The handle keeps the caller's own
        // spelling.
        c = (c == ' ' || c == '\n') ? '_' : c;
    }
    // Commands address a line by its name, so an unnamed line cannot be requested.
    if (line->name.empty() ||
        !gpiosim::ask("line request " + line->name + " " + consumer))
    {
        return -1;
    }
    // Set as soon as the board has granted the line and before the steps below that can fail.
    // releaseOne does nothing for a line without this mark, so the board would otherwise keep
    // holding it after a failed setup.
    line->requested = true;
    line->consumer = config->consumer ? config->consumer : "";
    line->requestType = config->request_type;
    // The flags must be in place before the output is driven and before the edges are chosen,
    // since setRaw and rawEdges both depend on activeLow. rawEdges also needs the request type
    // stored just above.
    applyFlags(line, config->flags);
    if (config->request_type == GPIOD_LINE_REQUEST_DIRECTION_OUTPUT)
    {
        line->direction = GPIOD_LINE_DIRECTION_OUTPUT;
        if (!setRaw(line, value))
        {
            return -1;
        }
    }
    else if (config->request_type != GPIOD_LINE_REQUEST_DIRECTION_AS_IS)
    {
        line->direction = GPIOD_LINE_DIRECTION_INPUT;
    }
    if (isEvent(config->request_type))
    {
        // The watch is opened last, once type and polarity are known. The line owns the descriptor
        // from here until releaseOne closes it.
        line->eventFd = gpiosim::watch(line->name, rawEdges(line));
        if (line->eventFd < 0)
        {
            return -1;
        }
    }
    return 0;
}

// Reads one event message and turns it into libgpiod's form. For an active-low line "event rising
// 12 500" becomes a falling edge with tv_sec 12 and tv_nsec 500. A failed read, or a message
// without exactly four fields starting with "event", gives EIO.
int readEvent(int fd, bool activeLow, gpiod_line_event* event)
{
    std::string text;
    if (!gpiosim::readLine(fd, text))
    {
        errno = EIO;
        return -1;
    }
    const auto fields = split(text, ' ');
    if (fields.size() != 4 || fields[0] != "event")
    {
        errno = EIO;
        return -1;
    }
    // Comparing with activeLow inverts the edge when it is set: true != true is false, so a raw
    // rising edge is reported as falling. This mirrors the swap in rawEdges, and an active-low
    // caller gets back the edge it asked for.
    const bool rising = (fields[1] == "rising") != activeLow;
    event->event_type =
        rising ? GPIOD_LINE_EVENT_RISING_EDGE : GPIOD_LINE_EVENT_FALLING_EDGE;
    event->ts.tv_sec = std::stol(fields[2]);
    event->ts.tv_nsec = std::stol(fields[3]);
    return 0;
}

// A timeout of 0 asks without waiting. A timeout, a failed poll and a wake-up without POLLIN all
// count as not readable.
bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

// Packs the loose arguments of the single-line calls into a request config. It calls the public
// function, which wraps the line in a bulk, so a failure is cleaned up the same way as for many
// lines.
int requestWith(gpiod_line* line, const char* consumer, int type, int flags,
                int value)
{
    const gpiod_line_request_config config{consumer, type, flags};
    return gpiod_line_request(line, &config, value);
}

int requestBulkWith(gpiod_line_bulk* bulk, const char* consumer, int type,
                    int flags, const int* values)
{
    const gpiod_line_request_config config{consumer, type, flags};
    return gpiod_line_request_bulk(bulk, &config, values);
}

} // namespace

extern "C"
{
    // ---- chips -------------------------------------------------------------

    gpiod_chip* gpiod_chip_open(const char* path)
    {
        // Only the last part of the path counts: "/dev/gpiochip0" opens "gpiochip0", and a text
        // without a slash is taken as the name itself.
        const char* base = std::strrchr(path, '/');
        return openNamed(base ? base + 1 : path);
    }

    gpiod_chip* gpiod_chip_open_by_name(const char* name)
    {
        return openNamed(name);
    }

    gpiod_chip* gpiod_chip_open_by_number(unsigned num)
    {
        return openNamed("gpiochip" + std::to_string(num));
    }

    gpiod_chip* gpiod_chip_open_by_label(const char* label)
    {
        const auto chips = layout();
        // Labels need not be unique; the first chip in the board's order wins.
        for (const auto& info : *chips)
        {
            if (info.label == label)
            {
                return openNamed(info.name);
            }
        }
        errno = ENOENT;
        return nullptr;
    }

    // Tries the description as a number, then as a path or name, then as a label. "3" means
    // gpiochip3, so a chip whose label is all digits cannot be reached by that label here.
    gpiod_chip* gpiod_chip_open_lookup(const char* descr)
    {
        const std::string text = descr;
        if (!text.empty() &&
            text.find_first_not_of("0123456789") == std::string::npos)
        {
            return gpiod_chip_open_by_number(std::stoul(text));
        }
        if (gpiod_chip* chip = gpiod_chip_open(descr))
        {
            return chip;
        }
        // The label is the last attempt, so its ENOENT is what the caller sees when nothing
        // matched.
        return gpiod_chip_open_by_label(descr);
    }

    // Ends the life of the chip and its lines: lines still requested are given back to the board
    // first, then the handles are freed. Pointers to its lines must not be used afterwards. Null
    // is accepted.
    void gpiod_chip_close(gpiod_chip* chip)
    {
        if (chip == nullptr)
        {
            return;
        }
        for (auto& line : chip->lines)
        {
            // Slots of lines that were not looked up are still empty.
            if (line)
            {
                releaseOne(line.get());
            }
        }
        delete chip;
    }

    const char* gpiod_chip_name(gpiod_chip* chip)
    {
        return chip->name.c_str();
    }

    const char* gpiod_chip_label(gpiod_chip* chip)
    {
        return chip->label.c_str();
    }

    unsigned gpiod_chip_num_lines(gpiod_chip* chip)
    {
        return static_cast<unsigned>(chip->lines.size());
    }

    gpiod_line* gpiod_chip_get_line(gpiod_chip* chip, unsigned offset)
    {
        if (offset >= chip->lines.size())
        {
            errno = EINVAL;
            return nullptr;
        }
        return lineAt(chip, offset);
    }

    // Fills the bulk in the order of offsets. On an offset outside the chip it returns -1 with
    // EINVAL, and the bulk then holds the lines added before it.
    int gpiod_chip_get_lines(gpiod_chip* chip, unsigned* offsets, unsigned num,
                             gpiod_line_bulk* bulk)
    {
        gpiod_line_bulk_init(bulk);
        for (unsigned i = 0; i < num; ++i)
        {
            gpiod_line* line = gpiod_chip_get_line(chip, offsets[i]);
            if (line == nullptr)
            {
                return -1;
            }
            gpiod_line_bulk_add(bulk, line);
        }
        return 0;
    }

    int gpiod_chip_get_all_lines(gpiod_chip* chip, gpiod_line_bulk* bulk)
    {
        gpiod_line_bulk_init(bulk);
        for (unsigned offset = 0; offset < chip->lines.size(); ++offset)
        {
            gpiod_line_bulk_add(bulk, lineAt(chip, offset));
        }
        return 0;
    }

    gpiod_line* gpiod_chip_find_line(gpiod_chip* chip, const char* name)
    {
        // Searches the parsed names rather than the handles, so a miss creates no line objects.
        const auto& names = *chip->names;
        for (unsigned offset = 0; offset < names.size(); ++offset)
        {
            // Unnamed lines are skipped, so looking for an empty name finds nothing. With
            // duplicate names the lowest offset wins.
            if (!names[offset].empty() && names[offset] == name)
            {
                return lineAt(chip, offset);
            }
        }
        errno = ENOENT;
        return nullptr;
    }

    int gpiod_chip_find_lines(gpiod_chip* chip, const char** names,
                              gpiod_line_bulk* bulk)
    {
        gpiod_line_bulk_init(bulk);
        // The names array ends with a null pointer; there is no separate count.
        for (size_t i = 0; names[i] != nullptr; ++i)
        {
            gpiod_line* line = gpiod_chip_find_line(chip, names[i]);
            if (line == nullptr)
            {
                return -1;
            }
            gpiod_line_bulk_add(bulk, line);
        }
        return 0;
    }

    // Copies the names at this moment, so a board list that changes during the walk adds no chips
    // to it.
    gpiod_chip_iter* gpiod_chip_iter_new(void)
    {
        auto* iter = new gpiod_chip_iter;
        const auto chips = layout();
        for (const auto& info : *chips)
        {
            iter->names.push_back(info.name);
        }
        return iter;
    }

    gpiod_chip* gpiod_chip_iter_next_noclose(gpiod_chip_iter* iter)
    {
        while (iter->next < iter->names.size())
        {
            // The position moves on before the result is tested, so a chip that has gone from the
            // board's list since the snapshot is passed over instead of ending the walk.
            if (gpiod_chip* chip = openNamed(iter->names[iter->next++]))
            {
                iter->current = chip;
                return chip;
            }
        }
        // Clearing the current chip at the end keeps a later gpiod_chip_iter_free from closing a
        // chip the caller has taken over or that is closed already.
        iter->current = nullptr;
        return nullptr;
    }

    gpiod_chip* gpiod_chip_iter_next(gpiod_chip_iter* iter)
    {
        // The previous chip is closed before the next one opens, so lines obtained from it become
        // invalid at this step. On the first call current is null and the close does nothing.
        gpiod_chip_close(iter->current);
        iter->current = nullptr;
        return gpiod_chip_iter_next_noclose(iter);
    }

    // Frees just the iterator; the last chip stays open and the caller must close it.
    void gpiod_chip_iter_free_noclose(gpiod_chip_iter* iter)
    {
        delete iter;
    }

    void gpiod_chip_iter_free(gpiod_chip_iter* iter)
    {
        gpiod_chip_close(iter->current);
        delete iter;
    }

    gpiod_line_iter* gpiod_line_iter_new(gpiod_chip* chip)
    {
        return new gpiod_line_iter{chip};
    }

    gpiod_line* gpiod_line_iter_next(gpiod_line_iter* iter)
    {
        return iter->next < iter->chip->lines.size()
                   ? lineAt(iter->chip, iter->next++)
                   : nullptr;
    }

    void gpiod_line_iter_free(gpiod_line_iter* iter)
    {
        delete iter;
    }

    // ---- line information ---------------------------------------------------

    unsigned gpiod_line_offset(gpiod_line* line)
    {
        return line->offset;
    }

    const char* gpiod_line_name(gpiod_line* line)
    {
        // An unnamed line is reported as null, which is how libgpiod marks it, not as an empty
        // string.
        return line->name.empty() ? nullptr : line->name.c_str();
    }

    const char* gpiod_line_consumer(gpiod_line* line)
    {
        // The consumer text outlives a release in the handle, so the requested flag decides
        // whether it is reported.
        return line->requested ? line->consumer.c_str() : nullptr;
    }

    int gpiod_line_direction(gpiod_line* line)
    {
        // The direction recorded by this handle, not one fetched from the board. It starts as
        // input and changes with requests and reconfiguration.
        return line->direction;
    }

    int gpiod_line_active_state(gpiod_line* line)
    {
        return line->activeLow ? GPIOD_LINE_ACTIVE_STATE_LOW
                               : GPIOD_LINE_ACTIVE_STATE_HIGH;
    }

    int gpiod_line_bias(gpiod_line* line)
    {
        // If more than one bias flag is set, the first match counts: pull-up, then pull-down, then
        // disabled.
        if (line->flags & GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP)
            return GPIOD_LINE_BIAS_PULL_UP;
        if (line->flags & GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN)
            return GPIOD_LINE_BIAS_PULL_DOWN;
        if (line->flags & GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE)
            return GPIOD_LINE_BIAS_DISABLE;
        return GPIOD_LINE_BIAS_AS_IS;
    }

    bool gpiod_line_is_used(gpiod_line* line)
    {
        return line->requested;
    }

    bool gpiod_line_is_open_drain(gpiod_line* line)
    {
        return line->flags & GPIOD_LINE_REQUEST_FLAG_OPEN_DRAIN;
    }

    bool gpiod_line_is_open_source(gpiod_line* line)
    {
        return line->flags & GPIOD_LINE_REQUEST_FLAG_OPEN_SOURCE;
    }

    // The information calls answer from the handle's own fields, which the request and config
    // calls keep up to date, so there is nothing to fetch again.
    int gpiod_line_update(gpiod_line* /*line*/)
    {
        return 0;
    }

    bool gpiod_line_needs_update(gpiod_line* /*line*/)
    {
        return false;
    }

    gpiod_chip* gpiod_line_get_chip(gpiod_line* line)
    {
        return line->chip;
    }

    bool gpiod_line_is_requested(gpiod_line* line)
    {
        return line->requested;
    }

    bool gpiod_line_is_free(gpiod_line* line)
    {
        return !line->requested;
    }

    // ---- requests -----------------------------------------------------------

    int gpiod_line_request_bulk(gpiod_line_bulk* bulk,
                                const gpiod_line_request_config* config,
                                const int* values)
    {
        // All lines must come from the same chip handle. This is checked before any line is
        // requested, so a mixed bulk fails with EINVAL and changes nothing.
        for (unsigned i = 0; i < bulk->num_lines; ++i)
        {
            if (bulk->lines[i]->chip != bulk->lines[0]->chip)
            {
                errno = EINVAL;
                return -1;
            }
        }
        for (unsigned i = 0; i < bulk->num_lines; ++i)
        {
            // Null values stand for 0 on every line. For an output that is the logical 0, so an
            // active-low line is then driven high.
            if (requestOne(bulk->lines[i], config, values ? values[i] : 0) != 0)
            {
                // Releasing talks to the board and closes descriptors, which can overwrite errno,
                // so the cause of the failed request is kept and put back.
                const int saved = errno;
                for (unsigned j = 0; j <= i; ++j)
                {
                    releaseOne(bulk->lines[j]);
                }
                errno = saved;
                return -1;
            }
        }
        return 0;
    }

    int gpiod_line_request(gpiod_line* line,
                           const gpiod_line_request_config* config,
                           int default_val)
    {
        gpiod_line_bulk bulk = GPIOD_LINE_BULK_INITIALIZER;
        gpiod_line_bulk_add(&bulk, line);
        // Passing the address of the single value makes it a one-element array, which fits the one
        // line in the bulk.
        return gpiod_line_request_bulk(&bulk, config, &default_val);
    }

    int gpiod_line_request_input(gpiod_line* line, const char* consumer)
    {
        return requestWith(line, consumer, GPIOD_LINE_REQUEST_DIRECTION_INPUT,
                           0, 0);
    }

    int gpiod_line_request_input_flags(gpiod_line* line, const char* consumer,
                                       int flags)
    {
        return requestWith(line, consumer, GPIOD_LINE_REQUEST_DIRECTION_INPUT,
                           flags, 0);
    }

    int gpiod_line_request_output(gpiod_line* line, const char* consumer,
                                  int default_val)
    {
        return requestWith(line, consumer, GPIOD_LINE_REQUEST_DIRECTION_OUTPUT,
                           0, default_val);
    }

    int gpiod_line_request_output_flags(gpiod_line* line, const char* consumer,
                                        int flags, int default_val)
    {
        return requestWith(line, consumer, GPIOD_LINE_REQUEST_DIRECTION_OUTPUT,
                           flags, default_val);
    }

    int gpiod_line_request_rising_edge_events(gpiod_line* line,
                                              const char* consumer)
    {
        return requestWith(line, consumer, GPIOD_LINE_REQUEST_EVENT_RISING_EDGE,
                           0, 0);
    }

    int gpiod_line_request_falling_edge_events(gpiod_line* line,
                                               const char* consumer)
    {
        return requestWith(line, consumer,
                           GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE, 0, 0);
    }

    int gpiod_line_request_both_edges_events(gpiod_line* line,
                                             const char* consumer)
    {
        return requestWith(line, consumer, GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES,
                           0, 0);
    }

    int gpiod_line_request_rising_edge_events_flags(gpiod_line* line,
                                                    const char* consumer,
                                                    int flags)
    {
        return requestWith(line, consumer, GPIOD_LINE_REQUEST_EVENT_RISING_EDGE,
                           flags, 0);
    }

    int gpiod_line_request_falling_edge_events_flags(gpiod_line* line,
                                                     const char* consumer,
                                                     int flags)
    {
        return requestWith(line, consumer,
                           GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE, flags, 0);
    }

    int gpiod_line_request_both_edges_events_flags(gpiod_line* line,
                                                   const char* consumer,
                                                   int flags)
    {
        return requestWith(line, consumer, GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES,
                           flags, 0);
    }

    int gpiod_line_request_bulk_input(gpiod_line_bulk* bulk,
                                      const char* consumer)
    {
        // Inputs have no start value, so null is passed. The event variants below do the same.
        return requestBulkWith(bulk, consumer,
                               GPIOD_LINE_REQUEST_DIRECTION_INPUT, 0, nullptr);
    }

    int gpiod_line_request_bulk_input_flags(gpiod_line_bulk* bulk,
                                            const char* consumer, int flags)
    {
        return requestBulkWith(
            bulk, consumer, GPIOD_LINE_REQUEST_DIRECTION_INPUT, flags, nullptr);
    }

    int gpiod_line_request_bulk_output(gpiod_line_bulk* bulk,
                                       const char* consumer,
                                       const int* default_vals)
    {
        return requestBulkWith(bulk, consumer,
                               GPIOD_LINE_REQUEST_DIRECTION_OUTPUT, 0,
                               default_vals);
    }

    int gpiod_line_request_bulk_output_flags(gpiod_line_bulk* bulk,
                                             const char* consumer, int flags,
                                             const int* default_vals)
    {
        return requestBulkWith(bulk, consumer,
                               GPIOD_LINE_REQUEST_DIRECTION_OUTPUT, flags,
                               default_vals);
    }

    int gpiod_line_request_bulk_rising_edge_events(gpiod_line_bulk* bulk,
                                                   const char* consumer)
    {
        return requestBulkWith(
            bulk, consumer, GPIOD_LINE_REQUEST_EVENT_RISING_EDGE, 0, nullptr);
    }

    int gpiod_line_request_bulk_falling_edge_events(gpiod_line_bulk* bulk,
                                                    const char* consumer)
    {
        return requestBulkWith(
            bulk, consumer, GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE, 0, nullptr);
    }

    int gpiod_line_request_bulk_both_edges_events(gpiod_line_bulk* bulk,
                                                  const char* consumer)
    {
        return requestBulkWith(bulk, consumer,
                               GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES, 0, nullptr);
    }

    int gpiod_line_request_bulk_rising_edge_events_flags(gpiod_line_bulk* bulk,
                                                         const char* consumer,
                                                         int flags)
    {
        return requestBulkWith(bulk, consumer,
                               GPIOD_LINE_REQUEST_EVENT_RISING_EDGE, flags,
                               nullptr);
    }

    int gpiod_line_request_bulk_falling_edge_events_flags(gpiod_line_bulk* bulk,
                                                          const char* consumer,
                                                          int flags)
    {
        return requestBulkWith(bulk, consumer,
                               GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE, flags,
                               nullptr);
    }

    int gpiod_line_request_bulk_both_edges_events_flags(gpiod_line_bulk* bulk,
                                                        const char* consumer,
                                                        int flags)
    {
        return requestBulkWith(bulk, consumer,
                               GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES, flags,
                               nullptr);
    }

    // Gives the line back but keeps its handle, which stays valid for a new request until the chip
    // is closed.
    void gpiod_line_release(gpiod_line* line)
    {
        releaseOne(line);
    }

    void gpiod_line_release_bulk(gpiod_line_bulk* bulk)
    {
        for (unsigned i = 0; i < bulk->num_lines; ++i)
        {
            releaseOne(bulk->lines[i]);
        }
    }

    // ---- values
    // ---------------------------------------------------------------

    int gpiod_line_get_value_bulk(gpiod_line_bulk* bulk, int* values)
    {
        for (unsigned i = 0; i < bulk->num_lines; ++i)
        {
            gpiod_line* line = bulk->lines[i];
            // Reading needs a request through this same handle; otherwise the answer is EPERM.
            // Lines before the failing one have already stored their values.
            if (!line->requested)
            {
                errno = EPERM;
                return -1;
            }
            auto level = gpiosim::ask("line get " + line->name);
            if (!level)
            {
                return -1;
            }
            // Turns the raw level into the logical value: a raw "1" on an active-low line gives 1
            // ^ 1 = 0. Any answer other than "1" counts as raw 0.
            values[i] = (*level == "1" ? 1 : 0) ^ (line->activeLow ? 1 : 0);
        }
        return 0;
    }

    int gpiod_line_get_value(gpiod_line* line)
    {
        int value = 0;
        gpiod_line_bulk bulk = GPIOD_LINE_BULK_INITIALIZER;
        gpiod_line_bulk_add(&bulk, line);
        // Values are 0 or 1, so -1 can stand for failure in the same return value.
        return gpiod_line_get_value_bulk(&bulk, &value) == 0 ? value : -1;
    }

    int gpiod_line_set_value_bulk(gpiod_line_bulk* bulk, const int* values)
    {
        for (unsigned i = 0; i < bulk->num_lines; ++i)
        {
            gpiod_line* line = bulk->lines[i];
            // Being requested is not enough: the line must also be recorded as an output. Lines
            // are set one after the other, so those before a failing line keep their new level.
            if (!line->requested ||
                line->direction != GPIOD_LINE_DIRECTION_OUTPUT)
            {
                errno = EPERM;
                return -1;
            }
            // The values are logical, and setRaw applies each line's polarity. Null values mean 0
            // for the whole bulk.
            if (!setRaw(line, values ? values[i] : 0))
            {
                return -1;
            }
        }
        return 0;
    }

    int gpiod_line_set_value(gpiod_line* line, int value)
    {
        gpiod_line_bulk bulk = GPIOD_LINE_BULK_INITIALIZER;
        gpiod_line_bulk_add(&bulk, line);
        return gpiod_line_set_value_bulk(&bulk, &value);
    }

    // Changes flags and direction of lines already held, without releasing them. A direction that
    // is neither output nor input changes the flags alone.
    int gpiod_line_set_config_bulk(gpiod_line_bulk* bulk, int direction,
                                   int flags, const int* values)
    {
        for (unsigned i = 0; i < bulk->num_lines; ++i)
        {
            gpiod_line* line = bulk->lines[i];
            // Event lines are refused because their watch was opened for edges chosen from the old
            // polarity.
            if (!line->requested || isEvent(line->requestType))
            {
                errno = EPERM;
                return -1;
            }
            // Must come before the output is driven, so that the value is translated with the new
            // active-low setting.
            applyFlags(line, flags);
            if (direction == GPIOD_LINE_REQUEST_DIRECTION_OUTPUT)
            {
                line->direction = GPIOD_LINE_DIRECTION_OUTPUT;
                if (!setRaw(line, values ? values[i] : 0))
                {
                    return -1;
                }
            }
            else if (direction == GPIOD_LINE_REQUEST_DIRECTION_INPUT)
            {
                line->direction = GPIOD_LINE_DIRECTION_INPUT;
            }
        }
        return 0;
    }

    int gpiod_line_set_config(gpiod_line* line, int direction, int flags,
                              int value)
    {
        gpiod_line_bulk bulk = GPIOD_LINE_BULK_INITIALIZER;
        gpiod_line_bulk_add(&bulk, line);
        return gpiod_line_set_config_bulk(&bulk, direction, flags, &value);
    }

    int gpiod_line_set_flags_bulk(gpiod_line_bulk* bulk, int flags)
    {
        for (unsigned i = 0; i < bulk->num_lines; ++i)
        {
            if (!bulk->lines[i]->requested)
            {
                errno = EPERM;
                return -1;
            }
            // Applied line by line: when an unrequested line stops the loop, the lines before it
            // already have the new flags.
            applyFlags(bulk->lines[i], flags);
        }
        return 0;
    }

    int gpiod_line_set_flags(gpiod_line* line, int flags)
    {
        gpiod_line_bulk bulk = GPIOD_LINE_BULK_INITIALIZER;
        gpiod_line_bulk_add(&bulk, line);
        return gpiod_line_set_flags_bulk(&bulk, flags);
    }

    int gpiod_line_set_direction_input_bulk(gpiod_line_bulk* bulk)
    {
        // A config call replaces the flags, so the current ones are passed along to keep them. The
        // first line's flags are used for the whole bulk; an empty bulk gets 0 and the loop does
        // nothing.
        const int flags = bulk->num_lines ? bulk->lines[0]->flags : 0;
        return gpiod_line_set_config_bulk(
            bulk, GPIOD_LINE_REQUEST_DIRECTION_INPUT, flags, nullptr);
    }

    int gpiod_line_set_direction_input(gpiod_line* line)
    {
        // Passes the line's own flags back, so its polarity and bias survive the change of
        // direction.
        return gpiod_line_set_config(line, GPIOD_LINE_REQUEST_DIRECTION_INPUT,
                                     line->flags, 0);
    }

    int gpiod_line_set_direction_output_bulk(gpiod_line_bulk* bulk,
                                             const int* values)
    {
        const int flags = bulk->num_lines ? bulk->lines[0]->flags : 0;
        return gpiod_line_set_config_bulk(
            bulk, GPIOD_LINE_REQUEST_DIRECTION_OUTPUT, flags, values);
    }

    int gpiod_line_set_direction_output(gpiod_line* line, int value)
    {
        return gpiod_line_set_config(line, GPIOD_LINE_REQUEST_DIRECTION_OUTPUT,
                                     line->flags, value);
    }

    // ---- events
    // ---------------------------------------------------------------

    int gpiod_line_event_get_fd(gpiod_line* line)
    {
        if (line->eventFd < 0)
        {
            errno = EPERM;
        }
        // Returns -1 when the line has no event request. A valid descriptor still belongs to the
        // line: the caller may poll it but must not close it, since releaseOne does.
        return line->eventFd;
    }

    // Waits until at least one line has something to read. Returns 1 for that, 0 on timeout and -1
    // on error; the events stay unread for a later event read.
    int gpiod_line_event_wait_bulk(gpiod_line_bulk* bulk,
                                   const timespec* timeout,
                                   gpiod_line_bulk* event_bulk)
    {
        std::vector<pollfd> fds;
        for (unsigned i = 0; i < bulk->num_lines; ++i)
        {
            if (bulk->lines[i]->eventFd < 0)
            {
                errno = EPERM;
                return -1;
            }
            fds.push_back({bulk->lines[i]->eventFd, POLLIN, 0});
        }
        // The timeout is turned into milliseconds, with any rest below one dropped: 1 s and
        // 500000000 ns give 1000 + 500 = 1500. A null timeout becomes -1, which makes poll wait
        // without limit.
        const int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 +
                                                  timeout->tv_nsec / 1000000)
                               : -1;
        const int rc = ::poll(fds.data(), fds.size(), ms);
        if (rc <= 0)
        {
            return rc;
        }
        if (event_bulk != nullptr)
        {
            gpiod_line_bulk_init(event_bulk);
            // The descriptors were added in bulk order, so fds[i] belongs to lines[i].
            for (unsigned i = 0; i < bulk->num_lines; ++i)
            {
                // A hang-up counts as ready too, so the line is reported and the caller's next
                // read can find out, rather than getting a wake-up with no line attached.
                if (fds[i].revents & (POLLIN | POLLHUP))
                {
                    gpiod_line_bulk_add(event_bulk, bulk->lines[i]);
                }
            }
        }
        return 1;
    }

    int gpiod_line_event_wait(gpiod_line* line, const timespec* timeout)
    {
        gpiod_line_bulk bulk = GPIOD_LINE_BULK_INITIALIZER;
        gpiod_line_bulk_add(&bulk, line);
        return gpiod_line_event_wait_bulk(&bulk, timeout, nullptr);
    }

    int gpiod_line_event_read(gpiod_line* line, gpiod_line_event* event)
    {
        if (line->eventFd < 0)
        {
            errno = EPERM;
            return -1;
        }
        return readEvent(line->eventFd, line->activeLow, event);
    }

    int gpiod_line_event_read_multiple(gpiod_line* line,
                                       gpiod_line_event* events, unsigned num)
    {
        if (line->eventFd < 0)
        {
            errno = EPERM;
            return -1;
        }
        unsigned n = 0;
        // The first event is read without asking poll first, and later ones only if they are there
        // already. With num 16 and three events waiting, the call returns 3 instead of waiting for
        // a fourth. A num of 0 reads nothing and returns 0.
        while (n < num && (n == 0 || readable(line->eventFd, 0)))
        {
            if (readEvent(line->eventFd, line->activeLow, &events[n]) != 0)
            {
                // An error after some events does not lose them: the count so far is returned, and
                // -1 is kept for a failure on the first read.
                return n > 0 ? static_cast<int>(n) : -1;
            }
            ++n;
        }
        return static_cast<int>(n);
    }

    int gpiod_line_event_read_fd(int fd, gpiod_line_event* event)
    {
        return readEvent(fd, false, event);
    }

    int gpiod_line_event_read_fd_multiple(int fd, gpiod_line_event* events,
                                          unsigned num)
    {
        unsigned n = 0;
        // The same reading rule as for a line: take the first event directly, then go on while
        // more can be read at once.
        while (n < num && (n == 0 || readable(fd, 0)))
        {
            if (readEvent(fd, false, &events[n]) != 0)
            {
                return n > 0 ? static_cast<int>(n) : -1;
            }
            ++n;
        }
        return static_cast<int>(n);
    }

    // ---- lookups and context-less helpers
    // -------------------------------------

    gpiod_line* gpiod_line_get(const char* device, unsigned offset)
    {
        gpiod_chip* chip = gpiod_chip_open_lookup(device);
        if (chip == nullptr)
        {
            return nullptr;
        }
        gpiod_line* line = gpiod_chip_get_line(chip, offset);
        if (line == nullptr)
        {
            // Without a line the caller has no way to reach the chip, so it is closed here.
            gpiod_chip_close(chip);
        }
        return line;
    }

    // Searches the chips in the board's order and returns the first match. The matching chip stays
    // open and must be closed with gpiod_line_close_chip; chips without the name are closed on the
    // way.
    gpiod_line* gpiod_line_find(const char* name)
    {
        const auto chips = layout();
        for (const auto& info : *chips)
        {
            gpiod_chip* chip = openNamed(info.name);
            if (chip == nullptr)
            {
                continue;
            }
            if (gpiod_line* line = gpiod_chip_find_line(chip, name))
            {
                return line;
            }
            gpiod_chip_close(chip);
        }
        errno = ENOENT;
        return nullptr;
    }

    void gpiod_line_close_chip(gpiod_line* line)
    {
        // Frees the line as well, together with every other line of that chip handle.
        gpiod_chip_close(line->chip);
    }

    // Returns 1 when found, 0 when no line has the name and -1 for other errors; errno tells the
    // last two apart.
    int gpiod_ctxless_find_line(const char* name, char* chipname,
                                size_t chipname_size, unsigned* offset)
    {
        gpiod_line* line = gpiod_line_find(name);
        if (line == nullptr)
        {
            return errno == ENOENT ? 0 : -1;
        }
        // The name and offset are copied out before the close, which frees the line and its chip.
        // A name too long for the buffer is cut to fit and still terminated.
        std::snprintf(chipname, chipname_size, "%s", line->chip->name.c_str());
        *offset = line->offset;
        gpiod_line_close_chip(line);
        return 1;
    }

    // Does a whole read in one call: open the chip, collect the lines, request them as inputs,
    // read, close. Each step runs only if the one before it succeeded, and the close at the end
    // runs in either case.
    int gpiod_ctxless_get_value_multiple_ext(const char* device,
                                             const unsigned* offsets,
                                             int* values, unsigned num_lines,
                                             bool active_low,
                                             const char* consumer, int flags)
    {
        gpiod_chip* chip = gpiod_chip_open_lookup(device);
        if (chip == nullptr)
        {
            return -1;
        }
        gpiod_line_bulk bulk;
        // The cast is needed because the lookup takes a non-const pointer; it only reads the
        // offsets.
        int rc = gpiod_chip_get_lines(chip, const_cast<unsigned*>(offsets),
                                      num_lines, &bulk);
        if (rc == 0)
        {
            if (active_low)
            {
                // The separate bool is folded into the flags, so the polarity takes the same path
                // as in an ordinary request and the values come back logical.
                flags |= GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW;
            }
            rc = gpiod_line_request_bulk_input_flags(&bulk, consumer, flags);
        }
        if (rc == 0)
        {
            rc = gpiod_line_get_value_bulk(&bulk, values);
        }
        // Closing the chip also releases its lines, and those calls can change errno. Saving it
        // first keeps the reason for the failure.
        const int saved = errno;
        gpiod_chip_close(chip);
        errno = saved;
        return rc;
    }

    int gpiod_ctxless_get_value_multiple(const char* device,
                                         const unsigned* offsets, int* values,
                                         unsigned num_lines, bool active_low,
                                         const char* consumer)
    {
        return gpiod_ctxless_get_value_multiple_ext(
            device, offsets, values, num_lines, active_low, consumer, 0);
    }

    int gpiod_ctxless_get_value_ext(const char* device, unsigned offset,
                                    bool active_low, const char* consumer,
                                    int flags)
    {
        int value = 0;
        const int rc = gpiod_ctxless_get_value_multiple_ext(
            device, &offset, &value, 1, active_low, consumer, flags);
        // Folds status and value into one result: 0 or 1 for the level, -1 for a failure.
        return rc == 0 ? value : -1;
    }

    int gpiod_ctxless_get_value(const char* device, unsigned offset,
                                bool active_low, const char* consumer)
    {
        return gpiod_ctxless_get_value_ext(device, offset, active_low, consumer,
                                           0);
    }

    // Drives the lines for as long as the callback runs: the request itself sets the values, and
    // closing the chip afterwards releases the lines.
    int gpiod_ctxless_set_value_multiple_ext(
        const char* device, const unsigned* offsets, const int* values,
        unsigned num_lines, bool active_low, const char* consumer,
        gpiod_ctxless_set_value_cb cb, void* data, int flags)
    {
        gpiod_chip* chip = gpiod_chip_open_lookup(device);
        if (chip == nullptr)
        {
            return -1;
        }
        gpiod_line_bulk bulk;
        int rc = gpiod_chip_get_lines(chip, const_cast<unsigned*>(offsets),
                                      num_lines, &bulk);
        if (rc == 0)
        {
            if (active_low)
            {
                flags |= GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW;
            }
            rc = gpiod_line_request_bulk_output_flags(&bulk, consumer, flags,
                                                      values);
        }
        // The callback runs while the lines are still held, so it decides how long that lasts by
        // when it returns. It is skipped if the request failed; with no callback the lines are
        // released right after being set.
        if (rc == 0 && cb != nullptr)
        {
            cb(data);
        }
        // As in the read path, errno is kept across the close so that a failed request is reported
        // with its own cause.
        const int saved = errno;
        gpiod_chip_close(chip);
        errno = saved;
        return rc;
    }

    int gpiod_ctxless_set_value_multiple(const char* device,
                                         const unsigned* offsets,
                                         const int* values, unsigned num_lines,
                                         bool active_low, const char* consumer,
                                         gpiod_ctxless_set_value_cb cb,
                                         void* data)
    {
        return gpiod_ctxless_set_value_multiple_ext(device, offsets, values,
                                                    num_lines, active_low,
                                                    consumer, cb, data, 0);
    }

    int gpiod_ctxless_set_value_ext(const char* device, unsigned offset,
                                    int value, bool active_low,
                                    const char* consumer,
                                    gpiod_ctxless_set_value_cb cb, void* data,
                                    int flags)
    {
        // The addresses of the by-value parameters serve as one-element arrays; they stay valid
        // because the call finishes, callback included, before this function returns.
        return gpiod_ctxless_set_value_multiple_ext(
            device, &offset, &value, 1, active_low, consumer, cb, data, flags);
    }

    int gpiod_ctxless_set_value(const char* device, unsigned offset, int value,
                                bool active_low, const char* consumer,
                                gpiod_ctxless_set_value_cb cb, void* data)
    {
        return gpiod_ctxless_set_value_ext(device, offset, value, active_low,
                                           consumer, cb, data, 0);
    }

    const char* gpiod_version_string(void)
    {
        return "1.6.3";
    }

} // extern "C"
