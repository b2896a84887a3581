// The unit cost of each kind of operation the daemons do while the board
// idles, measured bare against the running board: the CPU time (user +
// system, of this process and of the children it waited for) of one
// operation, as the mean over a loop of N (a process start: the median of
// N starts, each measured alone).  Run by bench_idle.sh inside the board
// environment, with the GPIO stand-in preloaded as for the daemons.
//   idle_units i2c BUS ADDR N        SMBus byte reads on /dev/i2c-BUS
//   idle_units i2c-set BUS ADDR N    address and PEC settings (I2C_SLAVE
//                                          and I2C_PEC, by turns)
//   idle_units i2c-open BUS N        opens of /dev/i2c-BUS, each closed
//   idle_units gpio-read LINE N      reads of a requested input line
//   idle_units gpio-request LINE N   input requests, each released
// A GPIO line a daemon holds cannot be requested, and one it requests now
// and then must stay free for it, so the loops use LINE only when it is not
// named in BENCH_IDLE_BUSY_LINES (the lines the daemons request, one a
// line), else the first free line of LINE's chip not named there: each
// request succeeds as the daemons' do.
//   idle_units dbus N                property reads made, answered by
//                                          a bare server (in all, and its
//                                          processing without its wake-ups),
//                                          and signals sent
//   idle_units sideband REQUEST N    sideband calls of one request line
//   idle_units spawn N PROG [ARG...] processes started and waited for
//   idle_units wake N [PERIOD_US]    timer wake-ups (epoll), 1 ms apart or
//                                          PERIOD_US apart: a process that
//                                          slept longer wakes colder
// Each prints "KIND us_per_op=X" lines; exit status 1 when the loop failed.
// With IDLE_UNITS_PACE_US set, each step but a wake-up's comes that long
// after the last, as the first step after a daemon's sleep does, and only
// the step's own CPU is counted (not the wake-up before it): what a step
// costs when nothing of it is in the caches.

#include <fcntl.h>
#include <gpiod.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace
{

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) +
           1e-6 * static_cast<double>(t.tv_usec);
}

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double ownAndChildren()
{
    return cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN);
}

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

long paceMicroseconds()
{
    const char* text = std::getenv("IDLE_UNITS_PACE_US");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

// Mean CPU microseconds of one step over n steps, each after a pause of
// pauseUs; negative when a step failed.
double perPacedOp(long n, long pauseUs, const std::function<bool()>& step)
{
    const timespec pause{pauseUs / 1000000, pauseUs % 1000000 * 1000};
    double total = 0;
    for (long i = 0; i < n; ++i)
    {
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        const double start = threadSeconds();
        if (!step())
        {
            return -1;
        }
        total += threadSeconds() - start;
    }
    return 1e6 * total / static_cast<double>(n);
}

// Mean CPU microseconds of one step over n steps in a tight loop; negative
// when a step failed.
double perLoopOp(long n, const std::function<bool()>& step)
{
    const double start = ownAndChildren();
    for (long i = 0; i < n; ++i)
    {
        if (!step())
        {
            return -1;
        }
    }
    return 1e6 * (ownAndChildren() - start) / static_cast<double>(n);
}

// The same, or paced when IDLE_UNITS_PACE_US asks for it.
double perOp(long n, const std::function<bool()>& step)
{
    const long pace = paceMicroseconds();
    return pace > 0 ? perPacedOp(n, pace, step) : perLoopOp(n, step);
}

int report(const char* kind, double us)
{
    if (us < 0)
    {
        std::fprintf(stderr, "idle_units: %s failed\n", kind);
        return 1;
    }
    std::printf("%s us_per_op=%.3f\n", kind, us);
    return 0;
}

int i2cReads(int bus, int addr, long n)
{
    const std::string path = "/dev/i2c-" + std::to_string(bus);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, I2C_SLAVE_FORCE, addr) < 0)
    {
        std::perror(path.c_str());
        return 1;
    }
    const double us = perOp(n, [fd] {
        i2c_smbus_data data{};
        i2c_smbus_ioctl_data args{I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA,
                                  &data};
        // A device that refuses register 0 still costs a whole transfer.
        ioctl(fd, I2C_SMBUS, &args);
        return true;
    });
    close(fd);
    return report("i2c", us);
}

