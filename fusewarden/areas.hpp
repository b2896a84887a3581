#pragma once

// Function-area discovery: FRU MultiRecord list -> OEM record 0xC0 -> RM
// register block -> unlock -> function-area pointer table -> id check of
// each area.  Pure protocol over a RegisterSpace.

#include "register_space.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace fusewarden
{

struct FUNCTION_AREA_INFO
{
    int32_t areaId;
    // 0 = not (yet) found.  Atomic: the daemon's loop and its D-Bus thread
    // may rediscover the same RM at once, each storing whole addresses.
    std::atomic<uint16_t> baseAddr{0};

    explicit FUNCTION_AREA_INFO(int32_t id) : areaId(id) {}
};

// The nine areas, by name; entries are never added or removed after
// initFuncAreaMap.
using FuncAreaMap = std::map<std::string, FUNCTION_AREA_INFO>;

void initFuncAreaMap(FuncAreaMap& areas);

using Password = std::array<uint8_t, 8>;

// The name that selects the discovery of every area.
inline constexpr const char* allAreas = "ALL";

// Discovers the areas of one RM.  With name "ALL" every area the pointer
// table lists is verified and stored in areas (addresses found before a
// failure stay); with one area name the area is only looked up, and the
// result says whether it was found.
bool discoverFuncAreas(RegisterSpace& space, const Password& unlock,
                       const std::string& name, FuncAreaMap& areas,
                       const Note& note);

// The first of addr .. addr+7 whose byte equals id, or 0.
uint16_t verifyAndAdjustFuncAreaAddr(RegisterSpace& space, uint16_t addr,
                                     const std::string& name, uint8_t id,
                                     const Note& note);

// "RM FuncArea: NAME=0xhhhh ..." in name order.
std::string describeFuncAreas(const FuncAreaMap& areas);

} // namespace fusewarden
