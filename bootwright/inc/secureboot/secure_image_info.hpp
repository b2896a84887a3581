#pragma once

// The secure-image information bootwright publishes per component: what
// the signed image header says of itself, the BKC version the eROT expects
// and the revocation states it reports.

#include "imagestore/image_store.hpp"

#include <erotlib.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct SecureBootService;
struct ComponentInfoRecord;

inline constexpr const char* secureImageInfoPrefix =
    "xyz.openbmc_project.Bootwright.SecureImageInfo.";

// The nine texts, in the order in which they are logged and written.
struct ImageInfoRecord
{
    std::array<std::string, 9> texts;
};

struct ImageInfoProperty
{
    const char* property;
    const char* logKey;
};
inline constexpr std::array<ImageInfoProperty, 9> imageInfoProperties{{
    {"Version", "currentSWVersion: "},
    {"SecurityVersion", "SecurityVersionNumber: "},
    {"SigningKeyId", "SigningKeyId: "},
    {"CustomerId", "CustomerId: "},
    {"VariantId", "VariantId: "},
    {"ComponentDetails", "ComponentDetails: "},
    {"BKC_Version", "BKC_Version: "},
    {"KeyRevokeStatus", "KeyRevokeStatus: "},
    {"SVNRevokeStatus", "SVNRevokeStatus: "},
}};

// The texts of a header, a BKC entry (none: "NaN") and a component
// information record (none, or one of another component: "NaN").
ImageInfoRecord DeriveImageInfo(const AHDR& header, const BKCManifestEntry* bkc,
                                const ComponentInfoRecord* info,
                                uint32_t componentId);
// What an interface shows before anything is published: the texts of an
// all-zero header, BKC_Version "0x00000000", both revocation states "NaN".
ImageInfoRecord InitialImageInfo();

// The full interface name of a component; empty when it has none.
std::string SecureImageInfoInterface(uint32_t componentId);

// Logs the record and writes it to the component's interface (0x601 also
// to the first retimer's); an unknown identifier writes nothing.  Always
// true.  Blocking writes to the own service: never on the D-Bus thread.
bool PublishImageInfo(uint32_t componentId, const ImageInfoRecord& record);

// Chooses the header of the copy the eROT boots (active or inactive side
// by the boot partition record), derives its record and publishes it.
// The strategy is empty for the four components without images.
void ImageInfoCache(SecureBootService& service,
                    const std::shared_ptr<ImageProcessStrategy>& strategy,
                    const std::string& name, uint32_t componentId);
