/*
 * Runs named probes against the eROT and turns each outcome into printed lines and an int that is
 * zero for a pass. The common path is that a probe prints its title, tests the options it needs,
 * sends its command inside a lambda given to check, and prints what came back only when both the
 * transport result and the eROT status are good. Arrays and strings that come back through a raw
 * pointer are handed to Owned right after the call, before the result is looked at. The probes
 * keep no state between runs; a table ties names to routines, and runNamedTest looks up one entry
 * or walks them all in order.
 */
#include "probe_tests.hpp"

#include "erotlib.hpp"
#include "owned.hpp"
#include "printout.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace trustprobe
{
namespace
{

// headerComponent reads bytes 10 and 11, so 12 bytes is the shortest header that the payload and
// negative tests can work with.
constexpr size_t ahdrIdEnd = 12;     // component id at 10-11
// The end is exclusive: 482 - 434 = 48 bytes, the size of one SHA-384 digest. imageverify points
// straight into the header at this offset, so it asks readHeader for 482 bytes.
constexpr size_t ahdrDigestAt = 434; // digest at 434-481
constexpr size_t ahdrDigestEnd = 482;

// The text goes through %s, so a percent sign in it is printed as it stands.
void first(const char* line)
{
    std::printf("%s\n", line);
}

// The error lines of a test; some tests word them their own way.
struct ErrorLines
{
    // Used as a printf format with the int result as its only argument, so a replacement must hold
    // exactly one int conversion.
    const char* mctp = "MCTP Error %d\n";
    // Also a format; the uint8_t status is promoted to int when it is passed, so one %d or %x
    // conversion fits.
    const char* status = "Status Error 0x%02x \n";
};

// The common shape: result, then status (read after the call).
template <typename Call>
int check(Call call, const uint8_t& status, uint8_t expected = 0,
          const ErrorLines& lines = {})
{
    // The call fills the caller's status variable while it runs. That is why status comes in as a
    // reference: a copy would still hold the value from before the call.
    const int r = call();
    if (r != 0)
    {
        std::printf(lines.mctp, r);
        return r;
    }
    // Reached only after a good transport result. A mismatch gives -1, so the status value itself
    // shows only in the printed line. With expected 1, as unknownopcode asks, status 1 passes and
    // status 0 prints the error line and fails.
    if (status != expected)
    {
        std::printf(lines.status, status);
        return -1;
    }
    return 0;
}

using erot::Owned;

// Reads a file whole; nothing on failure (after its line).
std::optional<std::vector<uint8_t>> readFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        std::printf("Unable to open file '%s' (%s %d)\n", path.c_str(),
                    std::strerror(errno), errno);
        return std::nullopt;
    }
    struct stat st
    {};
    if (fstat(fd, &st) != 0)
    {
        std::printf("Unable to stat file '%s' (%s %d)\n", path.c_str(),
                    std::strerror(errno), errno);
        close(fd);
        return std::nullopt;
    }
    // The size is fixed here, so the loop below never reads more than this even if the file grows
    // meanwhile.
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may deliver fewer bytes than asked for, so each round continues at got. End of file
    // or an error leaves the loop, and the length test after it decides.
    while (got < data.size())
    {
        const ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // An empty file counts as a failure too, so a caller that gets a value has at least one byte
    // and needs no empty case.
    if (got != data.size() || data.empty())
    {
        std::printf("Error reading %s (read: %lu, size: %lu)\n", path.c_str(),
                    static_cast<unsigned long>(got),
                    static_cast<unsigned long>(data.size()));
        return std::nullopt;
    }
    return data;
}

// The image header of the three verify tests, long enough for what each
// takes from it and within the 16-bit header length.
std::optional<std::vector<uint8_t>> readHeader(const test_options& o,
                                               size_t needed)
{
    if (o.ahdr_file.empty())
    {
        std::printf("-a AHDR argument must be given.\n");
        return std::nullopt;
    }
    auto header = readFile(o.ahdr_file);
    // The upper limit belongs to verify, which narrows the size to 16 bits: 65536 would turn into
    // 0 there. If readFile failed, its line is already out and the empty optional is passed on
    // below.
    if (header && (header->size() < needed || header->size() > 0xFFFF))
    {
        std::printf("AHDR file %s has a bad size (%zu bytes)\n",
                    o.ahdr_file.c_str(), header->size());
        return std::nullopt;
    }
    return header;
}

// The component id is little-endian: h[10] = 0x34 and h[11] = 0x12 give 0x1234. The header must
// hold at least ahdrIdEnd bytes, which readHeader has made sure of for its callers.
uint16_t headerComponent(const std::vector<uint8_t>& h)
{
    return static_cast<uint16_t>(h[10] | h[11] << 8);
}

// Returns the transport result and leaves the eROT's verdict in *status, because the three verify
// tests judge that verdict differently. The cast of the size loses nothing for a header that
// passed readHeader.
int verify(const std::vector<uint8_t>& h, uint8_t flags, const uint8_t* digest,
           uint8_t* status)
{
    return ErotImageVerify(flags, headerComponent(h), digest,
                           static_cast<uint16_t>(h.size()), h.data(), status);
}

// Shared by activeflash, which compares the values afterwards, and activeget, which only shows
// them. The three outputs are to be used only when 0 is returned.
int activeRead(int& inUse, int& configured, uint8_t& update)
{
    first("ErotActiveFlashConfigRead:");
    uint8_t status = 0;
    const int r = check(
        [&] {
            return ErotActiveFlashConfigRead(&inUse, &configured, &update,
                                             &status);
        },
        status, 0,
        {"ErotActiveFlashConfigRead MCTP Error %d \n",
         "ErotActiveFlashConfigRead eROT Error %02x \n"});
    if (r != 0)
    {
        return r;
    }
    printActiveConfig(inUse, configured, update);
    return 0;
}

// Selects a boot side, then reads the configuration back to see whether the change is really
// there.
int activeflash(const test_options& o)
{
    first("Executing: erot_active_flash_test ");
    // 255 serves as the mark for a boot side that was not given, so nothing is sent to the eROT in
    // that case.
    if (o.boot_side == 255)
    {
        first("-b boot_side argument must be given.");
        return -1;
    }
    first("ErotSelectActiveFlash:");
    uint8_t status = 0;
    int r =
        check([&] { return ErotSelectActiveFlash(o.boot_side, 0, &status); },
              status, 0,
              {"ErotSelectActiveFlash MCTP Error %d \n",
               "ErotSelectActiveFlash eROT Error 0x%02x \n"});
    if (r != 0)
    {
        return r;
    }
    int inUse = 0, configured = 0;
    uint8_t update = 0;
    if ((r = activeRead(inUse, configured, update)) != 0)
    {
        return r;
    }
    // Both conditions must hold. With side 1 requested, a read-back of configured 1 and update 0
    // passes; configured 0, or update 1, gives -1 even though both commands succeeded.
    return configured == o.boot_side && update == 0 ? 0 : -1;
}

int activeget(const test_options&)
{
    first("Executing: erot_activeget_test ");
    int inUse = 0, configured = 0;
    uint8_t update = 0;
    return activeRead(inUse, configured, update);
}

// Hashes the whole payload file with SHA-384 and sends that digest along with the header, in place
// of the digest stored in the header that imageverify uses.
int payloadverify(const test_options& o)
{
    first("Executing: imageverify payload test ");
    if (o.payload_file.empty())
    {
        first("-l PAYLOAD argument must be given.");
        return -1;
    }
    auto header = readHeader(o, ahdrIdEnd);
    // The payload is read only when the header was accepted, so a bad header prints one message,
    // and both failures meet in the single test below.
    auto payload = header ? readFile(o.payload_file) : std::nullopt;
    if (!payload)
    {
        return -1;
    }
    // SHA384_DIGEST_LENGTH is 48, the same length that imageverify takes from the header.
    uint8_t digest[SHA384_DIGEST_LENGTH];
    SHA384(payload->data(), payload->size(), digest);
    uint8_t status = 0;
    const int r = verify(*header, o.update_flow, digest, &status);
    if (r != 0)
    {
        std::printf("MCTP Error %d\n", r);
        return r;
    }
    // The eROT's verdict is reported in words and does not change the return value: status 5
    // prints "rejected. (error: 5)" and the function still returns 0. Missing arguments,
    // unreadable files and transport errors are what make it non-zero.
    if (status != 0)
        std::printf("Hash for payload %s rejected. (error: %d)\n",
                    o.payload_file.c_str(), status);
    else
        std::printf("Hash for payload %s accepted.\n", o.payload_file.c_str());
    return 0;
}

// Turns the usual reading of the status round: the test passes when the eROT refuses the header
// and fails when it accepts it.
int negativeverify(const test_options& o)
{
    first("Executing: imageverify negative test ");
    auto header = readHeader(o, ahdrIdEnd);
    if (!header)
    {
        return -1;
    }
    uint8_t digest[erotHashLength];
    // A constant filler takes the place of the real digest, so a comparison with the image's own
    // digest should not match.
    std::memset(digest, 0x5A, sizeof digest);
    uint8_t status = 0;
    const int r = verify(*header, o.update_flow, digest, &status);
    // A transport error is dealt with first because it says nothing about the verdict; counting it
    // as a refusal would let a broken link pass the test.
    if (r != 0)
    {
        std::printf("MCTP Error %d\n", r);
        return r;
    }
    if (status != 0)
    {
        std::printf("Invalid ahdr rejected (error: %d). PASS\n", status);
        return 0;
    }
    first("Invalid hdr accepted! FAIL");
    return -1;
}

int imageverify(const test_options& o)
{
    first("Executing: imageverify test ");
    auto header = readHeader(o, ahdrDigestEnd);
    if (!header)
    {
        return -1;
    }
    uint8_t status = 0;
    // The digest pointer leads into the header's own storage and nothing is copied. That holds
    // because check runs the lambda before it returns, while header is still alive.
    return check(
        [&] {
            return verify(*header, o.update_flow, header->data() + ahdrDigestAt,
                          &status);
        },
        status);
}

int bpr(const test_options&)
{
    first("Executing: BPR test ");
    uint32_t count = 0;
    BPREntry* raw = nullptr;
    uint8_t status = 0;
    const int r =
        check([&] { return ErotBPRRead(&count, &raw, &status); }, status);
    // Ownership is taken before r is tested, so an array handed out together with a bad status is
    // released as well. raw starts as null, which gives Owned a defined value if the call sets
    // nothing.
    Owned<BPREntry> entries(raw);
    if (r == 0)
        printBpr(entries.get(), count);
    return r;
}

// The version goes both to the read and to the printing, so that the entries are listed in the
// format in which they were asked for.
int componentTest(unsigned version)
{
    first("Executing: Get Component Info test ");
    uint32_t count = 0;
    ComponentInfoEntry* raw = nullptr;
    uint8_t status = 0;
    const int r = check(
        [&] { return ErotReadComponentInfo(version, &count, &raw, &status); },
        status);
    Owned<ComponentInfoEntry> entries(raw);
    if (r == 0)
    {
        printComponents(entries.get(), count, version, ComponentStyle::full);
    }
    return r;
}

// The plain name asks for version 4; the two tests with "old" in their names repeat the same steps
// with versions 2 and 3.
int compinfo(const test_options&)
{
    return componentTest(4);
}
int compinfoOld2(const test_options&)
{
    return componentTest(2);
}
int compinfoOld3(const test_options&)
{
    return componentTest(3);
}

// The opcode alone decides which of the two logs is read. The severity column is asked for in both
// cases here, while the TCP server leaves it out for the plain log.
int traceTest(const char* line, uint8_t opcode)
{
    first(line);
    uint32_t count = 0;
    TraceLogEntry* raw = nullptr;
    uint8_t overflow = 0, status = 0;
    const int r = check(
        [&] {
            return ErotReadTraceLog(opcode, &count, &raw, &overflow, &status);
        },
        status);
    Owned<TraceLogEntry> entries(raw);
    if (r == 0)
    {
        printTraceLog(entries.get(), count, overflow, true);
    }
    return r;
}

int log(const test_options&)
{
    return traceTest("Executing: Get Trace Log test ", erot_opcode::traceLog);
}
int debuglog(const test_options&)
{
    return traceTest("Executing: Get Debug Trace Log test ",
                     erot_opcode::debugTraceLog);
}

int bootsuccess(const test_options& o)
{
    first("Executing: signal boot success test ");
    uint8_t status = 0;
    return check([&] { return ErotSignalBootSuccess(o.skip_arb, &status); },
                 status);
}

int arbcommit(const test_options&)
{
    first("Executing: Anti-rollback Commit test ");
    uint8_t status = 0;
    return check([&] { return ErotARBCommit(&status); }, status);
}

// Carries out the three reset tests, which differ only in the type: 1 for wdtreset, 2 for
// failoverreset and 3 for factoryreset.
int resetTest(uint8_t type)
{
    std::printf("Executing: wdt test type %d\n", type);
    uint8_t status = 0;
    return check([&] { return ErotSystemReset(type, &status); }, status);
}
int wdtreset(const test_options&)
{
    return resetTest(1);
}
int failoverreset(const test_options&)
{
    return resetTest(2);
}
int factoryreset(const test_options&)
{
    return resetTest(3);
}

int resetreasonset(const test_options& o)
{
    first("Executing: Reset Reason Set test ");
    // A reason of 0 is taken as a missing argument. The -2 keeps this case apart from the -1 that
    // check gives for a bad status.
    if (o.extra == 0)
    {
        std::printf("Missing -x integer arg reset reason");
        return -2;
    }
    std::printf("Setting reason %d:%s\n", static_cast<int>(o.extra),
                resetReasonName(o.extra));
    uint8_t status = 0;
    const int r =
        check([&] { return ErotResetReasonSet(o.extra, &status); }, status);
    if (r == 0)
        first("Done");
    return r;
}

int resetreasonget(const test_options&)
{
    first("Executing: Reset Reason Get test ");
    uint32_t reason = 0;
    uint8_t status = 0;
    const int r =
        check([&] { return ErotResetReasonGet(&reason, &status); }, status);
    if (r == 0)
        std::printf("Reason %d:%s\n", static_cast<int>(reason),
                    resetReasonName(reason));
    return r;
}

int smcpersistget(const test_options&)
{
    first("Executing: SMC Persist Get test ");
    SMCPersistRecord record{};
    uint16_t length = 0;
    uint8_t status = 0;
    const int r = check(
        [&] {
            return ErotSMCPersistGet(&record, sizeof record, &length, &status);
        },
        status);
    // The whole record is printed, not just the length reported. As it starts zeroed, bytes that
    // the call leaves alone show as 0x00.
    if (r == 0)
        printPersist(record.bytes, sizeof record.bytes);
    return r;
}

// Overwrites the stored record with fresh random bytes; the former contents are neither read nor
// restored.
int smcpersistset(const test_options&)
{
    first("Executing: SMC Persist Set test ");
    SMCPersistRecord record{};
    const ssize_t got = getrandom(record.bytes, sizeof record.bytes, 0);
    if (got != static_cast<ssize_t>(sizeof record.bytes))
    {
        const unsigned n = got < 0 ? 0 : static_cast<unsigned>(got);
        std::printf("getrandom failed %u\n", n);
        return static_cast<int>(n);
    }
    // The values are shown before they are sent, so they can be compared with what smcpersistget
    // prints afterwards.
    first("Setting to random values:");
    printPersist(record.bytes, sizeof record.bytes);
    uint8_t status = 0;
    const int r = check(
        [&] { return ErotSMCPersistSet(&record, sizeof record, &status); },
        status);
    if (r == 0)
        first("Done");
    return r;
}

int autoarbget(const test_options&)
{
    first("Executing: Get Auto ARB Commit test");
    uint8_t enabled = 0, status = 0;
    const int r =
        check([&] { return ErotGetAutoARBCommit(&enabled, &status); }, status);
    if (r == 0)
        std::printf("Auto ARB Commit Flag: %d\n", enabled);
    return r;
}

int autoarbset(const test_options& o)
{
    first("Executing: Set Auto ARB Commit test");
    // 0 is a valid setting, so extra_given has to tell it from an absent argument. The range is
    // tested before the cast below, which would turn 256 into 0.
    if (!o.extra_given || o.extra > 1)
    {
        first("-x argument must be given, 0 or 1.");
        return -1;
    }
    uint8_t status = 0;
    return check(
        [&] {
            return ErotSetAutoARBCommit(static_cast<uint8_t>(o.extra), &status);
        },
        status);
}

int certs(const test_options&)
{
    first("Executing: Get Certificate Chain test ");
    CertificateChain* raw = nullptr;
    uint8_t status = 0;
    const int r =
        check([&] { return ErotGetCertificateChain(&raw, &status); }, status);
    Owned<CertificateChain> chain(raw);
    if (r == 0)
        printChain(*chain);
    return r;
}

// Validates a chain from one of two sources: the file given as an option, or the eROT when there
// is none. Both end in the same raw pointer, so one owner and one validation serve both.
int certsvalid(const test_options& o)
{
    first("Executing:Certificate Chain test ");
    CertificateChain* raw = nullptr;
    if (!o.cert_file.empty())
    {
        raw = ErotLoadCertChainFile(o.cert_file.c_str(), o.verbose);
        if (raw == nullptr)
        {
            first("Cert load error");
            return -1;
        }
    }
    else
    {
        uint8_t status = 0;
        const int r = ErotGetCertificateChain(&raw, &status);
        if (r != 0)
            std::printf("MCTP Error %d\n", r);
    }
    Owned<CertificateChain> chain(raw);
    // All results start as 0, which means failed, so a certificate that the validation never gets
    // to is reported as failed and not passed over.
    uint8_t results[erotChainCerts] = {};
    const int r = ErotValidateCertChain(chain.get(), results, o.verbose);
    for (unsigned i = 0; i < erotChainCerts; ++i)
    {
        if (results[i] == 0)
        {
            std::printf("Cert index [%d] failed\n", i);
            return -1;
        }
    }
    // Reached only when each certificate was marked good. The overall result still counts, so a
    // failure that belongs to no single certificate makes the test fail.
    return r;
}

int bkc(const test_options&)
{
    first("Executing: BKC Manifest test ");
    uint32_t count = 0;
    BKCManifestEntry* raw = nullptr;
    uint8_t status = 0;
    const int r = check(
        [&] { return ErotGetBKCManifest(&count, &raw, &status); }, status);
    Owned<BKCManifestEntry> entries(raw);
    if (r == 0)
    {
        std::printf("Got %u entries:\n", count);
        for (uint32_t i = 0; i < count; ++i)
            std::printf("0x%x version 0x%08x\n", entries.get()[i].componentId,
                        entries.get()[i].version);
    }
    return r;
}

int secsettings(const test_options&)
{
    // Each row both names a bit and marks it as known. A new row is therefore enough to have the
    // bit printed by name and to keep it out of the unknown-bits case below.
    static const struct
    {
        unsigned bit;
        const char* name;
    } features[] = {
        {0, "SMC Error Injection"},
        {1, "GPU Error Injection"},
        {2, "Error Injection Timeout Disable"},
        {3, "SMC SSH"},
        {4, "SPIMON disable"},
        {5, "BKC Integrity Check disable"},
        {6, "Platform config unlock allowed"},
        {30, "Platform config unlocked state"},
    };
    first("Executing: Get Security Settings");
    uint32_t mask = 0, nvSettings = 0;
    uint8_t nvPresent = 0, status = 0;
    const int r = check(
        [&] {
            return ErotGetSecuritySettings(&mask, &nvPresent, &nvSettings,
                                           &status);
        },
        status);
    if (r != 0)
        return r;
    std::printf("Security Settings Bitmask %08x\n", mask);
    std::printf("NV token present: %d", nvPresent);
    // The token's own settings are shown only when a token is there; without one the line ends
    // after the present flag.
    if (nvPresent)
        std::printf(", NV Token Settings Bitmask %08x", nvSettings);
    std::printf("\n-- Current Features enabled:\n");
    uint32_t known = 0;
    for (const auto& f : features)
    {
        // After the loop, known holds bits 0 to 6 and bit 30, which is 0x4000007F.
        known |= 1u << f.bit;
        if (mask & (1u << f.bit))
            std::printf("%s\n", f.name);
    }
    first("--");
    // A mask of 0x81 prints the name for bit 0, but bit 7 has no row, so the full mask is printed
    // and 1 is returned. A set bit without a name is thus a test failure, not just a remark.
    if (mask & ~known)
    {
        std::printf("Additional unknown bits set. Bitmask 0x%08x\n", mask);
        return 1;
    }
    return 0;
}

int setsecfeature(const test_options& o)
{
    first("Executing: Set Manageability Feature");
    // 99 is the mark for a feature number that was not given.
    if (o.feature == 99)
    {
        first("Missing -S argument");
        return -1;
    }
    uint8_t status = 0;
    return check(
        [&] { return ErotSetManageabilityFeature(o.feature, 1, &status); },
        status);
}

// token reads from this path and retrievetoken writes to it. Both ask before anything else, so no
// token is fetched from the eROT when there is nowhere to put it.
bool needToken(const test_options& o)
{
    if (o.token_file.empty())
    {
        first("error: missing -T <tokenfile> argument");
        return false;
    }
    return true;
}

int token(const test_options& o)
{
    first("Executing: Set Token");
    if (!needToken(o))
        return -1;
    auto contents = readFile(o.token_file);
    if (!contents)
        return -1;
    uint8_t status = 0;
    const int r = check(
        [&] {
            return ErotSetToken(contents->data(), contents->size(), &status);
        },
        status);
    // Wiped before the result is returned, so it happens after a refused token as well.
    // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
    // away.
    explicit_bzero(contents->data(), contents->size());
    return r;
}

// The token is an authorisation secret: a file only root can read, created
// or truncated, never through a symbolic link.
int writeToken(const std::string& path, const uint8_t* token, uint32_t length)
{
    // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link. The mode
    // argument counts only when the file is created here.
    const int fd =
        open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        std::printf("Unable to open file '%s' (%s %d)\n", path.c_str(),
                    std::strerror(errno), errno);
        return -1;
    }
    fchmod(fd, 0600); // an existing file keeps its mode otherwise
    // One write has to take the whole token. A short count is not resumed: both numbers are
    // printed and the result is -1.
    const ssize_t n = write(fd, token, length);
    if (n != static_cast<ssize_t>(length))
    {
        std::printf("l %lu bl %lu\n", static_cast<unsigned long>(n < 0 ? 0 : n),
                    static_cast<unsigned long>(length));
        std::printf("Error writing %s\n", path.c_str());
        close(fd);
        return -1;
    }
    // Some file systems report a failed write only at close, so success is not claimed until close
    // has returned 0.
    if (close(fd) != 0)
    {
        std::printf("Error closing %s\n", path.c_str());
        return -1;
    }
    return 0;
}

