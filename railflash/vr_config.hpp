#pragma once

// Reader of vr_config.json: the records of a VR configuration folder as the
// run visits them.  Pure; the JSON library stays behind this header.

#include "source_place.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rf
{

struct VrRecord
{
    uint16_t slaveAddress = 0;
    std::string model;
    uint32_t expectedCrc = 0;
    std::string configFile;
    std::string updateType;
    bool updateTypeDefaulted = false; // "UpdateType" absent: "CONFIG"
    std::string processor;
    std::string name;
};

struct RecordRead
{
    enum class Kind
    {
        handle,  // record is read
        skip,    // "UpdateEnabled" is "false"
        invalid, // the run ends here with error
    };
    Kind kind = Kind::invalid;
    // The record holds "UpdateEnabled" (not "false"): it counts into the
    // VR index.
    bool counted = false;
    VrRecord record;
    std::string error;
    SourcePlace errorAt; // where the reader refused the record
};

struct VrConfig
{
    std::string error; // set: the file cannot be used at all
    SourcePlace errorAt;
    std::vector<RecordRead> records;
};

// Reads the text of vr_config.json.  modeWord is the capitalised mode word
// that the record errors carry ("Update", "Read remaining write cycles").
VrConfig parseVrConfig(std::string_view text, const std::string& modeWord);

} // namespace rf
