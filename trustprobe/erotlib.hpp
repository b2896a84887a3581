#pragma once

// The root-of-trust command library: one function per eROT command, sent
// as a vendor-defined MCTP message through busdock.  Plain procedural code:
// every function returns 0 when a reply was obtained (the eROT's status is
// then in *pErrorCode) or a negative errno value; arrays and buffers handed
// to the caller are allocated with malloc and released by the caller with
// free().  Multi-byte fields are little-endian.

#include <cerrno>
#include <cstddef>
#include <cstdint>

// ---- Records ---------------------------------------------------------------

struct __attribute__((packed)) BPREntry
{
    uint16_t componentId;
    uint8_t side;
};
static_assert(sizeof(BPREntry) == 3);

struct __attribute__((packed)) BKCManifestEntry
{
    uint16_t componentId;
    uint32_t version;
};
static_assert(sizeof(BKCManifestEntry) == 6);

// Four words the eROT keeps for the SMC; the library passes them through.
struct SMCPersistRecord
{
    uint8_t bytes[16];
};
static_assert(sizeof(SMCPersistRecord) == 16);

struct __attribute__((packed)) ComponentInfoEntry
{
    uint16_t ahdrFlags;
    uint16_t componentId;
    uint8_t side;
    uint32_t swVersion;
    uint32_t svn;
    int32_t keyNumber;
    uint32_t reserved;
    uint8_t details[250];
    uint8_t hash[48];
    uint8_t active;
    uint8_t secureBootStatus;
    uint8_t payloadHashCompared;
    uint8_t payloadHashCorrect;
    uint8_t bkcValid;
    // Format 4 only.
    uint8_t keyRevocationStatus;
    uint8_t svnRevocationStatus;
    int32_t minKey;
    uint32_t minSvn;
};
static_assert(sizeof(ComponentInfoEntry) == 334);

struct __attribute__((packed)) TraceLogEntry
{
    uint64_t timestamp;
    uint8_t identifier[4];
    uint32_t data1;
    uint32_t data2;
    uint8_t severity; // 0..4 warning severities, 5 none
};
static_assert(sizeof(TraceLogEntry) == 21);

// A certificate chain as the eROT holds it: total length (these 52 header
// bytes included), reserved, SHA-384 root hash, then the DER certificates.
inline constexpr size_t certChainMax = 6144;
inline constexpr size_t certChainHeader = 52;
struct CertificateChain
{
    uint8_t bytes[certChainMax + certChainHeader];

    uint16_t totalLength() const
    {
        return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }
    uint16_t reserved() const
    {
        return static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
    }
    const uint8_t* rootHash() const
    {
        return bytes + 4;
    }
};
static_assert(sizeof(CertificateChain) == 6196);

// ---- Constants -------------------------------------------------------------

inline constexpr uint8_t erotI2cAddress = 0x64;
inline constexpr uint8_t erotEid = 0x94;
inline constexpr unsigned erotHeaderLength = 8;
inline constexpr unsigned erotTimeoutMs = 6000;
inline constexpr unsigned erotMaxTimeoutMs = 25000;
inline constexpr unsigned erotAttempts = 5;
inline constexpr uint8_t erotStatusNoReply = 0xFF;
inline constexpr uint8_t FLAG_UPDATE_FLOW = 1;
inline constexpr size_t erotTokenLength = 634;
inline constexpr size_t erotDeviceIdLength = 48;
inline constexpr size_t erotHashLength = 48;
inline constexpr unsigned erotMaxComponents = 100;
inline constexpr unsigned erotMaxTraceEntries = 20000;

