// `trustprobe -t TEST` against the eROT model through the real busdock:
// what each test prints, its exit status and what it left in the eROT.

#include "erot_board.hpp"

#include <sys/stat.h>

namespace
{

using namespace erot_test;

// One row of the table below. The rows fill the members by position, so a new member belongs at
// the end with a default, as state has, or the rows shift. The test body expands {dir}, sends
// setup to the eROT, runs the program once with args, then compares the exit status, the output
// and the listed state fields.
struct CliCase
{
    // Becomes the last part of the test's name, so googletest needs it unique in the table and
    // made of letters, digits and underscores.
    const char* label;
    // Sent in order before the program starts. Numbers inside the JSON are decimal, because JSON
    // has no hex form: bpr key 1538 is printed as 0x602, and bkc 2304:16909060 as 0x900 version
    // 0x01020304. Byte strings take two hex digits a byte, so a 634-byte token is 1268 characters
    // and a 48-byte hash is 96.
    std::vector<std::string> setup; // "erot ..." requests first
    std::vector<std::string> args;  // "{dir}" is the test's folder
    // The value as the program returns it, possibly negative. A process status keeps only the low
    // 8 bits, so -1 arrives as 255 and -22 as 234; the test therefore compares against
    // exitOf(exit), not against this number itself.
    int exit;
    // Each entry is a plain substring searched from the start of the output, so the order of
    // entries is not checked. Where adjacency matters, one entry spans the line break, as in
    // keyrevokebits. An empty list leaves the output unchecked.
    std::vector<std::string> lines; // each must appear in the output
    // The value is the JSON text of the field, so strings keep their quotes, even an empty one,
    // while numbers and true or false have none. Some rows for refused arguments list the starting
    // value to show that nothing was stored: resetreasonset_without_reason expects 8, which
    // resetreasonget reads with no setup.
    std::vector<std::pair<std::string, std::string>> state = {}; // field, JSON
};

// Lets googletest print a failing row by its label; without it the parameter would be dumped as
// raw bytes. It must stay in the namespace of CliCase so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const CliCase& c)
{
    return os << c.label;
}

// A test's folder with the files the cases name.
std::string withFiles()
{
    const std::string dir = scratchDir();
    std::vector<uint8_t> payload(1000);
    // Gives a pattern that is not constant: byte 36 is 252 and byte 37 is 259 cut to 3. As 7 is
    // odd, it repeats only after 256 bytes.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    writeBytes(dir + "/payload.bin", payload);
    // The header must be made from the same bytes that went to payload.bin, or
    // payloadverify_accepted would see a rejection.
    writeBytes(dir + "/ahdr.bin", imageHeader(payload));
    // As long as payload.bin, so the rejection in payloadverify_rejected_still_passes comes from
    // the content and not from the length.
    writeBytes(dir + "/other.bin", std::vector<uint8_t>(1000, 0x11));
    writeBytes(dir + "/short.ahdr", std::vector<uint8_t>(100, 0));
    // 634 is the length the program demands, as the error text in token_of_wrong_length states;
    // the 10-byte file after it triggers that error.
    writeBytes(dir + "/token.bin", std::vector<uint8_t>(634, 0xC3));
    writeBytes(dir + "/token-short.bin", std::vector<uint8_t>(10, 0xC3));
    // The partnerkeyset row expects the stored hash to be ab 48 times, so this length and fill
    // value must change together with that row. The next file is one byte short, which tests the
    // edge of the length check.
    writeBytes(dir + "/hash.bin", std::vector<uint8_t>(48, 0xAB));
    writeBytes(dir + "/hash-short.bin", std::vector<uint8_t>(47, 0xAB));
    return dir;
}

// Repeats a string of more than one character, which the std::string fill constructor cannot do:
// repeat("ab", 48) gives the 96 hex digits of hash.bin. A count of zero or less gives an empty
// string.
std::string repeat(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

std::string expand(std::string s, const std::string& dir)
{
    // The search resumes behind the inserted folder, so inserted text is not scanned again and the
    // loop ends even if dir held the mark. For dir "/tmp/x", "{dir}/a" becomes "/tmp/x/a" and the
    // next search starts at 6. The 5 below is the length of the mark.
    for (size_t at = 0; (at = s.find("{dir}", at)) != std::string::npos;
         at += dir.size())
        s.replace(at, 5, dir);
    return s;
}

class ProbeCli : public ErotBoard, public ::testing::WithParamInterface<CliCase>
{};

// The state is read after the run because it shows what the program left behind; fields a row does
// not list are not compared. The checks use EXPECT, so one bad row reports the wrong status, the
// missing lines and the wrong fields together.
TEST_P(ProbeCli, PrintsExitsAndLeavesState)
{
    const CliCase& c = GetParam();
    const std::string dir = withFiles();
    for (const auto& s : c.setup)
        erot(expand(s, dir));
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(expand(a, dir));
    const ProbeRun run = probe(args);
    EXPECT_EQ(run.exitCode, exitOf(c.exit)) << run.output;
    for (const auto& pattern : c.lines)
    {
        const std::string line = expand(pattern, dir);
        EXPECT_NE(run.output.find(line), std::string::npos)
            << "missing: " << line << "\n"
            << run.output;
    }
    for (const auto& [field, json] : c.state)
        EXPECT_EQ(erotState(field), json) << field;
}

const std::string pass = "Test PASS ";

// In the setsecfeature rows, feature 3 sets bit 3, mask 8; 355 is 0x163 with low byte 99 and is
// answered as if -S were missing; 40 gets past that check but exceeds 31, hence -22. Mask
// 1073741832 is 0x40000008, bits 30 and 3; 129 is 0x81, bits 7 and 0. In svnrevokebits, 8 + 108
// hex digits make 58 bytes, and the first four, 07 00 00 00, read little-endian as 7. The reply
// rows force an answer: status 0 makes the unknownopcode test fail, which passes without it.
INSTANTIATE_TEST_SUITE_P(
    EveryTest, ProbeCli,
    ::testing::Values(
        CliCase{"activeflash_side_1",
                {},
                {"-t", "activeflash", "-b", "1"},
                0,
                {"ErotSelectActiveFlash:", "Configured Component = 1 ",
                 "Update On Reboot = 0 ", pass},
                {{"configured", "1"}, {"in_use", "0"}}},
        CliCase{"activeflash_without_side",
                {},
                {"-t", "activeflash"},
                -1,
                {"-b boot_side argument must be given."}},
        CliCase{"activeget",
                {"state set in_use 1"},
                {"-t", "activeget"},
                0,
                {"In use Component = 1 ", "Configured Component = 0 ", pass}},
        CliCase{"payloadverify_accepted",
                {},
                {"-t", "payloadverify", "-a", "{dir}/ahdr.bin", "-l",
                 "{dir}/payload.bin"},
                0,
                {"Hash for payload {dir}/payload.bin accepted."}},
        CliCase{"payloadverify_rejected_still_passes",
                {},
                {"-t", "payloadverify", "-a", "{dir}/ahdr.bin", "-l",
                 "{dir}/other.bin"},
                0,
                {"Hash for payload {dir}/other.bin rejected. (error: 128)"}},
        CliCase{"payloadverify_without_payload",
                {},
                {"-t", "payloadverify", "-a", "{dir}/ahdr.bin"},
                -1,
                {}},
        CliCase{"negativeverify",
                {},
                {"-t", "negativeverify", "-a", "{dir}/ahdr.bin"},
                0,
                {"Invalid ahdr rejected (error: 128). PASS"}},
        CliCase{"imageverify",
                {},
                {"-t", "imageverify", "-a", "{dir}/ahdr.bin"},
                0,
                {"Executing: imageverify test ", pass}},
        CliCase{"imageverify_header_too_short",
                {},
                {"-t", "imageverify", "-a", "{dir}/short.ahdr"},
                -1,
                {"has a bad size (100 bytes)"}},
        CliCase{
            "imageverify_missing_file",
            {},
            {"-t", "imageverify", "-a", "{dir}/none"},
            -1,
            {"Unable to open file '{dir}/none' (No such file or directory 2)"}},
        CliCase{"bpr",
                {"state set bpr {\"1538\":1}"},
                {"-t", "bpr"},
                0,
                {"Got 12 entries:", "0x100 side 0", "0x602 side 1"}},
        CliCase{"compinfo_format_4",
                {},
                {"-t", "compinfo"},
                0,
                {"Got 24 entries:", "Entry 23:",
                 "    Component ID 0x0900, side 1, AHDR flags 0x0001",
                 "    Key 0, SVN 0x00000001, SW Version 0x00010000",
                 "    Min Key 0, revocation status: not requested",
                 "    Active 1, Secure Boot Status 1, Payload Hash Correct, "
                 "BKC Valid 1",
                 "          eRoT side A...."}},
        CliCase{"compinfo_format_3",
                {},
                {"-t", "compinfo-old3"},
                0,
                {"Got 24 entries:", "Payload Hash Correct"}},
        CliCase{"compinfo_format_2",
                {},
                {"-t", "compinfo-old2"},
                0,
                {"Got 24 entries:", "Active 0, Secure Boot Status 0, Payload "
                                    "Hash Not Compared, BKC Valid 0"}},
        CliCase{"log_with_warnings_and_overflow",
                {"tracelog 3 2 1"},
                {"-t", "log"},
                0,
                {"Trace log overflowed!", "Got 3 logs:",
                 "        3000  E102  00000002 fffffffd warning severity 2"}},
        CliCase{"debuglog",
                {},
                {"-t", "debuglog"},
                0,
                {"Got 2 logs:", "        1000  BOOT  00000001 00000000 \n"}},
        CliCase{"bootsuccess_applies_arb",
                {},
                {"-t", "bootsuccess"},
                0,
                {pass},
                {{"boot_successes", "1"}, {"arb_commits", "1"}}},
        CliCase{"bootsuccess_defers_arb",
                {},
                {"-t", "bootsuccess", "-u"},
                0,
                {pass},
                {{"boot_successes", "1"}, {"arb_commits", "0"}}},
        CliCase{"arbcommit",
                {},
                {"-t", "arbcommit"},
                0,
                {pass},
                {{"arb_commits", "1"}}},
        CliCase{"wdtreset",
                {},
                {"-t", "wdtreset"},
                0,
                {"Executing: wdt test type 1"},
                {{"reset_reason", "6"}}},
        CliCase{"failoverreset_switches_a_pending_side",
                {"state set configured 1", "state set update_on_reboot 1"},
                {"-t", "failoverreset"},
                0,
                {"Executing: wdt test type 2"},
                {{"reset_reason", "2"}, {"in_use", "1"}}},
        CliCase{"factoryreset",
                {},
                {"-t", "factoryreset"},
                0,
                {"Executing: wdt test type 3"},
                {{"reset_reason", "4"}}},
        CliCase{"resetreasonset",
                {},
                {"-t", "resetreasonset", "-x", "3"},
                0,
                {"Setting reason 3:SMC system reset", "Done"},
                {{"reset_reason", "3"}}},
        CliCase{"resetreasonset_unknown_reason_is_sent",
                {},
                {"-t", "resetreasonset", "-x", "9"},
                0,
                {"Setting reason 9:Reason decode failed"},
                {{"reset_reason", "9"}}},
        CliCase{"resetreasonset_without_reason",
                {},
                {"-t", "resetreasonset", "-x", "0"},
                -2,
                {"Missing -x integer arg reset reason"},
                {{"reset_reason", "8"}}},
        CliCase{"resetreasonget",
                {},
                {"-t", "resetreasonget"},
                0,
                {"Reason 8:UBB cold start"}},
        CliCase{"smcpersistget",
                {"state set persist \"000102030405060708090a0b0c0d0e0f\""},
                {"-t", "smcpersistget"},
                0,
                {"0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b "
                 "0x0c 0x0d 0x0e 0x0f \n"}},
        CliCase{"autoarbget",
                {"state set auto_arb 1"},
                {"-t", "autoarbget"},
                0,
                {"Auto ARB Commit Flag: 1"}},
        CliCase{"autoarbset",
                {},
                {"-t", "autoarbset", "-x", "1"},
                0,
                {pass},
                {{"auto_arb", "1"}}},
        CliCase{"autoarbset_refuses_2",
                {},
                {"-t", "autoarbset", "-x", "2"},
                -1,
                {"-x argument must be given, 0 or 1."},
                {{"auto_arb", "0"}}},
        CliCase{"bkc",
                {"state set bkc {\"2304\":16909060}"},
                {"-t", "bkc"},
                0,
                {"Got 12 entries:", "0x900 version 0x01020304",
                 "0x100 version 0xffffffff"}},
        CliCase{"secsettings",
                {"state set security_mask 1073741832"},
                {"-t", "secsettings"},
                0,
                {"Security Settings Bitmask 40000008", "NV token present: 0\n",
                 "SMC SSH\n", "Platform config unlocked state\n", "--\n"}},
        CliCase{"secsettings_unknown_bit",
                {"state set security_mask 129"},
                {"-t", "secsettings"},
                1,
                {"SMC Error Injection",
                 "Additional unknown bits set. Bitmask 0x00000081"}},
        CliCase{"setsecfeature",
                {},
                {"-t", "setsecfeature", "-S", "3"},
                0,
                {pass},
                {{"security_mask", "8"}}},
        CliCase{"setsecfeature_without_feature",
                {},
                {"-t", "setsecfeature"},
                -1,
                {"Missing -S argument"}},
        CliCase{"setsecfeature_only_low_byte_counts",
                {},
                {"-t", "setsecfeature", "-S", "355"},
                -1,
                {"Missing -S argument"}},
        CliCase{"setsecfeature_refused_by_library",
                {},
                {"-t", "setsecfeature", "-S", "40"},
                -22,
                {"Feature must be <= 31", "MCTP Error -22"},
                {{"security_mask", "0"}}},
        CliCase{"token",
                {},
                {"-t", "token", "-T", "{dir}/token.bin"},
                0,
                {pass},
                {{"token_present", "true"}}},
        CliCase{"token_of_wrong_length",
                {},
                {"-t", "token", "-T", "{dir}/token-short.bin"},
                -22,
                {"Incorrect token length 10, expected 634"},
                {{"token_present", "false"}}},
        CliCase{"token_without_file",
                {},
                {"-t", "token"},
                -1,
                {"error: missing -T <tokenfile> argument"}},
        CliCase{"retrievetoken_without_token",
                {},
                {"-t", "retrievetoken", "-T", "{dir}/out.bin"},
                0,
                {"No token present"}},
        CliCase{"clearnvtoken",
                {"state set token \"" + std::string(1268, 'c') + "\""},
                {"-t", "clearnvtoken"},
                0,
                {pass},
                {{"token_present", "false"}}},
        CliCase{"deviceid",
                {},
                {"-t", "deviceid"},
                0,
                {"Device ID (V2 format): '8dfd7bd28a2834d5"}},
        CliCase{"platformconfiglockstatus",
                {},
                {"-t", "platformconfiglockstatus"},
                0,
                {"Platform Config Lock Status : 1"}},
        CliCase{"platformconfigunlock",
                {},
                {"-t", "platformconfigunlock"},
                0,
                {"Successfully verified lock status as unlocked"},
                {{"locked", "0"}}},
        CliCase{"platformconfiglock",
                {"state set locked 0"},
                {"-t", "platformconfiglock"},
                0,
                {"Successfully verified platform lock status as locked"},
                {{"locked", "1"}}},
        CliCase{"platformconfigunlock_still_locked",
                {"reply 0x18 0 1"},
                {"-t", "platformconfigunlock"},
                -1,
                {"Error: Unexpected lock status 1"}},
        CliCase{"partnerkeyset",
                {},
                {"-t", "partnerkeyset", "-f", "{dir}/hash.bin"},
                0,
                {"Input file {dir}/hash.bin", "    Hash: \n          ab ab "},
                {{"partner_key_hash", "\"" + repeat("ab", 48) + "\""}}},
        CliCase{"partnerkeyset_short_file",
                {},
                {"-t", "partnerkeyset", "-f", "{dir}/hash-short.bin"},
                -1,
                {"{dir}/hash-short.bin is not 48 bytes"}},
        CliCase{"partnerkeyget_set",
                {"state set partner_key_hash \"" + std::string(96, '1') + "\""},
                {"-t", "partnerkeyget"},
                0,
                {"Key is set:", "          11 11 11 11"}},
        CliCase{"partnerkeyclear",
                {"state set partner_key_hash \"" + std::string(96, '1') + "\""},
                {"-t", "partnerkeyclear"},
                0,
                {pass},
                {{"partner_key_hash", "\"\""}}},
        CliCase{"health",
                {"health 0x5a"},
                {"-t", "health"},
                0,
                {"Health status: 0x5a"}},
        CliCase{"keyrevokebits",
                {"state set key_revoke_bits \"0102030405060708090a0b0c\""},
                {"-t", "keyrevokebits"},
                0,
                {"Got 12 raw key revoke bytes:\n01 02 03 04 05 06 07 08 09 0a "
                 "0b 0c \n"}},
        CliCase{
            "svnrevokebits",
            {"state set svn_revoke_bits \"07000000" + std::string(108, 'f') +
             "\""},
            {"-t", "svnrevokebits"},
            0,
            {"Got 58 raw svn revoke bytes:\nifwi min svn: 7\nff ff ff ff ff "
             "ff ff ff \n"}},
        CliCase{"unknownopcode", {}, {"-t", "unknownopcode"}, 0, {pass}},
        CliCase{"unknownopcode_fails_on_status_0",
                {"reply 0xf0 0"},
                {"-t", "unknownopcode"},
                -1,
                {"Status Error 0x00 "}},
        CliCase{"develerase", {}, {"-t", "develerase", "-x", "5"}, 0, {pass}},
        CliCase{"develerase_without_value",
                {},
                {"-t", "develerase"},
                -1,
                {"-x argument must be given."}},
        CliCase{"unknown_test_name",
                {},
                {"-t", "nosuch"},
                -22,
                {"  Each [TEST_NAME] can be: \n\t activeflash\n", "\t stress\n",
                 "\t -t all     to run all tests"}},
        CliCase{"no_test_name", {}, {}, -22, {"./trustprobe -t [TEST_NAME]"}},
        CliCase{"x_not_a_number",
                {},
                {"-t", "health", "-x", "12a"},
                1,
                {"Bad -x argument"}},
        CliCase{"boot_side_above_1",
                {},
                {"-t", "activeflash", "-b", "2"},
                1,
                {"Bad -b argument"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The stress test needs a chain to get past certs: its own case.
TEST_F(ErotBoard, StressNeedsACertificateChain)
{
    // No chain is stored here, so the run stops with status 0x05, the number the server's
    // certificate_chain_absent case also returns. The text is checked besides the exit status
    // because many other failures end with -1 too.
    const ProbeRun run = probe({"-t", "stress"});
    EXPECT_EQ(run.exitCode, exitOf(-1));
    EXPECT_NE(run.output.find("Status Error 0x05 "), std::string::npos)
        << run.output;
}

// The values are random, so no fixed row can hold them: the test reads them back from the
// program's own output and compares them with what the eROT stored.
TEST_F(ErotBoard, SmcPersistSetStoresTheValuesItPrints)
{
    const ProbeRun run = probe({"-t", "smcpersistset"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string mark = "Setting to random values:\n";
    const size_t at = run.output.find(mark);
    // Must be fatal: with npos the offsets below would point to unrelated text.
    ASSERT_NE(at, std::string::npos) << run.output;
    std::string hex;
    // Value i begins 5 * i characters after the mark, and 2 more skip its 0x: for i = 3 the digits
    // are at offsets 17 and 18. Sixteen values give 32 digits.
    for (size_t i = 0; i < 16; ++i) // "0x%02x " each
        hex += run.output.substr(at + mark.size() + 5 * i + 2, 2);
    EXPECT_EQ(erotState("persist"), "\"" + hex + "\"");
}

// The token is an authorisation secret: a root-only file, never printed.
TEST_F(ErotBoard, RetrievedTokenIsAPrivateFileAndNeverPrinted)
{
    const std::string dir = scratchDir();
    std::string hex;
    std::vector<uint8_t> token(634);
    for (size_t i = 0; i < token.size(); ++i)
    {
        // Values run from 0x40 to 0x71 and then start over, so the token begins 40 41 42, the
        // digits the last two checks look for.
        token[i] = static_cast<uint8_t>(0x40 + i % 50);
        char b[3];
        std::snprintf(b, sizeof b, "%02x", token[i]);
        hex += b;
    }
    erot("state set token \"" + hex + "\"");
    const std::string out = dir + "/token.out";
    writeBytes(out, {1, 2, 3}); // an old file, readable by all
    // The mode passed to open() counts only when a file is created. Starting from 0644 therefore
    // tests that an existing file ends up private too; the explicit chmod makes the start
    // independent of the umask.
    chmod(out.c_str(), 0644);

    const ProbeRun run = probe({"-t", "retrievetoken", "-T", out});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Write 634 bytes to " + out), std::string::npos);
    EXPECT_EQ(readBytes(out), token);
    struct stat st
    {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Other hex output of this program, as in partnerkeyget, separates the bytes by spaces; the
    // next check covers the same bytes run together.
    EXPECT_EQ(run.output.find("40 41 42"), std::string::npos);
    EXPECT_EQ(run.output.find("404142"), std::string::npos);
}

TEST_F(ErotBoard, RetrieveTokenDoesNotFollowASymbolicLink)
{
    // A token must be present, or the program would exit with 0 as in retrievetoken_without_token
    // and the link would not be put to the test.
    erot("state set token \"" + std::string(1268, 'c') + "\"");
    const std::string dir = scratchDir();
    writeBytes(dir + "/victim", {1});
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/link").c_str()), 0);
    const ProbeRun run = probe({"-t", "retrievetoken", "-T", dir + "/link"});
    EXPECT_EQ(run.exitCode, exitOf(-1)) << run.output;
    // The target held a single byte of 1; writing through the link would have replaced it with the
    // token.
    EXPECT_EQ(readBytes(dir + "/victim"), std::vector<uint8_t>{1});
}

TEST_F(ErotBoard, AllRunsEveryTestInOrderAndReportsTheFailures)
{
    // -b and -x are given because activeflash and develerase refuse to run without them. No files
    // or certificate chain are supplied, so some tests, stress among them, fail and the run as a
    // whole ends with -22.
    const ProbeRun run = probe({"-t", "all", "-b", "0", "-x", "1"});
    EXPECT_EQ(run.exitCode, exitOf(-22));
    size_t at = 0;
    for (const char* name : {"activeflash", "activeget", "bpr", "compinfo",
                             "health", "develerase", "stress"})
    {
        // at carries the position of one heading into the next search, so a heading out of order
        // is not found. Once a name is missing, at is npos and the names after it fail too. The
        // closing newline keeps compinfo from matching compinfo-old3.
        at = run.output.find(std::string("\n\n=== Running ") + name + "\n", at);
        EXPECT_NE(at, std::string::npos) << name;
    }
    EXPECT_NE(run.output.find("SOME TESTS FAILED"), std::string::npos);
}

// Argument checks refuse before any request reaches the eROT.
TEST_F(ErotBoard, RefusedArgumentsSendNothing)
{
    // The exit statuses are ignored here, as only the traffic counts. The four runs stop on
    // different checks: a flag other than 0 or 1, a feature above 31, a file that does not exist
    // and a zero reason.
    probe({"-t", "autoarbset", "-x", "2"});
    probe({"-t", "setsecfeature", "-S", "40"});
    probe({"-t", "token", "-T", "/nonexistent"});
    probe({"-t", "resetreasonset", "-x", "0"});
    // Counts cannot be negative, so the sum is 0 only if none of the four opcodes was sent.
    EXPECT_EQ(requestsOf(0x16) + requestsOf(0x09) + requestsOf(0x0A) +
                  requestsOf(0x24),
              0u);
}

} // namespace