int retrievetoken(const test_options& o)
{
    first("Executing: Retrieve Token");
    if (!needToken(o))
        return -1;
    uint8_t* raw = nullptr;
    uint32_t length = 0;
    uint8_t status = 0;
    int r = check([&] { return ErotRetrieveToken(&raw, &length, &status); },
                  status);
    Owned<uint8_t> tok(raw);
    if (r != 0)
        return r;
    // A good result with a null pointer means that no token is stored. That is a pass, and the
    // output file is not touched.
    if (!tok)
    {
        first("No token present");
        return 0;
    }
    r = writeToken(o.token_file, tok.get(), length);
    // The copy in memory is cleared whether or not the file was written, and it must be done
    // before tok releases the buffer at the end of the function.
    explicit_bzero(tok.get(), length);
    if (r == 0)
        std::printf("Write %lu bytes to %s\n",
                    static_cast<unsigned long>(length), o.token_file.c_str());
    return r;
}

int clearnvtoken(const test_options&)
{
    first("Executing: Clear Non-Volatile Token");
    uint8_t status = 0;
    return check([&] { return ErotClearNVToken(&status); }, status);
}

int deviceid(const test_options&)
{
    first("Executing: Get Token Device ID");
    char* raw = nullptr;
    uint8_t status = 0;
    const int r =
        check([&] { return ErotGetTokenDeviceID(&raw, &status); }, status);
    Owned<char> text(raw);
    if (r == 0)
        std::printf("Device ID (V2 format): '%s'\n", text.get());
    return r;
}

