// Journal entries with IPMI SEL fields, and SEL record ids from the SEL
// logger's files.

#include "zalvolib_internal.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>

namespace zalvolib
{
namespace
{

// Writes journal entries that carry Redfish fields and, on request, IPMI SEL fields, and works out
// the record id for a new SEL entry. Both public journal functions run through addBySysJournal and
// differ only in the name of the message id field. For a SEL event it collects the SEL fields
// first, which may read the log files under /var/log to find the last id used. No id counter is
// held in memory, so the numbering follows what those files contain. Exceptions on this path end
// as result 3, but reach the caller when the id functions are called directly.
const std::filesystem::path selLogDir = "/var/log";
const std::string selLogPrefix = "ipmi_sel";
constexpr const char* selMessageId = "b370836ccf2f4850ac5bee185b77893a";
// One below noSelRecordId, so that a real id cannot be mistaken for "none found".
constexpr unsigned int maxSelRecordId = 0xFFFE;

// Lower-case and unpadded, unlike toHexStr: 0xAB gives "ab" and 0x05 gives "5".
std::string lowerHex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

std::vector<std::string> selFields(const std::string& message,
                                   const SensorLogData& data)
{
    // Checked before the record id is looked up, so oversized data costs no file access. The
    // exception becomes result 3 in addBySysJournal.
    if (data.eventData.size() > 3)
    {
        throw std::length_error("Event data too large");
    }
    std::string hexData;
    toHexStr(data.eventData, hexData);
    std::vector<std::string> fields = {"MESSAGE=" + message, "PRIORITY=5",
                                       std::string("MESSAGE_ID=") +
                                           selMessageId};
    // With skipRecordId set the field is left out altogether and the log files are not read.
    if (!data.skipRecordId)
    {
        fields.push_back("IPMI_SEL_RECORD_ID=" +
                         std::to_string(getNewRecordId()));
    }
    fields.push_back("IPMI_SEL_RECORD_TYPE=2");
    fields.push_back("IPMI_SEL_GENERATOR_ID=20");
    fields.push_back("IPMI_SEL_SENSOR_PATH=" + data.sensorPath);
    fields.push_back("IPMI_SEL_EVENT_DIR=" + lowerHex(data.eventDirection));
    fields.push_back("IPMI_SEL_DATA=" + hexData);
    return fields;
}

int addBySysJournal(const char* idField, const CodeLocation& where,
                    const std::string& message, const SensorLogData& data,
                    const std::string& messageId, const std::string& args,
                    const std::string& originOfCondition,
                    const std::string& filePath)
{
    if (message.empty() || messageId.empty())
    {
        complain("Add NVLog fail. Too few parameters.");
        return 1;
    }
    try
    {
        std::vector<std::string> fields;
        if (data.selEvent)
        {
            // SEL events bring their own MESSAGE, with PRIORITY and MESSAGE_ID behind it; a plain
            // entry gets MESSAGE alone.
            fields = selFields(message, data);
        }
        else
        {
            fields.push_back("MESSAGE=" + message);
        }
        auto redfish = redfishFields(idField, messageId, args,
                                     originOfCondition, filePath);
        fields.insert(fields.end(), redfish.begin(), redfish.end());
        // Position 0 puts the code location in front of all the other fields.
        journalSend(fields, 0, where);
    }
    catch (const std::exception& e)
    {
        complain(std::string("failed to sd_journal_send add log fail. "
                             "ERROR= ") +
                 e.what());
        return 3;
    }
    return 0;
}

} // namespace
} // namespace zalvolib

int ZALVOLIB_AddNVLogBySYSJournal(const std::string& message,
                                  const SensorLogData& sensorData,
                                  const std::string& messageId,
                                  const std::string& args,
                                  const std::string& originOfCondition,
                                  const std::string& filePath)
{
    return zalvolib::addBySysJournal("REDFISH_NV_MESSAGE_ID", ZALVOLIB_HERE,
                                     message, sensorData, messageId, args,
                                     originOfCondition, filePath);
}

int ZALVOLIB_AddLogBySYSJournal(const std::string& message,
                                const SensorLogData& sensorData,
                                const std::string& messageId,
                                const std::string& args,
                                const std::string& originOfCondition,
                                const std::string& filePath)
{
    return zalvolib::addBySysJournal("REDFISH_MESSAGE_ID", ZALVOLIB_HERE,
                                     message, sensorData, messageId, args,
                                     originOfCondition, filePath);
}

void toHexStr(const std::vector<uint8_t>& data, std::string& out)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    // Earlier content is dropped, so a string can be reused between calls. Each byte then gives
    // two digits, high half first: 0x0A 0xFF becomes "0AFF".
    out.clear();
    out.reserve(data.size() * 2);
    for (uint8_t byte : data)
    {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
}

// Adds to the vector without clearing it, and the result tells whether the vector holds anything
// at the end; pass an empty one to learn whether log files exist.
bool getSELLogFiles(std::vector<std::filesystem::path>& files)
{
    for (const auto& entry :
         std::filesystem::directory_iterator(zalvolib::selLogDir))
    {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(zalvolib::selLogPrefix))
        {
            files.push_back(zalvolib::selLogDir / name);
        }
    }
    // Directory order is unspecified. After sorting, "ipmi_sel" stands before longer names such as
    // "ipmi_sel.1", and initializeRecordId relies on that when it takes the front file.
    std::sort(files.begin(), files.end());
    return !files.empty();
}

unsigned int initializeRecordId()
{
    std::vector<std::filesystem::path> files;
    if (!getSELLogFiles(files))
    {
        return zalvolib::noSelRecordId;
    }
    std::ifstream file(files.front());
    if (!file)
    {
        return zalvolib::noSelRecordId;
    }
    std::string line;
    std::string newest;
    // Reads to the end and keeps the last line. An empty file leaves newest empty, which
    // selRecordIdOfLine answers with noSelRecordId.
    while (std::getline(file, line))
    {
        newest = std::move(line);
    }
    return zalvolib::selRecordIdOfLine(newest);
}

unsigned int getNewRecordId()
{
    const unsigned int last = initializeRecordId();
    std::vector<std::filesystem::path> files;
    // Covers both the wrap and the missing id: 0xFFFD still gives 0xFFFE, while 0xFFFE and
    // noSelRecordId (0xFFFF) start again at 1.
    if (!getSELLogFiles(files) || last >= zalvolib::maxSelRecordId)
    {
        return 1;
    }
    return last + 1;
}
