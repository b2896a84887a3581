/*
 * Keeps the simulated eROT's state as JSON text, so that it outlives the process, and supplies the
 * factory values it starts from. Saving goes through toJson to a file; loading goes through
 * erotStateFromJson, which lays the keys it finds over a factory state, so a file with some keys
 * missing still gives a complete one. The control requests use the same pair to change single
 * fields, and so get the same checks. A new field has to be added to both functions, or it is lost
 * on the next save and load.
 */
#include "erot_state.hpp"

#include "atomic_file.hpp"

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ubbsim
{
namespace
{

using nlohmann::json;

// Two lower-case digits per byte, high half first: 0x5C becomes "5c". Empty bytes give an empty
// string, which unhex turns back into empty bytes.
std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b)
    {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

Bytes unhex(const std::string& s)
{
    // Checked first, so that each step below has a full pair of digits to take.
    if (s.size() % 2 != 0)
    {
        throw std::runtime_error("odd hex text");
    }
    Bytes b;
    for (size_t i = 0; i < s.size(); i += 2)
    {
        b.push_back(
            static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// JSON object keys are strings, so ids are written in decimal: 0x300 becomes "768".
template <typename V>
json mapJson(const std::map<uint16_t, V>& m)
{
    json j = json::object();
    for (const auto& [k, v] : m)
    {
        j[std::to_string(k)] = v;
    }
    return j;
}

// Adds to the map or overwrites, but removes nothing: ids missing from the JSON keep the value
// they had. Base 0 accepts "768" and "0x300" for the same id.
template <typename V>
void mapFrom(const json& j, std::map<uint16_t, V>& m)
{
    for (const auto& [k, v] : j.items())
    {
        m[static_cast<uint16_t>(std::stoul(k, nullptr, 0))] =
            v.template get<V>();
    }
}

// A size of 0 accepts any length, for fields that may be empty, such as the token.
Bytes fixedBytes(const json& j, size_t size)
{
    Bytes b = unhex(j.get<std::string>());
    if (size != 0 && b.size() != size)
    {
        throw std::runtime_error("wrong length");
    }
    return b;
}

} // namespace

// The order here is the order in which componentInfo lists the components, and with it what each
// page offset refers to.
const std::vector<uint16_t>& erotComponents()
{
    static const std::vector<uint16_t> ids{0x100, 0x104, 0x200, 0x300,
                                           0x400, 0x500, 0x600, 0x601,
                                           0x602, 0x700, 0x800, 0x900};
    return ids;
}

const char* erotComponentName(uint16_t id)
{
    static const std::map<uint16_t, const char*> names{
        {0x100, "eRoT"},     {0x104, "APCFG"},     {0x200, "SMC"},
        {0x300, "SMC_FPGA"}, {0x400, "UBB_FPGA"},  {0x500, "IFWI"},
        {0x600, "Retimer"},  {0x601, "Retimer_1"}, {0x602, "Retimer_2"},
        {0x700, "VR"},       {0x800, "RMC"},       {0x900, "BUNDLE"}};
    auto it = names.find(id);
    // Never null, because componentEntry builds a std::string from the result, also for ids that
    // only a test has named.
    return it == names.end() ? "unknown" : it->second;
}

ErotState erotFactoryState()
{
    ErotState s;
    // Every built-in id gets an entry in all three maps, so the lists sent for them are complete
    // from the start. Fields not set here keep the defaults of ErotState.
    for (uint16_t id : erotComponents())
    {
        s.bpr[id] = 0;
        s.swVersion[id] = 0x00010000;
        s.bkc[id] = 0xFFFFFFFF;
    }
    // Both sides start with the same digest. It has to be 48 bytes, or a saved factory state would
    // be refused when read back.
    s.smcFpgaHash.fill(Bytes(48, 0x5C));
    s.traceLog = {{1000, "BOOT", 0x00000001, 0x00000000, 5},
                  {2000, "SECB", 0x00000100, 0x00000000, 5}};
    return s;
}

json toJson(const ErotState& s)
{
    json log = json::array();
    for (const auto& e : s.traceLog)
    {
        log.push_back({{"timestamp", e.timestamp},
                       {"identifier", e.identifier},
                       {"data1", e.data1},
                       {"data2", e.data2},
                       {"severity", e.severity}});
    }
    // The whole state, token included; whoever shows it to others must take that out, as the
    // "state get" control does. Optional lists that are not set become null, which the reader
    // treats like a missing key.
    return {{"in_use", s.inUse},
            {"configured", s.configured},
            {"update_on_reboot", s.updateOnReboot},
            {"bpr", mapJson(s.bpr)},
            {"bpr_entries", s.bprEntries ? json(*s.bprEntries) : json(nullptr)},
            {"sw_version", mapJson(s.swVersion)},
            {"bkc", mapJson(s.bkc)},
            {"bkc_entries", s.bkcEntries ? json(*s.bkcEntries) : json(nullptr)},
            {"component_ids",
             s.componentIds ? json(*s.componentIds) : json(nullptr)},
            {"component_entries",
             s.componentEntries ? json(*s.componentEntries) : json(nullptr)},
            {"component_fields", s.componentFields},
            {"smc_fpga_hash", {hex(s.smcFpgaHash[0]), hex(s.smcFpgaHash[1])}},
            {"persist", hex(s.persist)},
            {"trace_log", log},
            {"trace_overflow", s.traceOverflow},
            {"health", s.health},
            {"auto_arb", s.autoArb},
            {"security_mask", s.securityMask},
            {"nv_token_settings", s.nvTokenSettings},
            {"token", hex(s.token)},
            {"partner_key_hash", hex(s.partnerKeyHash)},
            {"locked", s.locked},
            {"reset_reason", s.resetReason},
            {"key_revoke_bits", hex(s.keyRevokeBits)},
            {"svn_revoke_bits", hex(s.svnRevokeBits)},
            {"cert_chain", hex(s.certChain)},
            {"boot_successes", s.bootSuccesses},
            {"arb_commits", s.arbCommits},
            {"resets", s.resets},
            {"reasons_set", s.reasonsSet},
            {"reset_requests", s.resetRequests}};
}

ErotState erotStateFromJson(const json& j)
{
    // Working on a fresh copy means that an exception further down leaves the caller's state as it
    // was.
    ErotState s = erotFactoryState();
    // The type to convert to is that of the field itself, so a JSON value of the wrong kind
    // throws.
    auto take = [&j](const char* key, auto& field) {
        if (j.contains(key))
        {
            field = j.at(key).get<std::remove_reference_t<decltype(field)>>();
        }
    };
    take("in_use", s.inUse);
    take("configured", s.configured);
    take("update_on_reboot", s.updateOnReboot);
    if (j.contains("bpr"))
        mapFrom(j.at("bpr"), s.bpr);
    if (j.contains("sw_version"))
        mapFrom(j.at("sw_version"), s.swVersion);
    if (j.contains("bkc"))
        mapFrom(j.at("bkc"), s.bkc);
    // null must be tested apart from a missing key, since toJson writes it for a list that is not
    // set. An empty list is different: it is set, and replaces the map with nothing.
    if (j.contains("bkc_entries") && !j.at("bkc_entries").is_null())
        s.bkcEntries = j.at("bkc_entries")
                           .get<std::vector<std::pair<uint16_t, uint32_t>>>();
    if (j.contains("component_ids") && !j.at("component_ids").is_null())
        s.componentIds = j.at("component_ids").get<std::vector<uint16_t>>();
    if (j.contains("bpr_entries") && !j.at("bpr_entries").is_null())
        s.bprEntries = j.at("bpr_entries")
                           .get<std::vector<std::pair<uint16_t, uint8_t>>>();
    if (j.contains("component_entries") && !j.at("component_entries").is_null())
        s.componentEntries =
            j.at("component_entries")
                .get<std::vector<std::pair<uint16_t, uint8_t>>>();
    if (j.contains("component_fields"))
    {
        // fieldsOf reads the keys of this value as component ids, so nothing but an object will
        // do.
        if (!j.at("component_fields").is_object())
            throw std::runtime_error("component_fields: an object");
        s.componentFields = j.at("component_fields");
    }
    if (j.contains("smc_fpga_hash"))
    {
        const json& h = j.at("smc_fpga_hash");
        if (!h.is_array() || h.size() != 2)
            throw std::runtime_error("smc_fpga_hash: [side A, side B]");
        s.smcFpgaHash = {fixedBytes(h[0], 48), fixedBytes(h[1], 48)};
    }
    if (j.contains("persist"))
        s.persist = fixedBytes(j.at("persist"), 16);
    if (j.contains("trace_log"))
    {
        // The factory state already has two entries; without this they would come back in front of
        // the stored ones on each load.
        s.traceLog.clear();
        for (const auto& e : j.at("trace_log"))
        {
            s.traceLog.push_back({e.at("timestamp").get<uint64_t>(),
                                  e.at("identifier").get<std::string>(),
                                  e.at("data1").get<uint32_t>(),
                                  e.at("data2").get<uint32_t>(),
                                  e.at("severity").get<uint8_t>()});
        }
    }
    take("trace_overflow", s.traceOverflow);
    take("health", s.health);
    take("auto_arb", s.autoArb);
    take("security_mask", s.securityMask);
    take("nv_token_settings", s.nvTokenSettings);
    if (j.contains("token"))
        s.token = fixedBytes(j.at("token"), 0);
    if (j.contains("partner_key_hash"))
        s.partnerKeyHash = fixedBytes(j.at("partner_key_hash"), 0);
    take("locked", s.locked);
    take("reset_reason", s.resetReason);
    // The lengths are checked because opcodes 0x21 and 0x22 send these bytes as they are, and the
    // length of the reply follows from them.
    if (j.contains("key_revoke_bits"))
        s.keyRevokeBits = fixedBytes(j.at("key_revoke_bits"), 12);
    if (j.contains("svn_revoke_bits"))
        s.svnRevokeBits = fixedBytes(j.at("svn_revoke_bits"), 58);
    if (j.contains("cert_chain"))
        s.certChain = fixedBytes(j.at("cert_chain"), 0);
    take("boot_successes", s.bootSuccesses);
    take("arb_commits", s.arbCommits);
    take("resets", s.resets);
    take("reasons_set", s.reasonsSet);
    take("reset_requests", s.resetRequests);
    return s;
}

ErotState loadErotState(const std::string& path)
{
    std::ifstream in(path);
    // No file yet is the normal first start, not an error.
    if (!in)
    {
        return erotFactoryState();
    }
    try
    {
        return erotStateFromJson(json::parse(in));
    }
    catch (const std::exception&)
    {
        return erotFactoryState(); // a spoilt file: a factory-fresh eROT
    }
}

void saveErotState(const std::string& path, const ErotState& s)
{
    std::error_code ec;
    // The error code form does not throw if the directory cannot be made; an existing one is no
    // error.
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path(), ec);
    // The text holds the token in hex, so the file is readable and writable by its owner only.
    common::writeFileAtomic(path, toJson(s).dump(), 0600);
}

// Puts a 52-byte prefix before the certificates: the total length in bytes 0 and 1, low byte
// first, two zero bytes, then a SHA-384 digest at 4. The length counts the prefix too, so 1000
// bytes of input give 1052, stored as 1C 04.
Bytes erotChainObject(const Bytes& der)
{
    Bytes chain(52, 0);
    const size_t total = der.size() + chain.size();
    chain[0] = static_cast<uint8_t>(total);
    chain[1] = static_cast<uint8_t>(total >> 8);
    if (der.size() >= 4)
    {
        // The first certificate is taken to start with a 4-byte DER header whose last two bytes
        // are the length of the rest, high byte first: 30 82 02 10 gives 0x210 + 4 = 532. The
        // digest covers just that certificate.
        const size_t rootSize = (der[2] << 8 | der[3]) + 4u;
        // A length that runs past the input is not hashed, and the digest stays zero, as it does
        // for input under 4 bytes.
        if (rootSize <= der.size())
        {
            SHA384(der.data(), rootSize, chain.data() + 4);
        }
    }
    chain.insert(chain.end(), der.begin(), der.end());
    return chain;
}

} // namespace ubbsim