int platformconfiglockstatus(const test_options&)
{
    first("Executing: Get Platform Config Lock Status");
    uint8_t lock = 0, status = 0;
    const int r =
        check([&] { return ErotGetPlatformConfigLockStatus(&lock, &status); },
              status, 0, {"MCTP Error %d \n", "Status Error 0x%02x \n"});
    if (r == 0)
        std::printf("Platform Config Lock Status : %d\n", lock);
    return r;
}

// Unlock or lock, then read the lock status back.
int lockChange(int (*change)(uint8_t*), bool wantLocked, const char* passLine)
{
    uint8_t status = 0, lock = 0;
    const int r = check(
        [&] {
            const int c = change(&status);
            // Two commands share one status here. The lock is read back only if the change went
            // through; otherwise the change's own result and status reach check untouched. If the
            // change gives result 0 and status 3, no read-back is sent and the status line shows
            // 0x03.
            return c == 0 && status == 0
                       ? ErotGetPlatformConfigLockStatus(&lock, &status)
                       : c;
        },
        status, 0, {"MCTP Error %d\n", "Status Error 0x%02x\n"});
    if (r != 0)
    {
        return r;
    }
    // Any non-zero lock value counts as locked, so a value of 2 satisfies a wish for locked and
    // fails a wish for unlocked.
    if ((lock != 0) != wantLocked)
    {
        std::printf("Error: Unexpected lock status %d\n", lock);
        return -1;
    }
    first(passLine);
    return 0;
}

