// The secure-image information of a component: its derivation from the
// header the eROT boots, and its publication on the component's interface.

#include "secureboot/secure_image_info.hpp"

#include "dbus/dbus_service.hpp"
#include "imagestore/image_hash.hpp"
#include "power/power_log.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/secure_boot.hpp"

#include <cstring>
#include <sstream>

namespace
{

std::string hexText(uint32_t value, int digits)
{
    return "0x" + hexFilled(value, digits);
}

// The fixed key of the components whose headers the service keeps.
const char* serviceAhdrKey(uint32_t componentId)
{
    switch (componentId)
    {
        case component_id::erot:
            return "ROT";
        case component_id::apcfg:
            return "APCFG";
        case component_id::smcFirmware:
            return "SMC-FW";
        case component_id::smcFpga:
            return "SMC-FPGA";
        // The null result is also a signal: ImageInfoCache then turns to the component's strategy.
        // A non-null key serves as the lookup name in the manifest and component maps.
        default:
            return nullptr;
    }
}

const AHDR& serviceAhdr(const ServiceAhdrs& a, uint32_t componentId,
                        bool active)
{
    switch (componentId)
    {
        case component_id::erot:
            return active ? a.erotActive : a.erotInactive;
        case component_id::apcfg:
            return active ? a.apcfgActive : a.apcfgInactive;
        case component_id::smcFirmware:
            return active ? a.smcActive : a.smcInactive;
        // The default stands for the SMC FPGA, since the caller has already let serviceAhdrKey
        // filter the ids. An id added there needs its own case here, or it would be given the SMC
        // FPGA header.
        default:
            return active ? a.smcFpgaActive : a.smcFpgaInactive;
    }
}

bool hasStrategy(uint32_t componentId)
{
    const ComponentNames* row = FindComponent(componentId);
    return row != nullptr && row->fromImageStore;
}

// The header of a stored component the eROT boots; "key" is the name.
const AHDR& storedHeader(const std::shared_ptr<ImageProcessStrategy>& strategy,
                         const std::string& name, uint32_t componentId,
                         uint32_t bootSide)
{
    // A failed fetch is logged and the function goes on, because it must return a reference. The
    // caller then publishes the header as the strategy holds it.
    if (!strategy->FetchAHDR())
    {
        POWER_CONSOLE(INFO) << "Fetch " << name << " image failed!!!";
    }
    if (strategy->activeSide == bootSide)
    {
        POWER_CONSOLE(INFO) << "Cache " << name << " Activate AHDR";
        return strategy->activeAhdr;
    }
    // The inactive header is processed only when the component boots from the other side. The
    // reference returned below points into the strategy, which the caller must keep alive until
    // the record is derived.
    if (!ProcessInactiveAHDR(strategy, componentId))
    {
        POWER_CONSOLE(INFO) << "Failed to initialize Inactive Side";
    }
    POWER_CONSOLE(INFO) << "Cache " << name << " Inactivate AHDR";
    return strategy->inactiveAhdr;
}

} // namespace

ImageInfoRecord DeriveImageInfo(const AHDR& header, const BKCManifestEntry* bkc,
                                const ComponentInfoRecord* info,
                                uint32_t componentId)
{
    AHDR h;
    std::memcpy(&h, &header, sizeof h);
    std::ostringstream details;
    ToPrintableString(h.componentDetails, sizeof h.componentDetails, &details);
    // The id inside the info is compared, not the one beside it, because the constructor creates a
    // record for each table row before any info is filled in. Without a match, both revocation
    // texts become "NaN".
    const bool revocationKnown =
        info != nullptr && info->info.componentId == componentId;
    // No manifest entry and an entry with version 0 are treated alike; both are published as
    // "NaN".
    const uint32_t bkcVersion = bkc != nullptr ? bkc->version : 0;
    // The order of these nine texts is fixed: PublishImageInfo pairs them by index with
    // imageInfoProperties, so a change here needs the same change there.
    return {{
        hexText(h.currentSWVersion, 8),
        hexText(h.securityVersionNumber, 8),
        hexText(h.signingKeyId, 8),
        hexText(h.customerId, 4),
        hexText(h.variantId, 4),
        details.str(),
        bkcVersion != 0 ? hexText(bkcVersion, 8) : "NaN",
        revocationKnown ? hexText(info->info.keyRevocationStatus, 2) : "NaN",
        revocationKnown ? hexText(info->info.svnRevocationStatus, 2) : "NaN",
    }};
}

