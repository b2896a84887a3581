// Power capping: the cap state under powerCapMutex, the product's maximum
// from the baseboard FRU, the restore at start, the periodic re-apply, the
// power-cap file and the four property writes.  The caps go to the OAMs
// present (oamPresentMask), in index order; the file keeps its layout by
// slot.

#include "power_cap.hpp"

#include "atomic_file.hpp"
#include "bus_calls.hpp"
#include "console_log.hpp"
#include "oam_info.hpp"
#include "power_cap_devices.hpp"
#include "state.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace wellnessd
{

namespace
{

using namespace std::chrono_literals;

constexpr uint32_t unknownProductCap = 750;
constexpr uint16_t fixedUbbPower = 400;
constexpr unsigned identifyTries = 5;

struct Product
{
    const char* key;
    uint32_t watts;
};
// Tried in this order; the first key found in the product name wins.
constexpr Product products[] = {
    {" QZ700X ", 750}, {" QZ700XHF ", 850},  {" QZ708X ", 650},
    {" QZ725 ", 1000}, {" QZ725DLC ", 1200}, {" QZ725X ", 1000},
    {" QZ750 ", 1000}, {" QZ755 ", 1400},    {" QZ758 ", 785},
};

// Published values are atomics so that reads never wait for a device call;
// every change happens under powerCapMutex.
struct PowerCapState
{
    std::mutex powerCapMutex;
    std::array<std::atomic<uint32_t>, 8> gpuCap{};
    std::atomic<uint32_t> npmUbbCap{0};
    std::atomic<uint8_t> npmEnabled{0};
    std::atomic<uint16_t> perOamMaxCap{0};
    std::atomic<uint16_t> ubbFixedPower{0};
    std::atomic<uint32_t> maxGpuTotal{0};
    std::atomic<uint32_t> gpuCapTotal{0};
    std::atomic<bool> powerCapDirty{false};
    std::atomic<bool> restored{false};
    // A present OAM whose cap could not be read at start because its host
    // driver was down: its cap is taken once the driver is up.  Until then
    // its cap is 0 and the file is not written.
    std::array<bool, 8> capPending{};
    uint8_t oamCount = 0;
    uint8_t presentMask = 0; // the OAMs the caps go to, fixed at start
    uint8_t powerCapPeriod = 3;
    int fileError = 0; // of the last file write, logged once
};

PowerCapState& caps()
{
    static PowerCapState s;
    return s;
}

std::vector<uint8_t> presentOams(uint8_t mask)
{
    std::vector<uint8_t> oams;
    for (uint8_t n = 0; n < 8; ++n)
    {
        if ((mask >> n & 1u) != 0)
        {
            oams.push_back(n);
        }
    }
    return oams;
}

bool anyCapPending()
{
    const auto& pending = caps().capPending;
    return std::find(pending.begin(), pending.end(), true) != pending.end();
}

// The baseboard total counts the OAMs present only.
uint32_t presentCapTotal()
{
    PowerCapState& s = caps();
    uint32_t total = 0;
    for (uint8_t n : presentOams(s.presentMask))
    {
        total += s.gpuCap[n];
    }
    return total;
}

PowerCaps current()
{
    PowerCapState& s = caps();
    PowerCaps c;
    for (unsigned n = 0; n < 8; ++n)
    {
        c.gpu[n] = s.gpuCap[n];
    }
    c.npm = s.npmUbbCap;
    c.npmEnabled = s.npmEnabled;
    return c;
}

// ---- The file ---------------------------------------------------------

const std::string& capFile()
{
    static const std::string path = persistFiles[0].path();
    return path;
}

// The whole file, or false when it cannot be opened.
bool readWholeFile(std::string& content)
{
    const int fd = ::open(capFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    content.clear();
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0)
    {
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool ReadPowerCapFile(uint8_t* buffer, size_t offset, size_t length, int* count)
{
    std::string content;
    if (!readWholeFile(content))
    {
        return false;
    }
    const size_t from = std::min(offset, content.size());
    const size_t n = std::min(length, content.size() - from);
    std::copy_n(content.data() + from, n, buffer);
    *count = static_cast<int>(n);
    return true;
}

bool PowerCapFileMatches()
{
    PowerCapRecord record{};
    int count = 0;
    return ReadPowerCapFile(record.data(), 0, record.size(), &count) &&
           count == static_cast<int>(record.size()) &&
           record == EncodePowerCaps(current());
}

// Replaces bytes [offset, offset + length) of the file at once (a new file
// renamed over it, flushed); bytes beyond stay as they were, and a file
// that is gone is written anew.  False when the bytes are not on disk; the
// error is logged once until a write succeeds again.
bool WritePowerCapFile(const uint8_t* buffer, size_t offset, size_t length)
{
    std::string content;
    if (!readWholeFile(content))
    {
        content.clear();
        ::mkdir(persistFiles[0].folder, 0755);
    }
    if (content.size() < offset + length)
    {
        content.resize(offset + length, '\0');
    }
    std::copy_n(buffer, length, content.begin() + static_cast<long>(offset));
    int& lastError = caps().fileError;
    const int err = common::writeFileAtomic(capFile(), content, 0644);
    if (err != 0 && err != lastError)
    {
        WELLNESS_LOG(3) << "Failed to write " << capFile() << ": "
                        << std::strerror(err);
    }
    lastError = err;
    return err == 0;
}

bool writeRecord()
{
    const PowerCapRecord record = EncodePowerCaps(current());
    return WritePowerCapFile(record.data(), 0, record.size());
}

void createCapFile()
{
    ::mkdir(persistFiles[0].folder, 0755);
    const int fd = ::open(capFile().c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        ::close(fd);
    }
}

// ---- Identification ---------------------------------------------------

using SubTree =
    std::map<std::string, std::map<std::string, std::vector<std::string>>>;

uint32_t identifyPowerCapProduct()
{
    try
    {
        SubTree tree;
        auto mapper =
            sdbus::createProxy(threadBus(), "xyz.openbmc_project.ObjectMapper",
                               "/xyz/openbmc_project/object_mapper");
        mapper->callMethod("GetSubTree")
            .onInterface("xyz.openbmc_project.ObjectMapper")
            .withArguments(
                std::string("/xyz/openbmc_project/FruDevice"), int32_t{0},
                std::vector<std::string>{"xyz.openbmc_project.FruDevice"})
            .storeResultsTo(tree);
        std::string name;
        for (const auto& [path, services] : tree)
        {
            if (path.find("UBB") == std::string::npos)
            {
                continue;
            }
            const auto all =
                getAllProperties("xyz.openbmc_project.FruDevice", path, "");
            const auto it = all.find("PRODUCT_PRODUCT_NAME");
            if (it != all.end() &&
                it->second.containsValueOfType<std::string>())
            {
                name = it->second.get<std::string>();
                break;
            }
        }
        std::string key;
        const uint32_t watts = PowerCapOfProduct(name, &key);
        if (watts != 0)
        {
            WELLNESS_LOG(6) << "Product identified from FRU data: " << key
                            << ", using power cap " << watts;
        }
        return watts;
    }
    catch (const sdbus::Error&)
    {
        return 0;
    }
}

void rescanFruDevice()
{
    try
    {
        auto fru =
            sdbus::createProxy(threadBus(), "xyz.openbmc_project.FruDevice",
                               "/xyz/openbmc_project/FruDevice");
        fru->callMethod("ReScan").onInterface(
            "xyz.openbmc_project.FruDeviceManager");
    }
    catch (const sdbus::Error&)
    {
        WELLNESS_LOG(4) << "Error Rescan FruDevice";
    }
}

uint32_t identifyWithRescans()
{
    uint32_t watts = identifyPowerCapProduct();
    for (unsigned tries = 0; watts == 0; ++tries)
    {
        WELLNESS_LOG(4) << "Product is not identified from FRU. Performing "
                           "ReScan. Retry count: "
                        << tries;
        rescanFruDevice();
        common::time::sleepFor(1s);
        watts = identifyPowerCapProduct();
        if (watts == 0 && tries + 1 == identifyTries)
        {
            watts = unknownProductCap;
        }
    }
    return watts;
}

// ---- Start and restore --------------------------------------------------

// Marks the record for rewriting when a saved cap is corrected.
bool takeSavedCaps(const PowerCaps& saved)
{
    PowerCapState& s = caps();
    bool corrected = false;
    for (unsigned n = 0; n < 8; ++n)
    {
        uint32_t cap = saved.gpu[n];
        if ((s.presentMask >> n & 1u) != 0 &&
            (cap == unknownProductCap || cap > s.perOamMaxCap))
        {
            cap = s.perOamMaxCap;
            corrected = true;
        }
        s.gpuCap[n] = cap; // absent slots keep what the file holds
    }
    uint32_t npm = saved.npm;
    if (npm > s.maxGpuTotal)
    {
        npm = s.maxGpuTotal;
        corrected = true;
    }
    s.npmUbbCap = npm;
    s.npmEnabled = saved.npmEnabled != 0 ? 1 : 0;
    corrected = corrected || saved.npmEnabled > 1;
    WELLNESS_LOG(6) << "Read NPM status from file: " << unsigned{s.npmEnabled};
    return corrected;
}

void capsFromDevices()
{
    PowerCapState& s = caps();
    for (uint8_t n : presentOams(s.presentMask))
    {
        // With the driver down the device answers no limit: that is no cap.
        if (!state().hostDriverUp[n])
        {
            s.gpuCap[n] = 0;
            s.capPending[n] = true;
            continue;
        }
        s.gpuCap[n] = std::min<uint32_t>(s.perOamMaxCap, GetOamPowerLimit(n));
    }
    const uint32_t limit = GetNpmPowerLimit();
    s.npmUbbCap = limit == noPowerLimit ? s.maxGpuTotal.load()
                                        : std::min(s.maxGpuTotal.load(), limit);
    s.npmEnabled = GetNpmStatus() ? 1 : 0;
    WELLNESS_LOG(6) << "Initialized NPM status to: " << unsigned{s.npmEnabled};
    if (anyCapPending())
    {
        s.powerCapDirty = true; // written once every cap is taken
        return;
    }
    if (!writeRecord())
    {
        s.powerCapDirty = true; // the period tries again
    }
}

bool RestorePowerCaps()
{
    PowerCapState& s = caps();
    PowerCapRecord record{};
    int count = 0;
    if (!ReadPowerCapFile(record.data(), 0, record.size(), &count))
    {
        createCapFile();
        capsFromDevices();
    }
    else if (count == static_cast<int>(record.size()))
    {
        WELLNESS_LOG(6) << "Successfully read power cap data from file";
        if (takeSavedCaps(DecodePowerCaps(record)) && !writeRecord())
        {
            s.powerCapDirty = true; // the period tries again
        }
    }
    else
    {
        capsFromDevices();
    }
    for (uint8_t n : presentOams(s.presentMask))
    {
        if (!s.capPending[n])
        {
            SetOamPowerLimit(n, s.gpuCap[n]);
        }
    }
    s.gpuCapTotal = presentCapTotal();
    const bool result = SetNpmStatus(s.npmEnabled != 0);
    if (s.npmEnabled != 0)
    {
        SetNpmPowerLimit(s.npmUbbCap);
        WELLNESS_LOG(6) << "Applied NPM power cap to hardware: "
                        << s.npmUbbCap.load() << "W";
    }
    return result;
}

// ---- The period -----------------------------------------------------------

// The cap of an OAM whose driver was down at start is its limit once the
// driver is up, as the restore would have taken it.
void takePendingCaps()
{
    PowerCapState& s = caps();
    for (uint8_t n : presentOams(s.presentMask))
    {
        std::lock_guard lock(s.powerCapMutex);
        if (!s.capPending[n] || !state().hostDriverUp[n])
        {
            continue;
        }
        const uint32_t limit = GetOamPowerLimit(n);
        if (limit == noPowerLimit)
        {
            continue; // asked again next period
        }
        s.gpuCap[n] = std::min<uint32_t>(s.perOamMaxCap, limit);
        s.capPending[n] = false;
        s.gpuCapTotal = presentCapTotal();
        s.powerCapDirty = true;
        SetOamPowerLimit(n, s.gpuCap[n]);
    }
}

void reapplyCaps()
{
    PowerCapState& s = caps();
    bool npmOn = s.npmEnabled != 0;
    if (state().hostDriverUp[0])
    {
        std::lock_guard lock(s.powerCapMutex);
        npmOn = s.npmEnabled != 0;
        if (GetNpmStatus() != npmOn)
        {
            SetNpmStatus(npmOn);
        }
    }
    if (npmOn)
    {
        std::lock_guard lock(s.powerCapMutex);
        if (s.npmUbbCap < GetNpmPowerLimit())
        {
            SetNpmPowerLimit(s.npmUbbCap);
        }
        return;
    }
    for (uint8_t n : presentOams(s.presentMask))
    {
        {
            std::lock_guard lock(s.powerCapMutex);
            if (!s.capPending[n] && s.gpuCap[n] < GetOamPowerLimit(n))
            {
                SetOamPowerLimit(n, s.gpuCap[n]);
            }
        }
        common::time::sleepFor(1ms);
    }
}

void updateFileIfDirty()
{
    PowerCapState& s = caps();
    if (!s.powerCapDirty)
    {
        return;
    }
    std::lock_guard lock(s.powerCapMutex);
    if (anyCapPending())
    {
        return; // a cap of no device would be restored as a real one
    }
    if (!PowerCapFileMatches())
    {
        if (!writeRecord())
        {
            return; // still dirty: the next period tries again
        }
        WELLNESS_LOG(6) << "Power cap file updated";
    }
    s.powerCapDirty = false;
}

// A write that arrives before the caps are known changes nothing.
bool ready(const char* property, uint32_t value)
{
    if (caps().restored)
    {
        return true;
    }
    WELLNESS_LOG(4) << "Power caps are not initialized yet: write of " << value
                    << " to " << property << " ignored";
    return false;
}

uint32_t clampTotal(uint32_t watts)
{
    PowerCapState& s = caps();
    return watts <= s.ubbFixedPower
               ? 0
               : std::min<uint32_t>(watts - s.ubbFixedPower, s.maxGpuTotal);
}

} // namespace

PowerCapRecord EncodePowerCaps(const PowerCaps& c)
{
    PowerCapRecord r{};
    auto put = [&r](size_t at, uint32_t v) {
        for (unsigned b = 0; b < 4; ++b)
        {
            r[at + b] = static_cast<uint8_t>(v >> (8 * b));
        }
    };
    for (unsigned n = 0; n < 8; ++n)
    {
        put(4 * n, c.gpu[n]);
    }
    put(32, c.npm);
    r[36] = c.npmEnabled;
    return r;
}

PowerCaps DecodePowerCaps(const PowerCapRecord& r)
{
    auto get = [&r](size_t at) {
        return static_cast<uint32_t>(r[at]) | uint32_t{r[at + 1]} << 8 |
               uint32_t{r[at + 2]} << 16 | uint32_t{r[at + 3]} << 24;
    };
    PowerCaps c;
    for (unsigned n = 0; n < 8; ++n)
    {
        c.gpu[n] = get(4 * n);
    }
    c.npm = get(32);
    c.npmEnabled = r[36];
    return c;
}

uint32_t PowerCapOfProduct(const std::string& name, std::string* key)
{
    for (const Product& p : products)
    {
        if (name.find(p.key) != std::string::npos)
        {
            if (key != nullptr)
            {
                *key = p.key;
            }
            return p.watts;
        }
    }
    return 0;
}

std::array<uint32_t, 8> ShareCap(uint32_t total, uint8_t presentMask)
{
    std::array<uint32_t, 8> share{};
    const auto oams = presentOams(presentMask);
    if (oams.empty())
    {
        return share;
    }
    const uint32_t each = total / static_cast<uint32_t>(oams.size());
    uint32_t rest = total % static_cast<uint32_t>(oams.size());
    for (uint8_t n : oams)
    {
        share[n] = each + (rest > 0 ? 1 : 0);
        rest -= rest > 0 ? 1 : 0;
    }
    return share;
}

void PowerCap_Task()
{
    WELLNESS_LOG(6) << "*** Starting PowerCap_Task***";
    while (GetBasePowerStatus() != 1)
    {
        common::time::sleepFor(1s);
    }
    // The restore's device calls are gated on the host drivers. After a
    // restart on a powered board this thread gets here at once, possibly
    // before the main thread has read the drivers' state: wait for it, or
    // the saved caps would never reach the devices.
    while (!state().hostDriverStatusRead)
    {
        common::time::sleepFor(100ms);
    }
    const uint32_t watts = identifyWithRescans();
    PowerCapState& s = caps();
    s.powerCapPeriod = 3;
    s.presentMask = state().oamPresentMask;
    s.oamCount = static_cast<uint8_t>(std::popcount(s.presentMask));
    s.perOamMaxCap = static_cast<uint16_t>(watts);
    s.ubbFixedPower = fixedUbbPower;
    s.maxGpuTotal = watts * s.oamCount;
    RestorePowerCaps();
    s.restored = true;
    while (true)
    {
        takePendingCaps();
        reapplyCaps();
        updateFileIfDirty();
        common::time::sleepFor(std::chrono::seconds(s.powerCapPeriod));
    }
}

uint32_t GpuPowerCap(unsigned gpu)
{
    return gpu < 8 ? caps().gpuCap[gpu].load() : 0;
}

uint32_t UbbPowerCap()
{
    return caps().ubbFixedPower + caps().gpuCapTotal;
}

uint32_t NpmUbbPowerCap()
{
    return caps().ubbFixedPower + caps().npmUbbCap;
}

bool NpmEnabled()
{
    return caps().npmEnabled != 0;
}

void SetGpuPowerCap(unsigned gpu, uint32_t watts)
{
    PowerCapState& s = caps();
    const std::string name = "GPU_" + std::to_string(gpu) + "_POWER_CAP";
    if (gpu >= 8 || watts == s.gpuCap[gpu] || !ready(name.c_str(), watts))
    {
        return;
    }
    std::lock_guard lock(s.powerCapMutex);
    const uint32_t cap = std::min<uint32_t>(watts, s.perOamMaxCap);
    // An absent slot keeps the cap for its OAM's return; the total counts
    // the OAMs present only.
    s.gpuCap[gpu] = cap;
    s.capPending[gpu] = false;
    s.gpuCapTotal = presentCapTotal();
    s.powerCapDirty = true;
    SetOamPowerLimit(static_cast<uint8_t>(gpu), cap);
}

void SetUbbPowerCap(uint32_t watts)
{
    PowerCapState& s = caps();
    if (watts == UbbPowerCap() || !ready("UBB_POWER_CAP", watts))
    {
        return;
    }
    std::lock_guard lock(s.powerCapMutex);
    const uint32_t total = clampTotal(watts);
    s.gpuCapTotal = total;
    const auto share = ShareCap(total, s.presentMask);
    for (uint8_t n : presentOams(s.presentMask))
    {
        s.gpuCap[n] = share[n];
        s.capPending[n] = false;
        SetOamPowerLimit(n, share[n]);
    }
    s.powerCapDirty = true;
}

void SetNpmUbbPowerCap(uint32_t watts)
{
    PowerCapState& s = caps();
    if (watts == NpmUbbPowerCap() || !ready("NPM_UBB_POWER_CAP", watts))
    {
        return;
    }
    std::lock_guard lock(s.powerCapMutex);
    s.npmUbbCap = clampTotal(watts);
    SetNpmPowerLimit(s.npmUbbCap);
    s.powerCapDirty = true;
}

void SetNpmEnabled(bool enabled)
{
    PowerCapState& s = caps();
    if (!ready("NPMStatus", enabled ? 1 : 0))
    {
        return;
    }
    std::lock_guard lock(s.powerCapMutex);
    s.npmEnabled = enabled ? 1 : 0;
    SetNpmStatus(enabled);
    s.powerCapDirty = true;
}

} // namespace wellnessd
