// Certificate chain validation against a test PKI made with openssl at
// start: chains from a file and from the eROT, the first failing position,
// and the expected root digest from the settings file.

#include "erot_board.hpp"
#include "testing/settings_access_cases.hpp"

#include <openssl/evp.h>

#include <process.hpp>

#include <filesystem>
#include <fstream>

namespace
{

using namespace erot_test;

// Absolute path of the live settings, not a scratch copy. The tests overwrite it in place, so they
// need write access to /etc/erotlib, and a test that changes the content has to put it back for
// the ones that follow.
const std::string settingsFile = "/etc/erotlib/settings";

// Adds a test PKI and a matching settings file to the board fixture. Both are made once per suite
// and shared by its tests, so the files under pki are to be treated as read-only: tests that need
// damaged chains write altered copies to scratchDir().
class TestPki : public ErotBoard
{
  protected:
    // Hides the base's static function of the same name, so the base has to be called by hand or
    // busdock would not be started here. It runs again for the suite derived from this class,
    // which rebuilds or finds the PKI anew.
    static void SetUpTestSuite()
    {
        ErotBoard::SetUpTestSuite();
        // The board's test PKI when it has one (made once per build).
        if (const char* board = std::getenv("UBB_TEST_PKI"))
        {
            pki = board;
        }
        else
        {
            pki = std::filesystem::temp_directory_path() / "erot-tests" / "pki";
            // Leftovers of an earlier run would mix with the new certificates, so the folder is
            // emptied before the script fills it. UBB_SOURCE_DIR must be set, since a std::string
            // cannot be built from a null pointer.
            std::filesystem::remove_all(pki);
            auto r = common::process::run(
                {std::string(std::getenv("UBB_SOURCE_DIR")) +
                     "/sim/env/make_test_pki.sh",
                 pki});
            ASSERT_TRUE(r.ok()) << r.output;
        }
        std::string digest;
        // Extraction stops at the first white space, so a trailing newline or anything after the
        // digest stays out of the settings line.
        std::ifstream(pki + "/root.sha384") >> digest;
        installSettings("root_digest=" + digest + "\n");
    }

    static void installSettings(const std::string& text)
    {
        std::filesystem::create_directories("/etc/erotlib");
        // Opening truncates the file, so text replaces all former settings. The temporary stream
        // is closed at the end of the statement, and a trustprobe started next reads the complete
        // file.
        std::ofstream(settingsFile) << text;
    }

