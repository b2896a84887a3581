// The image strategies: paths on both sides of the store and of the
// scratch area, the active header reader, and the eROT verification.

#include "secureboot/erot_wrappers.hpp"
#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "imagestore/version_texts.hpp"
#include "secureboot/component_ids.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace
{

// Signed like the stream's own counts, so the comparisons with tellg and gcount mix no signed and
// unsigned values.
constexpr std::streamsize ahdrSize = sizeof(AHDR);

// Both slashes are part of the result, so callers join root, folder and file name directly.
const char* sideFolder(bool sideB)
{
    return sideB ? "/B/" : "/A/";
}

// The explicit length bounds the read to the four magic bytes, which need no terminator.
std::string magicText(const AHDR& header)
{
    return std::string(reinterpret_cast<const char*>(header.magic), 4);
}

} // namespace

bool HasAhdrMagic(const AHDR& header)
{
    uint32_t magic = 0;
    // Copying the bytes avoids an unaligned or wrongly typed read; the value is compared in the
    // host's byte order.
    std::memcpy(&magic, header.magic, sizeof magic);
    return magic == ahdrMagic;
}

// Only builds paths; no file is touched. Side 0 makes A active and B inactive, and a nonzero side
// swaps them, so the two sets of paths never share a folder.
ImageProcessStrategy::ImageProcessStrategy(
    const BootSectionHandle& bootSection, uint8_t activeSide,
    const std::string& headerFile, const std::string& imageFile) :
    bootSection(bootSection), activeSide(activeSide)
{
    const std::string active = sideFolder(activeSide != 0);
    const std::string inactive = sideFolder(activeSide == 0);
    activeDumpPath = scratchRoot + active + imageFile;
    inactiveDumpPath = scratchRoot + inactive + imageFile;
    ifwiDumpPrefix = scratchRoot + active + "IFWI_Dev_";
    activeImagePath = imageStoreRoot + active + imageFile;
    activeAhdrPath = imageStoreRoot + active + headerFile;
    inactiveImagePath = imageStoreRoot + inactive + imageFile;
    inactiveAhdrPath = imageStoreRoot + inactive + headerFile;
}

// Checks nothing, so a header with a wrong magic is dumped as well; the active reader relies on
// this by dumping before its callers test the magic.
void DumpAHDR(const AHDR& h, const std::string& path)
{
    POWER_CONSOLE(INFO) << "Dump AHDR [" << path << "]:";
    POWER_CONSOLE(INFO) << "Header Magic Value=[\"" << magicText(h) << "\"]";
    const auto field = [](const char* label, const std::string& value) {
        POWER_CONSOLE(INFO) << label << "=[0x" << value << "]";
    };
    field("Header Version", hex8(h.headerVersion));
    field("Flags", hex4(h.flags));
    field("Component ID", hex4(h.componentId));
    field("Current SW Version Number", hex8(h.currentSWVersion));
    field("Security Version Number", hex8(h.securityVersionNumber));
    field("Signing Key ID", hex8(h.signingKeyId));
    field("Customer ID", hex4(h.customerId));
    field("Variant ID", hex4(h.variantId));
    field("Full Payload Size", hex8(h.fullPayloadSize) + "(" +
                                   std::to_string(h.fullPayloadSize) + ")");
    field("Verifiable Payload Size",
          hex8(h.verifiablePayloadSize) + "(" +
              std::to_string(h.verifiablePayloadSize) + ")");
}