int platformconfigunlock(const test_options&)
{
    first("Executing: Platform Configuration Unlock");
    return lockChange(ErotPlatformConfigUnlock, false,
                      "Successfully verified lock status as unlocked");
}

int platformconfiglock(const test_options&)
{
    first("Executing: Platform Configuration Lock");
    return lockChange(ErotPlatformConfigLock, true,
                      "Successfully verified platform lock status as locked");
}

int partnerkeyset(const test_options& o)
{
    first("Executing: Set Partner Token Key Hash");
    if (o.cert_file.empty())
    {
        first("Expected -f pubkey_hash.dat");
        return -1;
    }
    const char* path = o.cert_file.c_str();
    std::fprintf(stderr, "Input file %s\n", path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        std::printf("Failed opening %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    // One byte more than a hash, so that a file that is too long is noticed: a file of 49 bytes or
    // more fills the buffer and gives got = 49, while one of exactly 48 bytes ends with a read of
    // 0.
    uint8_t hash[erotHashLength + 1];
    size_t got = 0;
    ssize_t n = 0;
    while (got < sizeof hash &&
           (n = read(fd, hash + got, sizeof hash - got)) > 0)
        got += static_cast<size_t>(n);
    // Saved before close, which may change errno. The value is used only if the last read failed.
    const int err = errno;
    close(fd);
    if (n < 0)
    {
        std::printf("Error reading %s: %s\n", path, std::strerror(err));
        return -1;
    }
    if (got != erotHashLength)
    {
        std::printf("%s is not 48 bytes\n", path);
        return -1;
    }
    printHash(hash);
    uint8_t status = 0;
    return check(
        [&] {
            return ErotSetPartnerTokenKeyHash(hash, erotHashLength, &status);
        },
        status);
}

int partnerkeyclear(const test_options&)
{
    first("Executing: Clear Partner Token Key Hash");
    uint8_t status = 0;
    return check([&] { return ErotClearPartnerTokenKeyHash(&status); }, status);
}

int partnerkeyget(const test_options&)
{
    first("Executing: Get Partner Token Key Hash");
    uint8_t isSet = 0, status = 0;
    uint8_t hash[erotHashLength] = {};
    const int r = check(
        [&] {
            return ErotGetPartnerTokenKeyHash(&isSet, hash, sizeof hash,
                                              &status);
        },
        status);
    if (r != 0)
        return r;
    // An unset key is a normal answer and passes; the hash buffer is printed only when the flag
    // says that it holds a key.
    if (isSet)
    {
        first("Key is set:");
        printHash(hash);
    }
    else
    {
        first("Key is not set");
    }
    return 0;
}

int health(const test_options&)
{
    first("Executing: Health Status Poll");
    uint8_t value[2] = {};
    uint8_t status = 0;
    const int r =
        check([&] { return ErotHealthStatusPoll(value, &status); }, status);
    if (r == 0)
        std::printf("Health status: 0x%02x\n", value[0]);
    return r;
}

int keyrevokebits(const test_options&)
{
    first("Executing: raw key revoke bits test ");
    uint8_t bits[12] = {};
    uint16_t length = 0;
    uint8_t status = 0;
    const int r = check(
        [&] {
            return ErotKeyRevokeBitsGet(bits, sizeof bits, &length, &status);
        },
        status);
    if (r != 0)
        return r;
    std::printf("Got %u raw key revoke bytes:\n", length);
    // All 12 bytes are printed whatever the reported length is; those not filled in stay 0 from
    // the initialiser.
    for (uint8_t b : bits)
        std::printf("%02x ", b);
    std::printf("\n");
    return 0;
}

int svnrevokebits(const test_options&)
{
    first("Executing: raw svn revoke bits test ");
    uint8_t bits[58] = {};
    uint16_t length = 0;
    uint8_t status = 0;
    const int r = check(
        [&] { return ErotSvnRevokeBitsGet(bits, &length, &status); }, status);
    if (r != 0)
        return r;
    std::printf("Got %u raw svn revoke bytes:\n", length);
    uint32_t minSvn = 0;
    // The first four bytes are one number in the host's byte order. memcpy is used because a byte
    // array need not be aligned for a uint32_t.
    std::memcpy(&minSvn, bits, 4);
    std::printf("ifwi min svn: %d\n", static_cast<int>(minSvn));
    for (size_t i = 4; i < sizeof bits; ++i)
    {
        std::printf("%02x ", bits[i]);
        // Counted from byte 4, so the first row ends at i = 11. The 54 remaining bytes make six
        // rows of 8 and a last row of 6, which the line end after the loop closes.
        if ((i - 4) % 8 == 7)
            std::printf("\n");
    }
    std::printf("\n");
    return 0;
}

int unknownopcode(const test_options&)
{
    first("Executing: Invalid Opcode");
    uint8_t status = 0;
    // Here the refusal is the pass: the expected status is 1, and an eROT that answers 0 to the
    // unknown opcode fails the test.
    return check([&] { return ErotSendUnknownOpcode(&status); }, status, 1);
}

int develerase(const test_options& o)
{
    first("Executing: Devel Erase");
    // The value itself is not limited and goes to the eROT as given, so only its absence can be
    // tested here.
    if (!o.extra_given)
    {
        first("-x argument must be given.");
        return -1;
    }
    uint8_t status = 0;
    return check([&] { return ErotDevelErase(o.extra, &status); }, status);
}

// Repeats three reading tests back to back with no pause and no limit on the rounds. It returns
// only when one of them fails, with that test's result.
int stress(const test_options& o)
{
    first("Executing: Stress Test");
    for (;;)
    {
        for (auto* t : {certs, debuglog, bkc})
        {
            if (const int r = t(o); r != 0)
                return r;
        }
    }
}

// The order matters for a run of all tests, which goes from top to bottom and includes the resets
// and the commands that write settings. stress stands last because it loops until something fails,
// which would hold up any entry placed after it.
const ProbeTest table[] = {
    {"activeflash", activeflash},
    {"activeget", activeget},
    {"payloadverify", payloadverify},
    {"negativeverify", negativeverify},
    {"imageverify", imageverify},
    {"bpr", bpr},
    {"compinfo", compinfo},
    {"compinfo-old2", compinfoOld2},
    {"compinfo-old3", compinfoOld3},
    {"log", log},
    {"debuglog", debuglog},
    {"bootsuccess", bootsuccess},
    {"arbcommit", arbcommit},
    {"wdtreset", wdtreset},
    {"failoverreset", failoverreset},
    {"factoryreset", factoryreset},
    {"resetreasonset", resetreasonset},
    {"resetreasonget", resetreasonget},
    {"smcpersistget", smcpersistget},
    {"smcpersistset", smcpersistset},
    {"autoarbget", autoarbget},
    {"autoarbset", autoarbset},
    {"certs", certs},
    {"certsvalid", certsvalid},
    {"bkc", bkc},
    {"secsettings", secsettings},
    {"setsecfeature", setsecfeature},
    {"token", token},
    {"retrievetoken", retrievetoken},
    {"clearnvtoken", clearnvtoken},
    {"deviceid", deviceid},
    {"platformconfiglockstatus", platformconfiglockstatus},
    {"platformconfigunlock", platformconfigunlock},
    {"platformconfiglock", platformconfiglock},
    {"partnerkeyset", partnerkeyset},
    {"partnerkeyclear", partnerkeyclear},
    {"partnerkeyget", partnerkeyget},
    {"health", health},
    {"keyrevokebits", keyrevokebits},
    {"svnrevokebits", svnrevokebits},
    {"unknownopcode", unknownopcode},
    {"develerase", develerase},
    {"stress", stress},
};
// Stops the build when a row is added or dropped without changing this number, so a test cannot
// vanish from the table unnoticed.
static_assert(std::size(table) == 43);

void printResult(int r)
{
    if (r != 0)
        std::printf("Test Failed - Error = %d \n", r);
    else
        first("Test PASS ");
}

// Goes on after a failure, so one run gives a result line for each test that returns. The single
// codes are only printed; the exit status is exitUsage for one failure or many.
int runAll(const test_options& o)
{
    bool failed = false;
    for (const auto& t : table)
    {
        std::printf("\n\n=== Running %s\n", t.name);
        const int r = t.run(o);
        printResult(r);
        failed = failed || r != 0;
    }
    first(failed ? "SOME TESTS FAILED" : "ALL TESTS PASSED");
    return failed ? exitUsage : 0;
}

} // namespace

// The span points at an array with static storage, so it stays valid for the whole run and shows
// the same names that runNamedTest searches.
std::span<const ProbeTest> testTable()
{
    return table;
}

int runNamedTest(const std::string& name, const test_options& options)
{
    // Tested before the table is searched, so a table entry called "all" could never be reached by
    // name.
    if (name == "all")
    {
        return runAll(options);
    }
    for (const auto& t : table)
    {
        if (name == t.name)
        {
            const int r = t.run(options);
            printResult(r);
            // A single test hands its own code back to the caller, while a run of all tests
            // reduces its failures to one value.
            return r;
        }
    }
    printUsage();
    return exitUsage;
}

} // namespace trustprobe
