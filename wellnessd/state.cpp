/*
 * Builds the single shared State and the lists of sensor object paths that belong to each OAM.
 * state() creates the object on its first call and fills both path lists of all eight OAMs before
 * handing it out, so readers need no lock for them. OamInfoList and PublishedText pass data from
 * one writing thread to readers through an atomic that is stored after the data and loaded before
 * it.
 */
#include "state.hpp"

namespace wellnessd
{

namespace
{

const char* const sensorRoot = "/xyz/openbmc_project/sensors/";

const char* const statusRails[] = {
    "04_HBM_B_VR",    "04_HBM_D_VR",
    "085_HBM_VR",     "085_USR_VR",
    "11_E32_VR",      "11_HBM_B_VR",
    "11_HBM_D_VR",    "GPUIO_A_VR",
    "GPUIO_C_VR",     "IBC",
    "IBC_2",          "VDD18_VR",
    "VDDCR_SOC_A_VR", "VDDCR_SOC_C_VR",
    "VDDCR_VDD0_VR",  "VDDCR_VDD1_VR",
    "VDDCR_VDD2_VR",  "VDDCR_VDD3_VR",
};

// Not the same set as statusRails: VDDCR_VDD3_VR has a status, a temperature and a current entry,
// but no voltage entry, which makes 17 names here against 18 there.
const char* const voltageRails[] = {
    "VDDCR_VDD2_VR",
    "085_HBM_VR",
    "04_HBM_D_VR",
    "VDDCR_SOC_A_VR",
    "VDDCR_SOC_C_VR",
    "GPUIO_C_VR",
    "11_HBM_B_VR",
    "VDDCR_VDD0_VR",
    "VDDCR_VDD1_VR",
    "04_HBM_B_VR",
    "085_USR_VR",
    "11_HBM_D_VR",
    "IBC",
    "IBC_2",
    "GPUIO_A_VR",
    "VDD18_VR",
    "11_E32_VR",
};

// "@" stands for OAM_<n>, "#" for GPU_<n>; other names are shared.
const char* const temperatures[] = {
    "@_085_USR_VR_TEMP",
    "@_VDD18_VR_TEMP",
    "@_11_HBM_D_VR_TEMP",
    "@_VDDCR_VDD3_VR_TEMP",
    "@_085_HBM_VR_TEMP",
    "@_11_HBM_B_VR_TEMP",
    "@_VDDCR_VDD2_VR_TEMP",
    "@_IBC_TEMP",
    "@_IBC_2_TEMP",
    "@_VDDCR_VDD0_VR_TEMP",
    "@_VDDCR_SOC_A_VR_TEMP",
    "@_VDDCR_SOC_C_VR_TEMP",
    "@_GPUIO_A_VR_TEMP",
    "GPU_WARMEST_DIE_TEMP",
    "@_04_HBM_D_VR_TEMP",
    "GPU_WARMEST_MEMORY_TEMP",
    "@_GPUIO_C_VR_TEMP",
    "@_11_E32_VR_TEMP",
    "#_DIE_TEMP",
    "@_04_HBM_B_VR_TEMP",
    "@_VDDCR_VDD1_VR_TEMP",
    "#_MEMORY_TEMP",
};

const char* const currentRails[] = {
    "085_HBM_VR",
    "VDDCR_VDD3_VR",
    "04_HBM_B_VR",
    "GPUIO_A_VR",
    "11_HBM_B_VR",
    "VDD18_VR",
    "04_HBM_D_VR",
    "VDDCR_VDD2_VR",
    "11_E32_VR",
    "085_USR_VR",
    "VDDCR_VDD0_VR",
    "11_HBM_D_VR",
    "IBC",
    "IBC_2",
    "GPUIO_C_VR",
    "VDDCR_SOC_A_VR",
    "VDDCR_SOC_C_VR",
    "VDDCR_VDD1_VR",
};

// With oam 3, "@_IBC_TEMP" becomes "OAM_3_IBC_TEMP" and "#_DIE_TEMP" becomes "GPU_3_DIE_TEMP",
// while "GPU_WARMEST_DIE_TEMP" comes back unchanged.
std::string expand(const std::string& pattern, unsigned oam)
{
    std::string out;
    for (char c : pattern)
    {
        if (c == '@')
        {
            out += "OAM_" + std::to_string(oam);
        }
        else if (c == '#')
        {
            out += "GPU_" + std::to_string(oam);
        }
        else
        {
            out += c;
        }
    }
    return out;
}

} // namespace

const std::array<PersistFile, 2> persistFiles{{
    {"/var/lib/wellnessd", "power_cap"},
    {"/var/log", "rf_event_log_index"},
}};

void OamInfoList::append(OamInfoRecord record)
{
    // A ninth record is dropped. Growing past the reserved capacity would move the storage under
    // readers that hold a pointer from find().
    if (records_.size() >= oamCount)
    {
        return;
    }
    records_.push_back(std::move(record));
    // The release store comes after push_back and pairs with the acquire load in find(), so a
    // reader that sees the new count also sees the finished record.
    published_.store(records_.size(), std::memory_order_release);
}

// Searches by oamIndex, since a record's position in the list need not be its OAM number. Reading
// records_.size() here would race with append(), hence the published count.
const OamInfoRecord* OamInfoList::find(unsigned oam) const
{
    const size_t n = published_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
    {
        if (records_[i].oamIndex == oam)
        {
            return &records_[i];
        }
    }
    return nullptr;
}

void PublishedText::set(std::string text)
{
    // A second call must not touch text_, because a reader that has seen ready_ may be copying it
    // without a lock.
    if (ready_.load(std::memory_order_acquire))
    {
        return; // handed over once
    }
    text_ = std::move(text);
    ready_.store(true, std::memory_order_release);
}

std::string PublishedText::get() const
{
    // Until set() has finished, readers get an empty string and text_ is not touched.
    return ready_.load(std::memory_order_acquire) ? text_ : std::string();
}

State& state()
{
    // The object is never deleted, so threads still running while the process exits keep a valid
    // State. The initialisation of a local static runs once even when several threads arrive
    // together.
    static State* s = [] {
        auto* created = new State;
        for (unsigned n = 0; n < oamCount; ++n)
        {
            created->oamHealth[n].statusPaths = statusPathsOf(n);
            created->oamHealth[n].sensorPaths = sensorPathsOf(n);
        }
        return created;
    }();
    return *s;
}

std::vector<std::string> statusPathsOf(unsigned oam)
{
    std::vector<std::string> paths;
    for (const char* rail : statusRails)
    {
        paths.push_back(std::string(sensorRoot) + "status/OAM_" +
                        std::to_string(oam) + "_" + rail + "_STATUS");
    }
    return paths;
}

// Yields 68 paths: 10 listed first, 17 voltages, 1 shared temperature, 22 temperatures and 18
// currents.
std::vector<std::string> sensorPathsOf(unsigned oam)
{
    static const char* const pairs[] = {"0_1", "2_3", "4_5", "6_7"};
    // Two neighbouring OAMs share the sensors named by p and four share those named by q. For OAM
    // 5, 5 / 2 gives index 2, so p is "4_5" and q is "4_5_6_7"; the modulo keeps the index inside
    // the table.
    const std::string p = pairs[(oam / 2) % 4];
    const std::string q = oam < 4 ? "0_1_2_3" : "4_5_6_7";
    const std::string n = std::to_string(oam);
    const std::string root = sensorRoot;
    std::vector<std::string> paths{
        root + "voltage/OAM_" + q + "_3V3_VR_VOLTAGE",
        root + "status/OAM_" + q + "_3V3_VR_STATUS",
        root + "status/OAM_" + p + "_HSC_STATUS",
        root + "voltage/OAM_" + p + "_HSC_VOLTAGE",
        root + "current/OAM_" + p + "_HSC_CURRENT",
        root + "temperature/OAM_" + p + "_HSC_TEMP",
        root + "temperature/OAM_" + q + "_3V3_VR_TEMP",
        root + "current/OAM_" + q + "_3V3_VR_CURRENT",
        root + "power/GPU_TOTAL_POWER",
        root + "power/GPU_" + n + "_POWER",
    };
    for (const char* rail : voltageRails)
    {
        paths.push_back(root + "voltage/OAM_" + n + "_" + rail + "_VOLTAGE");
    }
    paths.push_back(root + "temperature/GPU_WARMEST_HSC_TEMP");
    for (const char* t : temperatures)
    {
        paths.push_back(root + "temperature/" + expand(t, oam));
    }
    for (const char* rail : currentRails)
    {
        paths.push_back(root + "current/OAM_" + n + "_" + rail + "_CURRENT");
    }
    return paths;
}

} // namespace wellnessd