std::set<std::string> busyLines()
{
    std::set<std::string> names;
    const char* list = std::getenv("BENCH_IDLE_BUSY_LINES");
    std::istringstream lines(list != nullptr ? list : "");
    std::string name;
    while (std::getline(lines, name))
    {
        names.insert(name);
    }
    return names;
}

// A requested input line: name itself when free, else a free line of its
// chip that no daemon requests.
int i2cSettings(int bus, int addr, long n)
{
    const std::string path = "/dev/i2c-" + std::to_string(bus);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        std::perror(path.c_str());
        return 1;
    }
    long i = 0;
    const double us = perOp(n, [fd, addr, &i] {
        return (++i % 2 == 0 ? ioctl(fd, I2C_SLAVE_FORCE, addr)
                             : ioctl(fd, I2C_PEC, 0UL)) >= 0;
    });
    close(fd);
    return report("i2c-set", us);
}

gpiod_line* requestFreeInput(const char* name)
{
    gpiod_line* line = gpiod_line_find(name);
    if (line == nullptr)
    {
        std::fprintf(stderr, "idle_units: no line %s\n", name);
        return nullptr;
    }
    // A line a daemon requests now and then must stay free for it.
    const std::set<std::string> busy = busyLines();
    if (!busy.contains(name) &&
        gpiod_line_request_input(line, "bench-idle") == 0)
    {
        return line;
    }
    gpiod_chip* chip = gpiod_line_get_chip(line);
    const unsigned count = gpiod_chip_num_lines(chip);
    for (unsigned offset = 0; offset < count; ++offset)
    {
        gpiod_line* other = gpiod_chip_get_line(chip, offset);
        const char* otherName =
            other != nullptr ? gpiod_line_name(other) : nullptr;
        if (otherName == nullptr || busy.contains(otherName) ||
            gpiod_line_request_input(other, "bench-idle") < 0)
        {
            continue;
        }
        std::fprintf(stderr, "idle_units: %s is in use; measuring on %s\n",
                     name, otherName);
        return other;
    }
    std::fprintf(stderr, "idle_units: no free line on the chip of %s\n",
                 name);
    return nullptr;
}

int gpioReads(const char* name, long n)
{
    gpiod_line* line = requestFreeInput(name);
    if (line == nullptr)
    {
        return 1;
    }
    const double us =
        perOp(n, [line] { return gpiod_line_get_value(line) >= 0; });
    gpiod_line_release(line);
    return report("gpio-read", us);
}

int gpioRequests(const char* name, long n)
{
    gpiod_line* line = requestFreeInput(name);
    if (line == nullptr)
    {
        return 1;
    }
    gpiod_line_release(line);
    const double us = perOp(n, [line] {
        if (gpiod_line_request_input(line, "bench-idle") < 0)
        {
            return false;
        }
        gpiod_line_release(line);
        return true;
    });
    return report("gpio-request", us);
}

constexpr const char* benchService = "xyz.openbmc_project.BenchIdleUnits";
constexpr const char* benchPath = "/xyz/openbmc_project/BenchIdleUnits";
constexpr const char* benchInterface = "xyz.openbmc_project.BenchIdleUnits";

struct ServerState
{
    long answered = 0;
    bool stop = false;
};

int getValue(sd_bus*, const char*, const char*, const char*,
             sd_bus_message* reply, void* state, sd_bus_error*)
{
    ++static_cast<ServerState*>(state)->answered;
    return sd_bus_message_append(reply, "i", 42);
}