// Opcodes.
namespace erot_opcode
{
inline constexpr uint8_t activeFlashConfigRead = 0x01;
inline constexpr uint8_t imageVerify = 0x02;
inline constexpr uint8_t signalBootSuccess = 0x04;
inline constexpr uint8_t bprRead = 0x05;
inline constexpr uint8_t componentInfoV2 = 0x06;
inline constexpr uint8_t bkcManifest = 0x07;
inline constexpr uint8_t securitySettings = 0x08;
inline constexpr uint8_t setManageabilityFeature = 0x09;
inline constexpr uint8_t setToken = 0x0A;
inline constexpr uint8_t clearNVToken = 0x0B;
inline constexpr uint8_t deviceId = 0x0C;
inline constexpr uint8_t arbCommit = 0x0D;
inline constexpr uint8_t componentInfoV3 = 0x0E;
inline constexpr uint8_t componentInfo = 0x0F;
inline constexpr uint8_t selectActiveFlash = 0x10;
inline constexpr uint8_t systemReset = 0x11;
inline constexpr uint8_t smcPersistGet = 0x12;
inline constexpr uint8_t smcPersistSet = 0x13;
inline constexpr uint8_t retrieveToken = 0x14;
inline constexpr uint8_t getAutoARBCommit = 0x15;
inline constexpr uint8_t setAutoARBCommit = 0x16;
inline constexpr uint8_t tokenDeviceId = 0x17;
inline constexpr uint8_t platformConfigLockStatus = 0x18;
inline constexpr uint8_t platformConfigUnlock = 0x19;
inline constexpr uint8_t platformConfigLock = 0x1A;
inline constexpr uint8_t setPartnerTokenKeyHash = 0x1B;
inline constexpr uint8_t getPartnerTokenKeyHash = 0x1C;
inline constexpr uint8_t certificateChain = 0x20;
inline constexpr uint8_t keyRevokeBits = 0x21;
inline constexpr uint8_t svnRevokeBits = 0x22;
inline constexpr uint8_t resetReasonGet = 0x23;
inline constexpr uint8_t resetReasonSet = 0x24;
inline constexpr uint8_t traceLog = 0x30;
inline constexpr uint8_t debugTraceLog = 0x31;
inline constexpr uint8_t healthStatusPoll = 0x32;
inline constexpr uint8_t unknown = 0xF0;
inline constexpr uint8_t develErase = 0xF1;
} // namespace erot_opcode

// ---- Frame and transport ---------------------------------------------------

// Writes the 8-byte header into request[0..7] and sends it.  With
// responseLength null the reply must be exactly responseCapacity bytes when
// its status is 0.
int ErotSendCommand(uint8_t opcode, uint8_t* request, unsigned requestLength,
                    uint8_t* response, unsigned responseCapacity,
                    unsigned* responseLength, uint8_t* pErrorCode);

// One request and reply through busdock, with retries.  Each program links
// one implementation: erot_dep brings the standard one (lines on standard
// output); erot_core_dep leaves it to the program.
int ErotMctpSendRecv(const uint8_t* pReqBuffer, unsigned requestLength,
                     uint8_t* response, unsigned responseCapacity,
                     unsigned timeoutMs, unsigned* responseLength);

// ---- Single-reply commands -------------------------------------------------

int ErotActiveFlashConfigRead(int* inUse, int* configured,
                              uint8_t* updateOnReboot, uint8_t* pErrorCode);
int ErotImageVerify(uint8_t flags, uint16_t componentId, const uint8_t* digest,
                    uint16_t headerLength, const uint8_t* header,
                    uint8_t* pErrorCode);
int ErotSignalBootSuccess(uint8_t deferArb, uint8_t* pErrorCode);
int ErotBPRRead(uint32_t* count, BPREntry** entries, uint8_t* pErrorCode);
int ErotGetBKCManifest(uint32_t* count, BKCManifestEntry** entries,
                       uint8_t* pErrorCode);
int ErotGetSecuritySettings(uint32_t* settings, uint8_t* nvTokenPresent,
                            uint32_t* nvTokenSettings, uint8_t* pErrorCode);
int ErotSetManageabilityFeature(uint8_t feature, uint8_t value,
                                uint8_t* pErrorCode);