// Loads activeAhdr but leaves the magic to the caller. Until the size check passes, the member
// keeps its earlier content; plainLines picks stdout instead of the log for this method's own
// messages, while the dump goes to the log either way.
bool ImageProcessStrategy::readActiveHeader(bool plainLines)
{
    // Returns false so that a caller can report and leave in one statement.
    const auto fail = [plainLines](const std::string& text) {
        if (plainLines)
        {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
        else
        {
            POWER_CONSOLE(ERR) << text;
        }
        return false;
    };
    if (plainLines)
    {
        std::printf("Read active AHDR [%s]\n", activeAhdrPath.c_str());
    }
    else
    {
        POWER_CONSOLE(INFO) << "Fetch AHDR image: [" << activeAhdrPath << "]";
    }
    std::ifstream file(activeAhdrPath, std::ios::binary);
    if (!file.is_open())
    {
        return fail("Failed to open AHDR image");
    }
    file.seekg(0, std::ios::end);
    const auto size = static_cast<long long>(file.tellg());
    if (!plainLines)
    {
        POWER_CONSOLE(INFO) << "AHDR size: [" << size << "]";
    }
    // Only an exact match is taken. A failed tellg gives -1 and is refused here as well.
    if (size != ahdrSize)
    {
        return fail("Unexpected AHDR size [" + std::to_string(size) +
                    " != " + std::to_string(ahdrSize) + "]");
    }
    // Cleared first so that a short read cannot leave bytes of an earlier header behind the new
    // ones.
    activeAhdr = AHDR{};
    file.seekg(0, std::ios::beg);
    file.read(reinterpret_cast<char*>(&activeAhdr), ahdrSize);
    const auto count = file.gcount();
    if (!plainLines)
    {
        POWER_CONSOLE(INFO) << "Read " << count << " bytes from AHDR";
    }
    // The size was right a moment ago, but the file can still shrink or fail while it is read.
    if (count < ahdrSize)
    {
        return fail("Failed to read compete AHDR");
    }
    file.close();
    DumpAHDR(activeAhdr, activeAhdrPath);
    return true;
}

// The order matters: the header's verifiable payload size is the minimum for the image file, so
// the magic is tested before that field is used. On success activeAhdr and activeHash belong
// together, which Verify needs.
bool ImageProcessStrategy::FetchAHDR()
{
    if (!readActiveHeader(false))
    {
        return false;
    }
    if (!HasAhdrMagic(activeAhdr))
    {
        POWER_CONSOLE(ERR) << "Header Magic Value check failed";
        return false;
    }
    POWER_CONSOLE(INFO) << "Calculate hash for FW image: [" << activeImagePath
                        << "]";
    return CalculateHash(activeImagePath, activeAhdr.verifiablePayloadSize,
                         activeHash);
}

// Sends the activeHash and activeAhdr that FetchAHDR left, so a successful fetch must come first.
// Status 0 is the one pass; 0x80 and the other codes both return false and differ only in the log
// line.
bool ImageProcessStrategy::Verify()
{
    // The identifier the header names, not the one this strategy is for.
    const uint8_t status = static_cast<uint8_t>(RunErotImageVerify(
        bootSection, activeAhdr.componentId, activeHash,
        reinterpret_cast<const uint8_t*>(&activeAhdr)));
    if (status == 0)
    {
        POWER_CONSOLE(INFO) << "Verify pass!!";
        return true;
    }
    if (status == 0x80)
    {
        POWER_CONSOLE(CRIT) << "Verify failed!!";
        return false;
    }
    char code[8];
    std::snprintf(code, sizeof code, "%x", status);
    POWER_CONSOLE(CRIT) << "Other crash on mctp command to RoT, error code: "
                        << code;
    return false;
}

// Unlike the base reader, this computes no hash: true means a header of the right size and magic,
// and activeHash is not set. The read-back code in the copy needs just the payload size from it.
bool UBBFPGAImageStrategy::FetchAHDR()
{
    if (!readActiveHeader(true))
    {
        return false;
    }
    if (!HasAhdrMagic(activeAhdr))
    {
        std::printf("AHDR Header Magic Value check failed\n");
        std::fflush(stdout);
        return false;
    }
    return true;
}

std::string FormatImageVersion(const ImageProcessStrategy& strategy,
                               uint8_t side)
{
    // The side is compared with the stored value itself, so it must be given in the same form as
    // to the constructor. The chosen header must have been read before, or the version is not that
    // of a file.
    const AHDR& header = side == strategy.activeSide ? strategy.activeAhdr
                                                     : strategy.inactiveAhdr;
    return versionTexts().replace(versionTextName,
                                  "0x" + hex8(header.currentSWVersion));
}

// The paths are filled in even when the image is absent. Present needs both files, and a file
// system error counts as absent instead of throwing, because of the error_code overload.
RetimerImageRecord IsRetimerImagePresent(uint8_t side)
{
    const std::string folder = sideFolder(side != 0);
    RetimerImageRecord record{imageStoreRoot + folder + "retimer.ahdr",
                              imageStoreRoot + folder + "retimer.bin", false};
    std::error_code ec;
    record.present = std::filesystem::exists(record.imagePath, ec) &&
                     std::filesystem::exists(record.ahdrPath, ec);
    return record;
}

// The single image and the pair exclude each other: with singleRetimerImage true, retimer1 and
// retimer2 are outside and retimer is not; with false it is the reverse. Identifiers of other
// components are never outside.
bool OutsideRetimerConfig(uint32_t componentId, bool singleRetimerImage)
{
    if (componentId == component_id::retimer)
    {
        return !singleRetimerImage;
    }
    const bool pairMember = componentId == component_id::retimer1 ||
                            componentId == component_id::retimer2;
    return pairMember && singleRetimerImage;
}