int stopServer(sd_bus_message* call, void* state, sd_bus_error*)
{
    static_cast<ServerState*>(state)->stop = true;
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable benchVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Value", "i", getValue, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("Stop", "", "", stopServer, 0), SD_BUS_VTABLE_END};

// The bare server: answers property reads until told to stop, then sends n
// PropertiesChanged signals; writes its CPU per answer and per signal to fd.
[[noreturn]] void serve(int ready, int results, long n)
{
    ServerState state;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, benchPath, benchInterface,
                                 benchVtable, &state) < 0 ||
        sd_bus_request_name(bus, benchService, 0) < 0)
    {
        _exit(1);
    }
    (void)!write(ready, "r", 1);
    const double start = cpuSeconds(RUSAGE_SELF);
    double working = 0; // processing only, not waking for the calls
    while (!state.stop)
    {
        const double from = threadSeconds();
        const int r = sd_bus_process(bus, nullptr);
        working += threadSeconds() - from;
        if (r < 0)
        {
            _exit(1);
        }
        if (r == 0 && !state.stop)
        {
            sd_bus_wait(bus, UINT64_MAX);
        }
    }
    const double answers =
        static_cast<double>(state.answered > 0 ? state.answered : 1);
    const double answer = 1e6 * (cpuSeconds(RUSAGE_SELF) - start) / answers;
    const double answerWork = 1e6 * working / answers;
    const double signalsFrom = cpuSeconds(RUSAGE_SELF);
    for (long i = 0; i < n; ++i)
    {
        if (sd_bus_emit_properties_changed(bus, benchPath, benchInterface,
                                           "Value", nullptr) < 0)
        {
            _exit(1);
        }
    }
    sd_bus_flush(bus);
    const double signal =
        1e6 * (cpuSeconds(RUSAGE_SELF) - signalsFrom) / static_cast<double>(n);
    char line[128];
    const int len = std::snprintf(line, sizeof line, "%.3f %.3f %ld %.3f\n",
                                  answer, signal, state.answered, answerWork);
    (void)!write(results, line, static_cast<size_t>(len));
    sd_bus_flush_close_unref(bus);
    _exit(0);
}

int busCalls(long n)
{
    int ready[2];
    int results[2];
    if (pipe(ready) < 0 || pipe(results) < 0)
    {
        return 1;
    }
    const pid_t server = fork();
    if (server == 0)
    {
        serve(ready[1], results[1], n);
    }
    char c = 0;
    if (server < 0 || read(ready[0], &c, 1) != 1)
    {
        std::fprintf(stderr, "idle_units: the bare server failed\n");
        return 1;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
    {
        return 1;
    }
    const double made = perOp(n, [bus] {
        int32_t value = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_get_property_trivial(bus, benchService, benchPath,
                                                  benchInterface, "Value",
                                                  &error, 'i', &value);
        sd_bus_error_free(&error);
        return r >= 0;
    });
    sd_bus_call_method(bus, benchService, benchPath, benchInterface, "Stop",
                       nullptr, nullptr, "");
    sd_bus_flush_close_unref(bus);
    double answered = -1;
    double signal = -1;
    long count = 0;
    double answerWork = -1;
    char line[128] = {};
    if (read(results[0], line, sizeof line - 1) > 0)
    {
        std::sscanf(line, "%lf %lf %ld %lf", &answered, &signal, &count,
                    &answerWork);
    }
    int status = 0;
    waitpid(server, &status, 0);
    if (count < n)
    {
        answered = -1;
    }
    return report("dbus-made", made) | report("dbus-answered", answered) |
           report("dbus-answered-work", answerWork) |
           report("dbus-signal", signal);
}

// One request line on a connection of its own, as the sideband client
// library sends it, and its reply line.
bool sidebandCall(const std::string& request)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/run/ubbsim/sideband.sock",
                 sizeof addr.sun_path - 1);
    bool ok =
        fd >= 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
    char reply[512];
    while (ok)
    {
        const ssize_t got = read(fd, reply, sizeof reply);
        ok = got > 0;
        if (ok && std::memchr(reply, '\n', static_cast<size_t>(got)) != nullptr)
        {
            break;
        }
    }
    if (fd >= 0)
    {
        close(fd);
    }
    return ok;
}

int sidebandCalls(const char* line, long n)
{
    const std::string request = std::string(line) + "\n";
    return report("sideband", perOp(n, [&] { return sidebandCall(request); }));
}

