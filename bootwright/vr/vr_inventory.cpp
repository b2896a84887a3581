/*
 * Builds the list of regulator addresses of a board from the vr_config.json in its config folder,
 * and settles at which I2C address the IBC of an OAM answers. GetVRAddressList gets the folder
 * from D-Bus, parses the file, drops repeated addresses and passes each IBC entry it keeps to
 * ProbeIBCAddress. For some designs that probe tries up to three addresses with TestVRAddress and
 * rewrites the entry. The outcome is remembered per OAM, so that later calls reuse it without
 * going to the bus.
 */
#include "vr/vr_inventory.hpp"

#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "logging.hpp"
#include "platform/utils.hpp"
#include "time.hpp"
#include "zalvolib.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

using phosphor::logging::level;

#define CONSOLE_LINE(lvl)                                                      \
    Logger(level::lvl, __FILE__, __LINE__, true, false, true, "", "", "", "")

namespace
{

constexpr int vrBus = 2;
constexpr uint8_t ibcOldBomAddress = 0x10;
constexpr uint8_t ibcSecondAlternate = 0x1F;

// Where the probe of each OAM found its IBC, so that later calls use it
// instead of the file's address.
std::array<std::optional<uint8_t>, oamCount> ibcProbedAddress{};

std::string hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFFU);
    return text;
}

std::string ibcTag(uint8_t oam)
{
    return " for OAM_" + std::to_string(oam) + "_IBC";
}

// Text that does not start with a number, the empty string included, gives 0, which
// ProbeIBCAddress treats as a design without alternates.
int designNumber(const std::string& text)
{
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// Updates the entry and the remembered address together. The result is true so that the probe can
// return it directly.
bool moveTo(uint8_t oam, VRConfigEntry& ibc, uint8_t address)
{
    ibc.slaveAddress = address;
    ibcProbedAddress[oam] = address;
    return true;
}

} // namespace

std::string VRInfoInterfaceName(bool oam, int oamIndex)
{
    return std::string(vrInfoInterfacePrefix) + "." +
           (oam ? "OAM_" + std::to_string(oamIndex) : "UBB");
}

std::string GetVRConfigDir(const std::string& boardInterface)
{
    return GetDbusPropertyLogged(level::INFO, boardInterface, vrInfoPath,
                                 "VR_CONFIG_DIR");
}

// Appends to the list without clearing it. True means that at least one entry was added, so a file
// without entries gives false.
bool GetVRAddressList(bool oam, int oamIndex, std::vector<VRConfigEntry>& list)
{
    if (oam && (oamIndex < 0 || oamIndex >= oamCount))
    {
        CONSOLE_LINE(ERR) << "GetVRAddressList: no OAM " << oamIndex;
        return false;
    }
    const std::string file =
        GetVRConfigDir(VRInfoInterfaceName(oam, oamIndex)) + "/vr_config.json";
    // With the error code argument a file system error does not throw; it counts as a missing
    // file.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
    {
        CONSOLE_LINE(INFO)
            << "No vr_config.json file found in VR config folder \n";
        return false;
    }
    const auto text = ReadVRConfigText(file);
    if (!text)
    {
        return false;
    }
    // Holds the addresses of this call only; entries the caller already had in the list are not
    // compared.
    std::set<uint8_t> seen;
    bool appended = false;
    for (VRConfigEntry& entry : ParseVRConfig(*text, file))
    {
        if (seen.contains(entry.slaveAddress))
        {
            continue;
        }
        // A failed probe is logged but does not drop the entry, which stays in the list with the
        // address from the file.
        if (oam && entry.name == "IBC" &&
            !ProbeIBCAddress(static_cast<uint8_t>(oamIndex), entry))
        {
            CONSOLE_LINE(ERR)
                << "I2C address test failed for OAM_" << oamIndex << "_"
                << "IBC";
        }
        // Recorded after the probe, so the set holds the address in use. If the IBC moved from its
        // listed address to 0x10, a later entry at 0x10 is skipped.
        seen.insert(entry.slaveAddress);
        list.push_back(entry);
        appended = true;
    }
    return appended;
}

bool ProbeIBCAddress(uint8_t oamIndex, VRConfigEntry& ibc)
{
    if (oamIndex >= oamCount)
    {
        return false;
    }
    const int design = designNumber(GetDbusProperty(
        VRInfoInterfaceName(true, oamIndex), vrInfoPath, "HW_DESIGN"));
    if (design != 7 && design != 14)
    {
        return true;
    }
    // Later calls take the remembered address. If the first probe found none, the entry keeps the
    // file's address and the result is still true.
    if (ibcAddressTested[oamIndex])
    {
        if (ibcProbedAddress[oamIndex])
        {
            ibc.slaveAddress = *ibcProbedAddress[oamIndex];
        }
        return true;
    }
    // Set before the first attempt, so a probe that fails is not repeated either.
    ibcAddressTested[oamIndex] = true;
    const unsigned listed = ibc.slaveAddress;
    CONSOLE_LINE(INFO) << "Testing different I2C address for 0x" << hex2(listed)
                       << " for OAM " << static_cast<unsigned>(oamIndex);
    if (TestVRAddress(oamIndex, "IBC", listed))
    {
        CONSOLE_LINE(INFO) << "I2C address 0x" << hex2(listed)
                           << ibcTag(oamIndex) << " is responsive";
        return moveTo(oamIndex, ibc, ibc.slaveAddress);
    }
    CONSOLE_LINE(INFO) << "I2C address 0x" << hex2(listed) << ibcTag(oamIndex)
                       << " is not responsive";
    CONSOLE_LINE(INFO) << "Assuming its a old BOM, modifying VR address to 0x"
                       << hex2(ibcOldBomAddress);
    if (TestVRAddress(oamIndex, "IBC", ibcOldBomAddress))
    {
        CONSOLE_LINE(INFO) << "Alternate I2C address 0x"
                           << hex2(ibcOldBomAddress) << ibcTag(oamIndex)
                           << " is responsive";
        return moveTo(oamIndex, ibc, ibcOldBomAddress);
    }
    CONSOLE_LINE(INFO) << "Modifying VR address to second alternate 0x"
                       << hex2(ibcSecondAlternate);
    if (TestVRAddress(oamIndex, "IBC", ibcSecondAlternate))
    {
        CONSOLE_LINE(INFO) << "Second alternate I2C address 0x"
                           << hex2(ibcSecondAlternate) << ibcTag(oamIndex)
                           << " is responsive";
        return moveTo(oamIndex, ibc, ibcSecondAlternate);
    }
    // No address answered; the entry is unchanged, because only moveTo writes to it.
    return false;
}

// Reads one byte up to three times and stops at the first answer. Each attempt waits 100 ms first,
// so a silent address costs at least 300 ms, and a probe of three silent addresses at least 900
// ms.
bool TestVRAddress(int oamIndex, const std::string& name, uint16_t address)
{
    I2cChannel channel(vrBus);
    int status = i2cOk;
    if (!OpenChannel(channel, &status))
    {
        return false;
    }
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt)
    {
        common::time::sleepFor(std::chrono::milliseconds(100));
        uint8_t data = 0;
        // Only the success of the read counts; the byte itself is not looked at.
        answered = ReadMemByte(channel, &status, address, 0x8D, &data) == 1;
        CONSOLE_LINE(INFO) << "Testing I2C address 0x" << hex2(address)
                           << " for OAM_" << oamIndex << "_" << name
                           << ". Status " << (answered ? 1 : 0);
    }
    CloseChannel(channel);
    return answered;
}