int ErotSetToken(const uint8_t* token, size_t length, uint8_t* pErrorCode);
int ErotClearNVToken(uint8_t* pErrorCode);
int ErotGetDeviceID(uint8_t* buffer, size_t length, uint8_t* pErrorCode);
int ErotARBCommit(uint8_t* pErrorCode);
int ErotSelectActiveFlash(uint8_t side, uint8_t updateOnReboot,
                          uint8_t* pErrorCode);
int ErotSystemReset(uint8_t resetType, uint8_t* pErrorCode);
int ErotSMCPersistGet(SMCPersistRecord* record, size_t length,
                      uint16_t* recordLength, uint8_t* pErrorCode);
int ErotSMCPersistSet(const SMCPersistRecord* record, size_t length,
                      uint8_t* pErrorCode);
int ErotRetrieveToken(uint8_t** token, uint32_t* tokenLength,
                      uint8_t* pErrorCode);
int ErotGetAutoARBCommit(uint8_t* enabled, uint8_t* pErrorCode);
int ErotSetAutoARBCommit(uint8_t enable, uint8_t* pErrorCode);
int ErotGetTokenDeviceID(char** text, uint8_t* pErrorCode);
int ErotGetPlatformConfigLockStatus(uint8_t* lockStatus, uint8_t* pErrorCode);
int ErotPlatformConfigUnlock(uint8_t* pErrorCode);
int ErotPlatformConfigLock(uint8_t* pErrorCode);
int ErotSetPartnerTokenKeyHash(const uint8_t* hash, size_t length,
                               uint8_t* pErrorCode);
int ErotClearPartnerTokenKeyHash(uint8_t* pErrorCode);
int ErotGetPartnerTokenKeyHash(uint8_t* isSet, uint8_t* hash, size_t length,
                               uint8_t* pErrorCode);
int ErotKeyRevokeBitsGet(uint8_t* bits, size_t length, uint16_t* bitsLength,
                         uint8_t* pErrorCode);
int ErotSvnRevokeBitsGet(uint8_t* bits, uint16_t* bitsLength,
                         uint8_t* pErrorCode);
int ErotResetReasonGet(uint32_t* reason, uint8_t* pErrorCode);
int ErotResetReasonSet(uint32_t reason, uint8_t* pErrorCode);
int ErotHealthStatusPoll(uint8_t* status, uint8_t* pErrorCode);
int ErotSendUnknownOpcode(uint8_t* pErrorCode);
int ErotDevelErase(uint32_t value, uint8_t* pErrorCode);

// ---- Paged reads -----------------------------------------------------------

int ErotReadComponentInfo(unsigned version, uint32_t* count,
                          ComponentInfoEntry** entries, uint8_t* pErrorCode);
int ErotGetComponentInfo(uint32_t* count, ComponentInfoEntry** entries,
                         uint8_t* pErrorCode);
int ErotGetComponentInfoV3(uint32_t* count, ComponentInfoEntry** entries,
                           uint8_t* pErrorCode);
int ErotGetComponentInfoV2(uint32_t* count, ComponentInfoEntry** entries,
                           uint8_t* pErrorCode);
int ErotReadTraceLog(uint8_t opcode, uint32_t* count, TraceLogEntry** entries,
                     uint8_t* overflow, uint8_t* pErrorCode);
int ErotGetTraceLog(uint32_t* count, TraceLogEntry** entries, uint8_t* overflow,
                    uint8_t* pErrorCode);
int ErotGetDebugTraceLog(uint32_t* count, TraceLogEntry** entries,
                         uint8_t* overflow, uint8_t* pErrorCode);
int ErotGetCertificateChain(CertificateChain** chain, uint8_t* pErrorCode);

// ---- Certificate chain validation ------------------------------------------

inline constexpr unsigned erotChainCerts = 6;
// Names of the chain's positions, root first.
extern const char* const erotCertNames[erotChainCerts];

// 0 when every check ran (verdicts in results[0..5]), -1 when it stopped.
int ErotValidateCertChain(const CertificateChain* chain, uint8_t* results,
                          bool verbose);
// A chain object from a file of concatenated DER certificates, or null.
CertificateChain* ErotLoadCertChainFile(const char* path, bool verbose);
