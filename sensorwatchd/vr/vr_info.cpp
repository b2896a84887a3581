/*
 * Turns the text of a vr_config.json into VrInfo records and holds the rail lists that other
 * threads read. parseVrConfigText walks the VRConfigs entries and has getVrInfoFromRecord check
 * and convert each one, keeping those that pass. The finished lists sit behind one shared pointer
 * to const data: readers take a snapshot with vrInfoLists, and both writers, publishVrInfo and
 * setOamVrAddress, put a new object in its place instead of editing the old one. publishLock
 * guards the pointer, so a snapshot can be read without a lock.
 */
#include "vr_info.hpp"

#include "json_depth.hpp"
#include "logging.hpp"

#include <systemd/sd-journal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace sensorwatchd
{

namespace
{

#define VR_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

// Compared exactly, case included; a text that is not listed here fails its record.
const std::pair<const char*, VrModel> modelTexts[] = {
    {"LM5066I", LM5066I}, {"MP9941", MP9941}, {"MPS2861", MPS2861},
    {"MPS2862", MPS2862}, {"MP2869", MP2869}, {"MPC12109", MPC12109},
    {"DELTA", DELTA},     {"TDA", TDA},       {"XDPE", XDPE},
    {"XDP710", XDP710},
};

// A record's failure, straight to the journal at error with its location.
int recordFails(const std::string& text, unsigned line)
{
    // The line comes from the caller, so that the journal points at the check that failed and not
    // at this function.
    sd_journal_send("MESSAGE=%s\n", text.c_str(), "PRIORITY=3", "CODE_FILE=%s",
                    __FILE__, "CODE_LINE=%u", line,
                    "CODE_FUNC=getVrInfoFromRecord", nullptr);
    return 1;
}

// Gives nullptr both for a missing key and for a record that is not an object. The pointer leads
// into record and is valid only as long as record is.
const nlohmann::json* member(const nlohmann::json& record, const char* key)
{
    if (!record.is_object())
    {
        return nullptr;
    }
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// strtoul in base 16 with its own failures made visible: no digit at all,
// or beyond the range of unsigned long.
bool parseHexAddress(const std::string& text, unsigned long& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(begin, &end, 16);
    // Text after the digits is accepted: "0x5A" and "5A zz" both give 0x5A.
    return end != begin && errno != ERANGE;
}

// Returns 0 when all four fields were taken, else 1. The fields are filled in turn, so after a
// failure out may be half filled and must not be used.
int getVrInfoFromRecord(VrInfo& out, const nlohmann::json& record)
{
    const nlohmann::json* name = member(record, "Name");
    if (name == nullptr)
    {
        return recordFails("Json file doesnt have Name. Update aborted",
                           __LINE__);
    }
    // get<std::string>() throws on a value of another type, so the type is tested first.
    if (!name->is_string())
    {
        return recordFails("Json file Name is not a text. Record skipped",
                           __LINE__);
    }
    out.name = name->get<std::string>();

    const nlohmann::json* page = member(record, "Page");
    if (page == nullptr)
    {
        return recordFails("Json file doesnt have Page. Update aborted",
                           __LINE__);
    }
    // Only the text "1" selects page 1; the number 1 and any other value give page 0.
    out.page = *page == "1" ? 1 : 0;

    const nlohmann::json* address = member(record, "SlaveAddress");
    if (address == nullptr)
    {
        return recordFails(
            "Json file doesnt have Slave Address. Update aborted", __LINE__);
    }
    unsigned long parsed = 0;
    if (!address->is_string() ||
        !parseHexAddress(address->get<std::string>(), parsed))
    {
        return recordFails("Invalid slave address " + address->dump() +
                               " in json records. Record skipped",
                           __LINE__);
    }
    // Keeps the low byte: "0x140" becomes 0x40.
    out.address = static_cast<uint8_t>(parsed & 0xFF);

    const nlohmann::json* model = member(record, "Model");
    if (model == nullptr)
    {
        return recordFails("Json file doesnt have Model Number. Update aborted",
                           __LINE__);
    }
    if (model->is_string())
    {
        const std::string text = model->get<std::string>();
        for (const auto& [modelText, code] : modelTexts)
        {
            if (text == modelText)
            {
                out.model = code;
                return 0;
            }
        }
    }
    // dump() renders a value of any type, so a model that is not a text can still be shown in the
    // message.
    const std::string shown =
        model->is_string() ? model->get<std::string>() : model->dump();
    return recordFails("Invalid model number \"" + shown +
                           "\" in json records. Update aborted",
                       __LINE__);
}

std::mutex publishLock;
std::shared_ptr<const VrInfoLists> published =
    std::make_shared<const VrInfoLists>();

} // namespace

std::shared_ptr<const VrInfoLists> vrInfoLists()
{
    std::lock_guard lock(publishLock);
    return published;
}

void publishVrInfo(VrInfoLists lists)
{
    // Built before the lock is taken, so readers do not wait for the allocation.
    auto next = std::make_shared<const VrInfoLists>(std::move(lists));
    std::lock_guard lock(publishLock);
    published = std::move(next);
}

void setOamVrAddress(unsigned oam, const std::string& name, uint8_t address)
{
    // Held from the copy to the swap; otherwise lists published in between, or another address
    // change, would be overwritten by a copy of the older state.
    std::lock_guard lock(publishLock);
    if (oam >= published->oam.size())
    {
        return;
    }
    // Snapshots already handed out keep the old address; their holders see the new one after
    // calling vrInfoLists again.
    auto next = std::make_shared<VrInfoLists>(*published);
    for (VrInfo& record : next->oam[oam])
    {
        if (record.name == name)
        {
            record.address = address;
            break;
        }
    }
    published = std::move(next);
}

bool parseVrConfigText(std::vector<VrInfo>& list, const std::string& text,
                       const std::string& path, bool ubb)
{
    // One value from the start; whatever follows it is not read.
    const nlohmann::json document =
        common::json::parseBounded(text, false, nullptr, false);
    if (document.is_discarded())
    {
        VR_LOG(3) << "Could not parse VR config file " << path
                  << ": not JSON, or nested deeper than "
                  << common::json::maxNesting << " levels";
        return false;
    }
    // A document that is just null passes as one without rails.
    if (!document.is_object() && !document.is_null())
    {
        VR_LOG(3) << "Could not parse VR config file " << path
                  << ": the top level is not an object";
        return false;
    }
    const nlohmann::json* records =
        document.is_object() ? member(document, "VRConfigs") : nullptr;
    // No VRConfigs, or a null one, is a valid file that adds nothing to list.
    if (records == nullptr || records->is_null())
    {
        return true;
    }
    // An object is accepted too: the loop then visits its values and ignores their keys.
    if (!records->is_array() && !records->is_object())
    {
        VR_LOG(3) << "Could not parse VR config file " << path
                  << ": VRConfigs is not a list";
        return false;
    }
    for (const auto& record : *records)
    {
        VrInfo info;
        // A failed record is left out and the loop goes on, so one bad entry does not cost the
        // board its other rails.
        if (getVrInfoFromRecord(info, record) == 0)
        {
            list.push_back(std::move(info));
        }
        else if (ubb)
        {
            VR_LOG(6) << "Could not parse record";
        }
    }
    return true;
}

} // namespace sensorwatchd
