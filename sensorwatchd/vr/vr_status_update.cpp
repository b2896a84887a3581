/*
 * Turns what the polling thread read from a rail into posts to the D-Bus service. Fault flags go
 * straight through; a status word is first compared with the rail's cell of the last published
 * word, and a loss of power good is ignored while base power is off. Only a changed word is
 * posted, with a critical event when power good is lost and a STATUS text when it flips.
 */
#include "hardware_utils.hpp"
#include "logging.hpp"
#include "reading_store.hpp"
#include "vr/vr_status_service.hpp"

namespace sensorwatchd
{
namespace
{

#define UPD_LOG(level)                                                         \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr uint32_t powerGoodBit = 0x800;
constexpr unsigned basePowerEnableLine = 69; // GPU_BASE_PWR_EN

// The rail must be in the list of that OAM; otherwise the error is logged and the empty name
// matches no cell and no object.
std::string railStatusName(int oam, const VrInfo& rail)
{
    const auto lists = vrInfoLists();
    if (oam >= 0 && oam < static_cast<int>(oamCount))
    {
        for (const VrInfo& record : lists->oam[static_cast<unsigned>(oam)])
        {
            if (record.name == rail.name)
            {
                return "OAM_" + std::to_string(oam) + "_" + rail.name +
                       "_STATUS";
            }
        }
    }
    UPD_LOG(3) << "SetOamVrStatusDbusProperty could not find VR rail "
               << rail.name;
    return "";
}

} // namespace

void SetOamVrStatusDbusProperty(const std::string& property, int oam,
                                uint32_t value, const VrInfo& rail)
{
    const std::string object = railStatusName(oam, rail);
    if (property != "Value")
    {
        postVrFlag(object, property, static_cast<int32_t>(value));
        return;
    }
    const auto names = getOamVrStatusNames(oam);
    const auto cell = names.find(object);
    if (cell == names.end())
    {
        return;
    }
    const int32_t prev = *cell->second;
    const auto word = static_cast<int32_t>(value);
    if (word == prev)
    {
        return;
    }
    // -1 has every bit set, so without the first test a rail never reported would count as good.
    const bool prevGood = prev != -1 && (prev & powerGoodBit) != 0;
    bool newGood = (value & powerGoodBit) != 0;
    int32_t published = word;
    if (!newGood && GetGPIOValue(basePowerEnableLine) == 0)
    {
        // Base power is not enabled: the loss is not taken.  A rail never
        // reported keeps nothing to publish.
        if (prev == -1)
        {
            return;
        }
        // Keeping the old word makes newGood equal prevGood, so neither event nor STATUS follows.
        // With 0x0800 stored and 0x0000 read, 0x0800 stays; if 0x0000 is read again with base
        // power on, it still differs and is taken then.
        published = prev;
        newGood = prevGood;
    }
    // A first word without power good raises no event, as prevGood is false for it.
    if (prevGood && !newGood)
    {
        Logger(2, __FILE__, __LINE__, false, true, true,
               "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM",
               object + ",Critical", "", "")
            << object << " abnormal power change";
    }
    // The cell takes the published word, not the one read, so the next round compares with what
    // D-Bus shows.
    postVrValue(object, published);
    *cell->second = published;
    if (newGood != prevGood)
    {
        postVrStatus(object, newGood ? "OK" : "Fault");
    }
}

} // namespace sensorwatchd