// CPU microseconds of one start of argv and its run: the child's own (from
// wait4) and this process's while starting and reaping it.  The median of n
// starts, each measured alone, so that a start that a loaded machine
// stretched does not set the figure.
int spawns(long n, char** argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<double> each;
    for (long i = 0; i < n; ++i)
    {
        const double before = cpuSeconds(RUSAGE_SELF);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0)
        {
            break;
        }
        int status = 0;
        rusage child{};
        if (wait4(pid, &status, 0, &child) != pid)
        {
            break;
        }
        each.push_back(1e6 * (cpuSeconds(RUSAGE_SELF) - before +
                              seconds(child.ru_utime) +
                              seconds(child.ru_stime)));
    }
    posix_spawn_file_actions_destroy(&actions);
    if (each.size() != static_cast<size_t>(n))
    {
        return report("spawn", -1);
    }
    std::sort(each.begin(), each.end());
    std::fprintf(stderr, "idle_units: %s x%ld: min %.1f us, median %.1f us\n",
                 argv[0], n, each.front(), each[each.size() / 2]);
    return report("spawn", each[each.size() / 2]);
}

int wakeUps(long n, long periodUs)
{
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    const timespec every{periodUs / 1000000, periodUs % 1000000 * 1000};
    itimerspec period{every, every};
    if (timer < 0 || poller < 0 ||
        epoll_ctl(poller, EPOLL_CTL_ADD, timer, &event) < 0 ||
        timerfd_settime(timer, 0, &period, nullptr) < 0)
    {
        return 1;
    }
    const double us = perLoopOp(n, [&] {
        epoll_event got{};
        uint64_t expirations = 0;
        return epoll_wait(poller, &got, 1, -1) == 1 &&
               read(timer, &expirations, sizeof expirations) ==
                   sizeof expirations;
    });
    close(timer);
    close(poller);
    return report("wake", us);
}

long count(const char* text)
{
    const long n = std::strtol(text, nullptr, 10);
    return n > 0 ? n : 1;
}

// A daemon that opens the bus for each access closes it again: one open
// and its close are one operation.
int i2cOpens(int bus, long n)
{
    const std::string path = "/dev/i2c-" + std::to_string(bus);
    const double us = perOp(n, [&path] {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
        {
            std::perror(path.c_str());
            return false;
        }
        close(fd);
        return true;
    });
    return report("i2c-open", us);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc > 1 ? argv[1] : "";
    if (kind == "i2c" && argc == 5)
    {
        return i2cReads(std::atoi(argv[2]),
                        static_cast<int>(std::strtol(argv[3], nullptr, 0)),
                        count(argv[4]));
    }
    if (kind == "i2c-set" && argc == 5)
    {
        return i2cSettings(std::atoi(argv[2]),
                           static_cast<int>(std::strtol(argv[3], nullptr, 0)),
                           count(argv[4]));
    }
    if (kind == "i2c-open" && argc == 4)
    {
        return i2cOpens(std::atoi(argv[2]), count(argv[3]));
    }
    if (kind == "gpio-read" && argc == 4)
    {
        return gpioReads(argv[2], count(argv[3]));
    }
    if (kind == "gpio-request" && argc == 4)
    {
        return gpioRequests(argv[2], count(argv[3]));
    }
    if (kind == "dbus" && argc == 3)
    {
        return busCalls(count(argv[2]));
    }
    if (kind == "sideband" && argc == 4)
    {
        return sidebandCalls(argv[2], count(argv[3]));
    }
    if (kind == "spawn" && argc >= 4)
    {
        return spawns(count(argv[2]), argv + 3);
    }
    if (kind == "wake" && (argc == 3 || argc == 4))
    {
        return wakeUps(count(argv[2]), argc == 4 ? count(argv[3]) : 1000);
    }
    std::fprintf(stderr, "usage: idle_units i2c BUS ADDR N | i2c-set BUS "
                         "ADDR N | i2c-open BUS N | gpio-read "
                         "LINE N | gpio-request LINE N | dbus N | sideband "
                         "REQUEST N | spawn N PROG [ARG...] | wake N "
                         "[PERIOD_US]\n");
    return 2;
}
