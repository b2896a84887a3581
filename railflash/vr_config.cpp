/*
 * Turns the text of vr_config.json into a list of record results that own their data.
 * parseVrConfig checks the outer shape first, then gives each array element to a RecordReader,
 * which checks the members in a fixed order and stops at the first bad one. Problems come back as
 * error text with a source place: in VrConfig for the whole file, in RecordRead for one record.
 * The JSON document lives just as long as the call, so values are copied out of it.
 */
#include "vr_config.hpp"

#include "config_file.hpp"
#include "hex.hpp"
#include "json_depth.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace rf
{

namespace
{

using nlohmann::json;
using Here = SourcePlace;

// A string member: nullopt when absent; wrong set when it is not a string.
std::optional<std::string> textOf(const json& record, const char* key,
                                  bool& wrong)
{
    auto it = record.find(key);
    if (it == record.end())
    {
        return std::nullopt;
    }
    if (!it->is_string())
    {
        // The flag tells a wrong type from an absent member, as both return nullopt. It is set
        // here but not cleared, so a caller that shares it between keys must stop once it is set.
        wrong = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// 7-bit addresses a regulator can have: the general call, the bus
// protocol codes and the 10-bit prefixes are not device addresses.
constexpr uint32_t minSlaveAddress = 0x03;
constexpr uint32_t maxSlaveAddress = 0x77;

// The limit is tested before the cast, since 0x100000000 would otherwise be cut to 0 and pass as a
// valid value.
std::optional<uint32_t> hex32(const std::string& text)
{
    auto value = leadingHex(text);
    if (!value || *value > UINT32_MAX)
    {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
}

// Reads one record. It keeps references to the JSON value and the mode word, so both must outlive
// it; parseVrConfig uses it as a temporary within one statement.
class RecordReader
{
  public:
    RecordReader(const json& record, const std::string& mode) :
        record(record), mode(mode)
    {}

    RecordRead read()
    {
        RecordRead out;
        // Looked at before everything else, so a disabled record may lack all other members. The
        // const operator[] below needs the key to exist, which contains() has established.
        if (record.is_object() && record.contains("UpdateEnabled"))
        {
            const json& enabled = record["UpdateEnabled"];
            if (!enabled.is_string())
            {
                return invalid("UpdateEnabled");
            }
            if (enabled.get<std::string>() == "false")
            {
                out.kind = RecordRead::Kind::skip;
                return out;
            }
            // This mark lives in out and is returned with a handled record. A refusal builds a new
            // RecordRead, so a refused record is not counted.
            out.counted = true;
        }
        if (!record.is_object())
        {
            return fail("Json file doesnt have Slave Address." + mode +
                        "aborted.");
        }
        VrRecord& r = out.record;
        // One flag serves all keys below, which works because each step returns as soon as it is
        // set.
        bool wrong = false;
        auto address = textOf(record, "SlaveAddress", wrong);
        if (!address)
        {
            return wrong ? invalid("SlaveAddress")
                         : fail("Json file doesnt have Slave Address." + mode +
                                "aborted.");
        }
        auto addressValue = hex32(*address);
        // The range is checked on the 32-bit value, so 0x10060 is refused here and the cast below
        // cannot lose bits.
        if (!addressValue || *addressValue < minSlaveAddress ||
            *addressValue > maxSlaveAddress)
        {
            return invalid("SlaveAddress");
        }
        r.slaveAddress = static_cast<uint16_t>(*addressValue);
        auto model = textOf(record, "Model", wrong);
        if (!model)
        {
            return wrong ? invalid("Model")
                         : fail("Json file doesnt have Model Number." + mode +
                                "aborted.");
        }
        r.model = *model;
        auto crc = textOf(record, "CRC", wrong);
        if (!crc)
        {
            return wrong ? invalid("CRC")
                         : fail("Json file doesnt have CRC value." + mode +
                                "aborted.");
        }
        auto crcValue = hex32(*crc);
        if (!crcValue)
        {
            return invalid("CRC");
        }
        r.expectedCrc = *crcValue;
        auto file = textOf(record, "ConfigFile", wrong);
        if (!file)
        {
            return wrong ? invalid("ConfigFile")
                         : fail("Json file doesnt have ConfigFile details." +
                                mode + "aborted.");
        }
        // The name must not lead out of the configuration folder: "../../etc/shadow" and "a/b.hex"
        // are both refused. This has its own message so that the rejected name appears in it.
        if (!isPlainFileName(*file))
        {
            return fail("ConfigFile '" + *file +
                        "' is not a file name inside the VR config folder." +
                        mode + " aborted.");
        }
        r.configFile = *file;
        auto type = textOf(record, "UpdateType", wrong);
        // This member is optional, so nullopt alone is no error; just a value that is not a string
        // is.
        if (wrong)
        {
            return invalid("UpdateType");
        }
        // An absent type is taken as the default and the record goes on;
        // the run logs that before any later key's error.
        r.updateTypeDefaulted = !type;
        r.updateType = type.value_or("CONFIG");
        // From here on each refusal passes updateTypeDefaulted along, because fail() starts from
        // an empty record and the mark would otherwise be lost.
        auto processor = textOf(record, "Processor", wrong);
        if (!processor)
        {
            return wrong ? invalid("Processor", r.updateTypeDefaulted)
                         : fail("Processor type doesn't match. Please enter "
                                "UBB or OAM in the config file",
                                r.updateTypeDefaulted);
        }
        r.processor = *processor;
        auto name = textOf(record, "Name", wrong);
        if (!name)
        {
            return wrong
                       ? invalid("Name", r.updateTypeDefaulted)
                       : fail("Json file doesnt have Name." + mode + "aborted",
                              r.updateTypeDefaulted);
        }
        r.name = *name;
        // The kind starts as invalid and changes once all members have been accepted.
        out.kind = RecordRead::Kind::handle;
        return out;
    }

  private:
    // typeDefaulted: "UpdateType" was found absent before the refusal.
    static RecordRead fail(std::string text, bool typeDefaulted = false,
                           Here at = Here::here())
    {
        // A fresh result drops the fields read so far, so a caller cannot mistake a half-read
        // record for a usable one.
        RecordRead out;
        out.kind = RecordRead::Kind::invalid;
        out.error = std::move(text);
        out.errorAt = at;
        out.record.updateTypeDefaulted = typeDefaulted;
        return out;
    }

    // The default for at is evaluated where invalid() is called, so it names the check in read().
    // It must be handed on to fail(), whose own default would name this function for each bad
    // value.
    RecordRead invalid(const std::string& key, bool typeDefaulted = false,
                       Here at = Here::here())
    {
        return fail("Json file has an invalid " + key + " value." + mode +
                        " aborted.",
                    typeDefaulted, at);
    }

    const json& record;
    const std::string& mode;
};

} // namespace

VrConfig parseVrConfig(std::string_view text, const std::string& modeWord)
{
    VrConfig config;
    json doc = common::json::parseBounded(text);
    // Text that does not parse arrives as a discarded value, so it has to be tested before any
    // other access.
    if (doc.is_discarded())
    {
        config.error = "vr_config.json is not valid JSON";
        config.errorAt = Here::here();
        return config;
    }
    if (!doc.is_object())
    {
        config.error = "vr_config.json does not hold a JSON object";
        config.errorAt = Here::here();
        return config;
    }
    auto list = doc.find("VRConfigs");
    // A file without the list is valid and gives no records and no error.
    if (list == doc.end())
    {
        return config;
    }
    if (!list->is_array())
    {
        config.error = "VRConfigs of vr_config.json is not an array";
        config.errorAt = Here::here();
        return config;
    }
    for (const json& record : *list)
    {
        // The refused record is stored before the loop ends, so the caller finds the reason in the
        // last element.
        config.records.push_back(RecordReader(record, modeWord).read());
        if (config.records.back().kind == RecordRead::Kind::invalid)
        {
            break; // the run stops at the first bad record
        }
    }
    return config;
}

} // namespace rf