    static std::string pki;
};
std::string TestPki::pki;

// One chain file and its expected outcome. exit is the status before the shell's cut to eight
// bits, so -1 is compared as 255, and line is a part of the output that must appear.
struct ChainCase
{
    const char* file;
    int exit;
    std::string line;
};

// Lets GoogleTest name the file in its messages instead of dumping the bytes of the structure.
std::ostream& operator<<(std::ostream& os, const ChainCase& c)
{
    return os << c.file;
}

class ChainFile :
    public TestPki,
    public ::testing::WithParamInterface<ChainCase>
{};

TEST_P(ChainFile, FirstFailingIndex)
{
    // With -f the chain comes from the file, so nothing has to be loaded into the eROT model
    // first.
    const ProbeRun run =
        probe({"-t", "certsvalid", "-f", pki + "/" + GetParam().file});
    EXPECT_EQ(run.exitCode, exitOf(GetParam().exit)) << run.output;
    EXPECT_NE(run.output.find(GetParam().line), std::string::npos)
        << run.output;
}

// Positions count from 0 at the root: the other tests show 0 for ZALVO Root CA, 1 for ZALVO
// Identity CA and 3 for MCHP Signer CA. The case of five.der is matched by the pair of names that
// fails to link, not by a position.
INSTANTIATE_TEST_SUITE_P(
    Chains, ChainFile,
    ::testing::Values(
        ChainCase{"good.der", 0, "Certificate MCHP ADevAK is valid"},
        ChainCase{"wrong_sig.der", -1, "Cert index [3] failed"},
        ChainCase{"expired.der", -1, "Cert index [4] failed"},
        ChainCase{"wrong_root.der", -1, "Cert index [0] failed"},
        ChainCase{"five.der", -1,
                  "Error validating MCHP IDevIK against MCHP ADevAK"},
        ChainCase{"small_leaf.der", 0, "Certificate MCHP ADevAK is valid"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so the extension is cut off:
        // "wrong_sig.der" becomes "wrong_sig". The stems must stay unique within the list.
        std::string n = info.param.file;
        return n.substr(0, n.find('.'));
    });

TEST_F(TestPki, ChainFromTheErotValidates)
{
    // Loads the chain into the model. The probe then runs without -f and has to fetch it from
    // there through busdock.
    erot("certs " + pki + "/good.der");
    const ProbeRun run = probe({"-t", "certsvalid"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (const char* line : {"ZALVO Root CA -> ZALVO Identity CA OK",
                             "MCHP IDevIK -> MCHP ADevAK OK", "Test PASS "})
        EXPECT_NE(run.output.find(line), std::string::npos) << line;
}

TEST_F(TestPki, WrongSignatureStillChecksTheRest)
{
    erot("certs " + pki + "/wrong_sig.der");
    const ProbeRun run = probe({"-t", "certsvalid"});
    EXPECT_EQ(run.exitCode, exitOf(-1));
    // The lines after the bad signature prove that validation goes on to the last certificate,
    // while the closing report still gives the first failing position, 3.
    for (const char* line :
         {"Certificate MCHP Signer CA not valid",
          "ZALVO Component Identity CA -> MCHP Signer CA OK",
          "Certificate MCHP ADevAK is valid", "Cert index [3] failed"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line;
}

TEST_F(TestPki, NoChainFromTheErotFailsAtTheRoot)
{
    const ProbeRun run = probe({"-t", "certsvalid"}); // no chain: status 5
    EXPECT_EQ(run.exitCode, exitOf(-1));
    EXPECT_NE(run.output.find("No certificate chain supplied"),
              std::string::npos);
    EXPECT_NE(run.output.find("Cert index [0] failed"), std::string::npos);
}

// The shipped settings name no certificate: nothing validates until the
// platform installs its root digest.
TEST_F(TestPki, ShippedSettingsAcceptNoRoot)
{
    std::ifstream shipped(std::string(std::getenv("UBB_SOURCE_DIR")) +
                          "/service_files/erotlib-settings");
    std::stringstream text;
    text << shipped.rdbuf();
    // Keeps the installed text, digest included, before it is overwritten. The lambda allows the
    // string to be const although a stream is needed to fill it.
    const std::string saved = [] {
        std::stringstream s;
        s << std::ifstream(settingsFile).rdbuf();
        return s.str();
    }();
    installSettings(text.str());
    const ProbeRun run = probe({"-t", "certsvalid", "-f", pki + "/good.der"});
    // Put back straight after the run, before the checks, so later tests find the root digest of
    // the test PKI again.
    installSettings(saved);
    EXPECT_EQ(run.exitCode, exitOf(-1));
    EXPECT_NE(run.output.find("Failed to validate ZALVO Root CA"),
              std::string::npos);
    EXPECT_NE(run.output.find("Cert index [0] failed"), std::string::npos);
}

TEST_F(TestPki, CertificatePastTheEndIsRefused)
{
    auto der = readBytes(pki + "/good.der");
    der.resize(300); // the root's length now reaches past the end
    const std::string file = scratchDir() + "/cut.der";
    writeBytes(file, der);
    const ProbeRun run = probe({"-t", "certsvalid", "-f", file});
    EXPECT_EQ(run.exitCode, exitOf(-1));
    // The two literals join without a space or newline, because the program prints both messages
    // directly one after the other.
    EXPECT_NE(run.output.find("Failed, certificate past buffer length"
                              "Error parsing buffer"),
              std::string::npos)
        << run.output;
}

// The root digest decides which chain is accepted: a settings file that
// others could have written is refused, and no chain validates, as with no
// file at all.
TEST_F(TestPki, SettingsFileOfRootOnly)
{
    const std::string saved = [] {
        std::stringstream s;
        s << std::ifstream(settingsFile).rdbuf();
        return s.str();
    }();
    for (const auto& c : settings_testing::accessCases)
    {
        // Each round hands over the same settings text, so the digest in it stays right and only
        // the access case varies.
        settings_testing::placeSettings(settingsFile, saved, c);
        const ProbeRun run =
            probe({"-t", "certsvalid", "-f", pki + "/good.der"});
        // Cases with shared set must still validate and exit with 0. The others must end with 255
        // and also name both the file and the reason for the refusal.
        EXPECT_EQ(run.exitCode, c.shared ? 0 : exitOf(-1))
            << c.what << ": " << run.output;
        if (!c.shared)
        {
            EXPECT_NE(
                run.output.find(settingsFile + " is not taken as root's: "),
                std::string::npos)
                << c.what << ": " << run.output;
            EXPECT_NE(run.output.find(c.reason), std::string::npos)
                << c.what << ": " << run.output;
        }
    }
    // Leaves the file in the form of the first case instead of the last one tried, since later
    // tests read it too.
    settings_testing::placeSettings(settingsFile, saved,
                                    settings_testing::accessCases[0]);
}

// The root's length rewritten in other DER forms.
TEST_F(TestPki, RootLengthFormsAreReadOrRefused)
{
    const auto good = readBytes(pki + "/good.der");
    // 0x82 says that two length bytes follow, so good[2] and good[3] hold the length and the
    // content starts at offset 4. The headers below and the copy from offset 4 rely on this.
    ASSERT_EQ(good[1], 0x82); // the root holds 256 bytes or more
    struct Case
    {
        std::vector<uint8_t> header;
        const char* line;
    };
    // Each header replaces the first four bytes of the root. 0x83 with 01 00 00 claims 65536
    // bytes, more than the file has; 0x84 is refused for its four length bytes although the value
    // is unchanged; 0x80 is the indefinite form, which DER does not allow.
    const Case cases[] = {
        // The same length in three bytes: the next certificate starts
        // where it did.
        {{0x30, 0x83, 0x00, good[2], good[3]}, "ZALVO Identity CA (1) len: "},
        {{0x30, 0x83, 0x01, 0x00, 0x00},
         "Failed, certificate past buffer length"},
        {{0x30, 0x84, 0x00, 0x00, good[2], good[3]},
         "Failed, unsupported certificate length"},
        {{0x30, 0x80}, "Failed, unsupported certificate length"},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> der = c.header;
        // Only the old header is dropped. The root's content and the certificates after it follow
        // unchanged behind the new one.
        der.insert(der.end(), good.begin() + 4, good.end());
        const std::string file = scratchDir() + "/forms.der";
        writeBytes(file, der);
        const ProbeRun run = probe({"-t", "certsvalid", "-v", "-f", file});
        EXPECT_NE(run.output.find(c.line), std::string::npos) << c.line << "\n"
                                                              << run.output;
    }
}

TEST_F(TestPki, VerboseDumpsEachCertificate)
{
    const ProbeRun run =
        probe({"-t", "certsvalid", "-v", "-f", pki + "/good.der"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("ZALVO Root CA (0) len: "), std::string::npos);
    // A row at offset 0x20 shows that the dump goes on past the first bytes of the certificate.
    EXPECT_NE(run.output.find("\n0020: "), std::string::npos);
    EXPECT_NE(run.output.find("MCHP ADevAK: "), std::string::npos);
}

TEST_F(TestPki, CertsPrintsTheChainInBase64)
{
    const auto der = readBytes(pki + "/good.der");
    erot("page certs 500"); // several portions
    erot("certs " + pki + "/good.der");
    const ProbeRun run = probe({"-t", "certs"});
    // The portion size is set back before the ASSERT, which would leave the test on failure and
    // skip anything after it.
    erot("page certs 1024");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The 52 extra bytes are the chain's own header: 2 of length, 2 reserved and a 48-byte SHA-384
    // root hash. A file of 3000 bytes is thus reported as 3052.
    EXPECT_NE(
        run.output.find("length " + std::to_string(der.size() + 52) + "\n"),
        std::string::npos);
    EXPECT_NE(run.output.find("reserved 0x0000\nroot hash:\n  "),
              std::string::npos);
    unsigned char first[80];
    // 57 bytes give 57 / 3 * 4 = 76 characters without padding, one full output line. With the
    // closing null that makes 77, which fits the 80-byte buffer.
    EVP_EncodeBlock(first, der.data(), 57);
    EXPECT_NE(run.output.find("cert chain (multiple certificates "
                              "concatenated):\n" +
                              std::string(reinterpret_cast<char*>(first)) +
                              "\n"),
              std::string::npos)
        << run.output;
}

TEST_F(TestPki, StressRunsUntilATestFails)
{
    erot("certs " + pki + "/good.der");
    erot("reply 0x07 0 1"); // one good round of bkc, then an error status
    erot("reply 0x07 0x09");
    const ProbeRun run = probe({"-t", "stress"});
    EXPECT_EQ(run.exitCode, exitOf(-1));
    // The first canned reply, status 0 and format 1 without entries, passes; the second carries
    // status 9. Two requests therefore mean that one whole round succeeded and the next one
    // stopped the loop.
    EXPECT_EQ(requestsOf(0x07), 2u);
    EXPECT_NE(run.output.find("Status Error 0x09 "), std::string::npos);
}

} // namespace
