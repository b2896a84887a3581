// The strategy of each stored component, the bundle's header reader that
// hands the bundle version to every OAM's RM, and the inactive-side
// header reader.

#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "secureboot/secure_boot.hpp"
#include "platform/utils.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace
{

// Indexed by OAM number: OAM 0 is on bus 5, OAM 6 on bus 11, and OAM 7 on bus 0, out of sequence,
// so the bus cannot be computed from the number.
constexpr std::array<int, 8> oamI2cBus{5, 6, 7, 8, 9, 10, 11, 0};
constexpr unsigned rmAddress = 0x56;

// Derives both file names from one stem: "vr" gives "vr.ahdr" and "vr.bin".
template <class Strategy>
std::shared_ptr<ImageProcessStrategy> make(const BootSectionHandle& handle,
                                           uint8_t side, const char* stem)
{
    const std::string name = stem;
    return std::make_shared<Strategy>(handle, side, name + ".ahdr",
                                      name + ".bin");
}

// The error_code overload does not throw on a failed lookup; such a path counts as absent.
bool exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Returns false in every case, so that callers can write "exists(p) || missing(p)" and have the
// absence logged only when the file is not there.
bool missing(const std::string& path)
{
    POWER_CONSOLE(INFO) << "autoRecoveryMode failed - need auto recovery "
                        << path << " by redfish.";
    return false;
}

} // namespace

std::shared_ptr<ImageProcessStrategy>
    CreateImageProcessStrategy(const BootSectionHandle& handle,
                               uint8_t inUseSide, uint32_t componentId)
{
    switch (componentId)
    {
        case 0x400:
            return make<UBBFPGAImageStrategy>(handle, inUseSide, "ubb-fpga");
        case 0x500:
            return make<IFWIImageStrategy>(handle, inUseSide, "ifwi");
        case 0x600:
            return make<RetimerImageStrategy>(handle, inUseSide, "retimer");
        case 0x601:
            return make<RetimerImageStrategy>(handle, inUseSide, "retimer-1");
        case 0x602:
            return make<RetimerImageStrategy>(handle, inUseSide, "retimer-2");
        case 0x700:
            return make<VRImageStrategy>(handle, inUseSide, "vr");
        case 0x800:
            return make<RMCImageStrategy>(handle, inUseSide, "rm");
        case 0x900:
            return make<BundleImageStrategy>(handle, inUseSide, "fwbundle");
        default:
            // An id outside the table, such as 0x200, yields null, so the result must be checked
            // before it is used.
            return nullptr;
    }
}

std::shared_ptr<ImageProcessStrategy>
    CreateImageProcessStrategy(const SecureBootService& service,
                               uint32_t componentId)
{
    return CreateImageProcessStrategy(service.bootSection, service.InUseSide,
                                      componentId);
}

// Sends the bundle version from the active header to each OAM's RM. False means that the header
// could not be read or has the wrong magic; in both cases no I2C write has been made.
bool BundleImageStrategy::FetchAHDR()
{
    if (!readActiveHeader(true))
    {
        return false;
    }
    // A header that is not one must not reach the devices.
    if (!HasAhdrMagic(activeAhdr))
    {
        std::printf("AHDR Header Magic Value check failed\n");
        std::fflush(stdout);
        return false;
    }
    const uint32_t v = activeAhdr.currentSWVersion;
    // Two fixed bytes, then the version with its highest byte first, whatever the byte order of
    // the processor: 0x01020304 is sent as F4 0A 01 02 03 04. The log text below starts at index 2
    // and so shows the version bytes alone.
    const uint8_t record[6] = {0xF4,
                               0x0A,
                               static_cast<uint8_t>(v >> 24),
                               static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8),
                               static_cast<uint8_t>(v)};
    std::string text;
    for (unsigned i = 2; i < 6; ++i)
    {
        text += " 0x" + hex2(record[i]);
    }
    for (unsigned oam = 0; oam < oamI2cBus.size(); ++oam)
    {
        const std::string device = "/dev/i2c-" + std::to_string(oamI2cBus[oam]);
        // A failed write is logged and the loop goes on, so one OAM that does not answer keeps no
        // other from getting the version. It does not change the result either.
        if (WriteI2CBytes(device.c_str(), rmAddress, record, sizeof record))
        {
            POWER_CONSOLE(INFO)
                << "Successfully write bundle version into RM register on OAM "
                << oam << ". Bundle version:" << text;
        }
        else
        {
            POWER_CONSOLE(ERR)
                << "Failed to write bundle version into RM register on OAM "
                << oam << ".";
        }
    }
    return true;
}

// Loads the inactive side's header into the strategy and checks that the image belonging to it is
// there. The strategy is dereferenced at once, so a null from CreateImageProcessStrategy must be
// caught before this call.
bool ProcessInactiveAHDR(const std::shared_ptr<ImageProcessStrategy>& strategy,
                         uint32_t componentId)
{
    ImageProcessStrategy& s = *strategy;
    POWER_CONSOLE(INFO) << "Process inactive_AHDR: [" << s.inactiveAhdrPath
                        << "]";
    if (!exists(s.inactiveAhdrPath))
    {
        return missing(s.inactiveAhdrPath);
    }
    std::ifstream file(s.inactiveAhdrPath, std::ios::binary);
    if (!file.is_open())
    {
        POWER_CONSOLE(ERR) << "Failed to open inactive_AHDR";
        return false;
    }
    file.seekg(0, std::ios::end);
    const auto size = static_cast<long long>(file.tellg());
    POWER_CONSOLE(INFO) << "inactive_AHDR size: [" << size << "]";
    // The file is read straight into the struct, so its size must match exactly. A failed tellg
    // gives -1 and is turned away here too.
    if (size != static_cast<long long>(sizeof(AHDR)))
    {
        POWER_CONSOLE(ERR) << "Unexpected inactive_AHDR size [" << size
                           << " != " << sizeof(AHDR) << "]";
        return false;
    }
    s.inactiveAhdr = AHDR{};
    file.seekg(0, std::ios::beg);
    file.read(reinterpret_cast<char*>(&s.inactiveAhdr), sizeof(AHDR));
    POWER_CONSOLE(INFO) << "Read " << file.gcount() << " bytes from AHDR";
    if (file.gcount() < static_cast<std::streamsize>(sizeof(AHDR)))
    {
        POWER_CONSOLE(ERR) << "Failed to read compete AHDR";
        return false;
    }
    file.close();
    // For the other components an image file beside the header is enough. Only 0x400 goes on to
    // read its image back from the flash.
    if (componentId != 0x400)
    {
        return exists(s.inactiveImagePath) || missing(s.inactiveImagePath);
    }
    POWER_CONSOLE(INFO) << "Read UBB-FPGA image from inactive flash";
    const uint8_t inactiveSide = s.activeSide == 0 ? 1 : 0;
    // The length to read comes from the header loaded above, so this cannot be moved ahead of the
    // header checks.
    if (!ReadUBBFPGA(s, inactiveSide, s.inactiveAhdr.verifiablePayloadSize))
    {
        // Clears the hash so that no earlier value can pass for that of an image which was not
        // read.
        std::fill(std::begin(s.inactiveHash), std::end(s.inactiveHash), 0);
        POWER_CONSOLE(INFO) << "Failed to read inactive UBB-FPGA image";
        return false;
    }
    POWER_CONSOLE(INFO) << "Calculate hash of inactive UBB-FPGA image";
    return exists(s.inactiveDumpPath) || missing(s.inactiveDumpPath);
}