ImageInfoRecord InitialImageInfo()
{
    ImageInfoRecord record = DeriveImageInfo(AHDR{}, nullptr, nullptr, 0);
    // Index 6 is the BKC version, which DeriveImageInfo sets to "NaN" when it gets no manifest
    // entry. The initial record shows a zero version instead, while the two revocation texts after
    // it stay "NaN".
    record.texts[6] = hexText(0, 8);
    return record;
}

std::string SecureImageInfoInterface(uint32_t componentId)
{
    const std::string suffix = InterfaceSuffixOf(componentId);
    // An id without a suffix gives an empty string rather than the bare prefix, and
    // PublishImageInfo takes that as having no interface to write to.
    return suffix.empty() ? "" : secureImageInfoPrefix + suffix;
}

bool PublishImageInfo(uint32_t componentId, const ImageInfoRecord& record)
{
    POWER_CONSOLE(INFO) << "Updating to the cache information to DBUS...";
    for (size_t i = 0; i < imageInfoProperties.size(); ++i)
    {
        POWER_CONSOLE(INFO) << imageInfoProperties[i].logKey << record.texts[i];
    }
    const std::string interface = SecureImageInfoInterface(componentId);
    if (interface.empty())
    {
        POWER_CONSOLE(ERR) << "Unknown Firmware type. Cannot cache the "
                              "information from signature.";
        // Nothing is written for such an id, yet the result is true as on the normal path, so it
        // does not tell a caller whether properties were set.
        return true;
    }
    auto write = [&record](const std::string& to) {
        for (size_t i = 0; i < imageInfoProperties.size(); ++i)
        {
            SetDbusProperty(to, imageInfoProperties[i].property,
                            record.texts[i]);
        }
    };
    write(interface);
    // The first retimer of a pair is also written to the single Retimer interface, since that
    // entry is skipped when the store holds the pair. The second retimer appears only on its own
    // interface.
    if (componentId == component_id::retimer1)
    {
        write(SecureImageInfoInterface(component_id::retimer));
    }
    return true;
}

void ImageInfoCache(SecureBootService& service,
                    const std::shared_ptr<ImageProcessStrategy>& strategy,
                    const std::string& name, uint32_t componentId)
{
    const auto side = service.bootPartitionRecord.sides.find(componentId);
    // A component without a record counts as booting from side 0.
    const uint32_t bootSide =
        side != service.bootPartitionRecord.sides.end() ? side->second : 0;
    POWER_CONSOLE(INFO) << "Start to cache the information from signature...";
    const AHDR* header = nullptr;
    std::string key;
    if (const char* fixedKey = serviceAhdrKey(componentId))
    {
        // Active means the side the eROT has in use. With InUseSide 1, a recorded side of 1
        // selects the active header and a recorded side of 0 the inactive one.
        const bool active = service.InUseSide == bootSide;
        POWER_CONSOLE(INFO) << "Cache " << name
                            << (active ? " Activate AHDR" : " Inactivate AHDR");
        header = &serviceAhdr(service.serviceAhdrs, componentId, active);
        key = fixedKey;
    }
    else if (hasStrategy(componentId) && strategy)
    {
        header = &storedHeader(strategy, name, componentId, bootSide);
        key = name;
    }
    else
    {
        // Reached for an id that is not backed by the image store, or when the strategy is null.
        // Returning here leaves the properties already published untouched.
        POWER_CONSOLE(INFO) << "Unknow FW type when cache to the information "
                               "from signature.";
        return;
    }
    // find, never operator[]: parallel tasks read these maps.
    const auto bkc = service.bkcManifestMap.find(key);
    const auto info = service.componentInfoMap.find(key);
    // A name missing from either map is passed on as a null pointer, which DeriveImageInfo turns
    // into "NaN" texts, so the header's own values are still published.
    PublishImageInfo(
        componentId,
        DeriveImageInfo(
            *header,
            bkc != service.bkcManifestMap.end() ? &bkc->second : nullptr,
            info != service.componentInfoMap.end() ? &info->second : nullptr,
            componentId));
}

void CollectVerificationTimes(SecureBootService& service,
                              std::map<std::string, double>& times)
{
    for (const auto& entry : service.componentList)
    {
        // The bundle is checked as a whole and its task normally ends without recording a time, so
        // it gets no line in the table.
        if (entry.componentId == component_id::bundle)
        {
            continue;
        }
        // try_emplace keeps a name already in the table.
        const auto recorded =
            service.verificationTimes.try_emplace(entry.name, 0.0);
        // The value comes from the service's record, where a component that was never timed has
        // just been added as 0. If the table already holds IFWI at 7.0 and the service has no IFWI
        // time, the table keeps 7.0 and the service records 0.0; a recorded VR time of 3.5 is
        // copied when the table lacks VR.
        times.try_emplace(entry.name, recorded.first->second);
    }
}
