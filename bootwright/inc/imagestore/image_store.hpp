#pragma once

// The A/B image store under /var/lib/images, its 578-byte image header,
// and the image strategies through which every stored component is read,
// digested and verified by the eROT.

#include "secureboot/boot_section.hpp"

#include <cstdint>
#include <memory>
#include <string>

struct SecureBootService;

inline constexpr const char* imageStoreRoot = "/var/lib/images";
inline constexpr const char* scratchRoot = "/tmp/secure-boot";
inline constexpr uint32_t ahdrMagic = 0x52444841; // "AHDR"

struct __attribute__((packed)) AHDR
{
    uint8_t magic[4];
    uint32_t headerVersion;
    uint16_t flags;
    uint16_t componentId;
    uint32_t currentSWVersion;
    uint32_t securityVersionNumber;
    uint32_t signingKeyId;
    uint16_t customerId;
    uint16_t variantId;
    uint32_t fullPayloadSize;
    uint32_t verifiablePayloadSize;
    uint8_t componentDetails[250];
    uint8_t rest[292]; // carried to the eROT, not read here
};
static_assert(sizeof(AHDR) == 578);

bool HasAhdrMagic(const AHDR& header);

class ImageProcessStrategy
{
  public:
    ImageProcessStrategy(const BootSectionHandle& bootSection,
                         uint8_t activeSide, const std::string& headerFile,
                         const std::string& imageFile);
    virtual ~ImageProcessStrategy() = default;
    ImageProcessStrategy(const ImageProcessStrategy&) = delete;
    ImageProcessStrategy& operator=(const ImageProcessStrategy&) = delete;

    // Reads the active header and digests the active image.
    virtual bool FetchAHDR();
    // Has the eROT verify activeAhdr and activeHash.
    virtual bool Verify();
    // Programs imagePath into every present OAM's IFWI flash with its
    // header's version (the active one's when it is activeImagePath).
    bool UpdateIFWI(const std::string& imagePath);

    BootSectionHandle bootSection;
    uint8_t activeSide;
    uint8_t activeHash[48]{};
    uint8_t deviceHash[48]{};
    uint8_t inactiveHash[48]{};
    std::string activeDumpPath;
    std::string ifwiDumpPrefix;
    std::string inactiveDumpPath;
    std::string activeImagePath;
    std::string inactiveImagePath;
    std::string activeAhdrPath;
    std::string inactiveAhdrPath;
    uint32_t ifwiDeviceMask = 0;
    AHDR activeAhdr{};
    AHDR inactiveAhdr{};

  protected:
    // Reads activeAhdrPath whole into activeAhdr and dumps it; the lines
    // are the base reader's (log) or the special readers' (plain).
    bool readActiveHeader(bool plainLines);
};

class UBBFPGAImageStrategy : public ImageProcessStrategy
{
  public:
    using ImageProcessStrategy::ImageProcessStrategy;
    // The header only: the digest comes from the flash read-back.
    bool FetchAHDR() override;
};

class IFWIImageStrategy : public ImageProcessStrategy
{
  public:
    using ImageProcessStrategy::ImageProcessStrategy;
};

class RetimerImageStrategy : public ImageProcessStrategy
{
  public:
    using ImageProcessStrategy::ImageProcessStrategy;
};

class VRImageStrategy : public ImageProcessStrategy
{
  public:
    using ImageProcessStrategy::ImageProcessStrategy;
};

class RMCImageStrategy : public ImageProcessStrategy
{
  public:
    using ImageProcessStrategy::ImageProcessStrategy;
};

class BundleImageStrategy : public ImageProcessStrategy
{
  public:
    using ImageProcessStrategy::ImageProcessStrategy;
    // The header, and the bundle version written to every OAM's RM.
    bool FetchAHDR() override;
};

// The strategy of a stored component, on the service's in-use side with
// its boot section; empty for any identifier without images.
std::shared_ptr<ImageProcessStrategy>
    CreateImageProcessStrategy(const SecureBootService& service,
                               uint32_t componentId);
std::shared_ptr<ImageProcessStrategy>
    CreateImageProcessStrategy(const BootSectionHandle& bootSection,
                               uint8_t inUseSide, uint32_t componentId);

// The twelve dump lines of a header just read.
void DumpAHDR(const AHDR& header, const std::string& path);

// "0x" and the header's software version as eight digits, most
// significant byte first, from the active header when side is the active
// side, else from the inactive one.  Also written to the process-wide
// version text.
std::string FormatImageVersion(const ImageProcessStrategy& strategy,
                               uint8_t side);

// Reads the inactive header and checks that the inactive image is there.
bool ProcessInactiveAHDR(const std::shared_ptr<ImageProcessStrategy>& strategy,
                         uint32_t componentId);

struct RetimerImageRecord
{
    std::string ahdrPath;
    std::string imagePath;
    bool present = false;
};
// The one-image retimer pair of a side (B when nonzero); opens nothing.
RetimerImageRecord IsRetimerImagePresent(uint8_t side);
// A board holds either the one retimer image (0x600) or the pair (0x601,
// 0x602); true for the retimer ids of the configuration it does not hold.
bool OutsideRetimerConfig(uint32_t componentId, bool singleRetimerImage);

// Makes /tmp/secure-boot and its side folders A and B, root's own, 0700,
// replacing whatever else stood at those paths.  False when one cannot
// be made.
bool PrepareScratchArea();

// Waits (without bound) until /proc/mounts names path.
bool WaitForMount(const std::string& path);
// Mounted, present and listable.
bool CheckPartitionAccess(const std::string& path);

// Copies one side of the UBB FPGA flash (B when nonzero) into that side's
// scratch file; true when the flash was read and given back.
bool ReadUBBFPGA(ImageProcessStrategy& strategy, uint8_t side, uint32_t size);
