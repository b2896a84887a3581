#pragma once

// The VR rails of each board (which device model drives a rail, at which
// address and page), from the vr_config.json of the VR bundle bootwright
// selected for the board.  Loaded once at start-up and published whole, so
// that the polling threads, which start first, see either no list or a
// complete one.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sensorwatchd
{

enum VrModel : int32_t
{
    vrModelUnknown = 0,
    LM5066I = 1,
    MP9941 = 2,
    MPS2861 = 3,
    MPS2862 = 4,
    MP2869 = 5,
    MPC12109 = 6,
    DELTA = 7,
    TDA = 8,
    XDPE = 9,
    XDP710 = 10,
};

struct VrInfo
{
    std::string name;
    int32_t model = vrModelUnknown;
    uint8_t address = 0;
    uint8_t page = 0;
};

struct VrInfoLists
{
    std::array<std::vector<VrInfo>, 8> oam;
    std::vector<VrInfo> ubb;
};

// The published lists; empty lists until loadVrInfo has run.
std::shared_ptr<const VrInfoLists> vrInfoLists();
// Replaces the published lists (loadVrInfo, and tests).
void publishVrInfo(VrInfoLists lists);
// Moves the first rail of that name on an OAM to another address, for
// every later reader.
void setOamVrAddress(unsigned oam, const std::string& name, uint8_t address);

// One vr_config.json text into list; false (with an error line naming
// path) when the text is not a document of records.  Records that fail go
// to the journal; with ubb each is followed by "Could not parse record".
bool parseVrConfigText(std::vector<VrInfo>& list, const std::string& text,
                       const std::string& path, bool ubb);

void readVrConfigJson(VrInfoLists& lists);
void loadVrInfo();

} // namespace sensorwatchd
