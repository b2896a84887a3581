#pragma once

// What the eROT keeps across boots: active-flash configuration, boot
// partition record, component versions, BKC manifest, the SMC persist
// record, trace log, health, anti-rollback flag, tokens and keys, the
// certificate chain.  Held as JSON in a state file written atomically, so
// a restarted simulator (a new "boot") sees what the last one left.

#include "../device.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ubbsim
{

struct ErotTraceEntry
{
    uint64_t timestamp = 0;
    std::string identifier; // four characters
    uint32_t data1 = 0;
    uint32_t data2 = 0;
    uint8_t severity = 5;
};

struct ErotState
{
    uint8_t inUse = 0;
    uint8_t configured = 0;
    uint8_t updateOnReboot = 0;
    std::map<uint16_t, uint8_t> bpr; // component -> side
    // When set, the boot partition record exactly as listed (any ids,
    // repeats, none); the sides above then only decide what is active.
    std::optional<std::vector<std::pair<uint16_t, uint8_t>>> bprEntries;
    std::map<uint16_t, uint32_t> swVersion; // component -> version
    std::map<uint16_t, uint32_t> bkc;       // component -> BKC version
    // When set, the manifest exactly as listed (any ids, repeats, none).
    std::optional<std::vector<std::pair<uint16_t, uint32_t>>> bkcEntries;
    // When set, the components the information read reports (two entries
    // each, sides A and B), in this order; unknown ids included.
    std::optional<std::vector<uint16_t>> componentIds;
    // When set, the information read's entries exactly as listed, as
    // (component, side) pairs: repeats, a missing side, unknown ids.
    std::optional<std::vector<std::pair<uint16_t, uint8_t>>> componentEntries;
    // Per component and side ("1024": {"0": {"svn": 3, ...}}): fields of
    // the information entry that override the generated ones.
    nlohmann::json componentFields = nlohmann::json::object();
    // The SMC FPGA's payload digest on side A and B (48 bytes each), as its
    // information entries report it; equal on both sides at the factory.
    std::array<Bytes, 2> smcFpgaHash;
    Bytes persist = Bytes(16, 0);
    std::vector<ErotTraceEntry> traceLog;
    bool traceOverflow = false;
    uint8_t health = 0;
    uint8_t autoArb = 0;
    uint32_t securityMask = 0;
    uint32_t nvTokenSettings = 0;
    Bytes token;          // empty: no token
    Bytes partnerKeyHash; // empty: not set
    uint8_t locked = 1;
    uint32_t resetReason = 8; // UBB cold start
    Bytes keyRevokeBits = Bytes(12, 0);
    Bytes svnRevokeBits = Bytes(58, 0);
    Bytes certChain; // the chain object: header and DER certificates
    unsigned bootSuccesses = 0;
    unsigned arbCommits = 0;
    unsigned resets = 0;
    // What the SMC asked for, apart from the reason the eROT reports: each
    // reset reason it set and each reset type it requested, in order.
    std::vector<uint32_t> reasonsSet;
    std::vector<uint8_t> resetRequests;
};

// The twelve components the eROT guards, in its order.
const std::vector<uint16_t>& erotComponents();
const char* erotComponentName(uint16_t id);

ErotState erotFactoryState();
nlohmann::json toJson(const ErotState& s);
// Missing keys keep the factory value; throws on a malformed value.
ErotState erotStateFromJson(const nlohmann::json& j);

// The file's state, or the factory state when there is none.
ErotState loadErotState(const std::string& path);
void saveErotState(const std::string& path, const ErotState& s);

// The chain object of concatenated DER certificates: total length,
// reserved, SHA-384 of the first (root) certificate, the certificates.
Bytes erotChainObject(const Bytes& der);

} // namespace ubbsim
