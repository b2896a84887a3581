// wellnessd and the root of trust on the simulated board: the real busdock
// on bus 15 and the eROT model, bootwright's secure-boot status, the test
// PKI of the board environment.  Each case starts from the eROT's factory
// state with the good chain.

#include "process.hpp"
#include "wellness_board.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace wellness_test;
using testing_board::occurrences;

const std::string selfTestFailed = "ResourceEvent.1.2.1.ResourceSelfTestFailed";
const std::string certObject = "/xyz/openbmc_project/erotCertificate";
const std::string certInterface = "xyz.openbmc_project.erotCertificate";
const std::string erotHealthObject = sensors + "EROT_HEALTH_STATUS";
const std::string erotHealthInterface = "xyz.openbmc_project.EROTHealthStatus";

std::string pki(const std::string& file)
{
    return std::string(std::getenv("UBB_TEST_PKI")) + "/" + file;
}

// A property read that may wait for five failing eROT attempts.
std::string slowRead(const std::string& path, const std::string& interface,
                     const std::string& property)
{
    auto r = common::process::run({"busctl", "--system", "--timeout=120",
                                   "get-property", service, path, interface,
                                   property});
    return r.exitCode == 0 ? r.output : "error: " + r.output;
}

std::string erotHealth()
{
    return slowRead(erotHealthObject, erotHealthInterface, "Status");
}

std::string cert(const std::string& property)
{
    return slowRead(certObject, certInterface, property);
}

// busctl's text of a string value.
std::string quoted(const std::string& text)
{
    std::string out = "s \"";
    for (char c : text)
    {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"\n";
}

// Failure reports whose first argument holds part and whose text holds
// line.
size_t reports(const std::string& part, const std::string& line = "")
{
    size_t n = 0;
    for (const auto& e :
         testing_board::journal({"REDFISH_MESSAGE_ID=" + selfTestFailed}))
    {
        const auto args = e.value("REDFISH_MESSAGE_ARGS", std::string());
        const auto text = e.value("MESSAGE", std::string());
        if (args.find(part) != std::string::npos &&
            args.find("[wellnessd] Fail to access eRoT API - ") == 0 &&
            text.find(line) != std::string::npos)
        {
            ++n;
        }
    }
    return n;
}

// Waits until busdock has answered every request still queued (a silent
// eROT leaves some behind) by sending one health poll of its own.
void waitForIdleBusdock()
{
    auto r = common::process::run({"busctl",
                                   "--system",
                                   "--timeout=120",
                                   "call",
                                   "xyz.openbmc_project.MCTP.SMBus15",
                                   "/xyz/openbmc_project/mctp",
                                   "xyz.openbmc_project.MCTP.Endpoint",
                                   "MctpSendRecv",
                                   "yyqay",
                                   "100",
                                   "148",
                                   "6000",
                                   "8",
                                   "127",
                                   "0",
                                   "0",
                                   "122",
                                   "49",
                                   "0",
                                   "0",
                                   "50"});
    EXPECT_EQ(0, r.exitCode) << r.output;
}

unsigned erotCount(const char* opcode)
{
    return static_cast<unsigned>(
        std::stoul(ubbsim::control(std::string("erot count ") + opcode)));
}

std::string persistRecord()
{
    const std::string state = ubbsim::control("erot state");
    const size_t at = state.find("\"persist\":\"");
    return at == std::string::npos ? "" : state.substr(at + 11, 32);
}

void setSecureBoot(const std::string& status)
{
    auto r = busctl({"set-property", "xyz.openbmc_project.Bootwright",
                     "/xyz/openbmc_project/Bootwright",
                     "xyz.openbmc_project.Bootwright.SecureBoot_Status",
                     "Status", "s", status});
    ASSERT_EQ(0, r.exitCode) << r.output;
}

bool logAlertAnswers()
{
    return read("LOG_ALERT", "LOG_ALERT").rfind("b ", 0) == 0;
}

// The eROT in its factory state holding the test PKI's good chain, busdock
// serving bus 15, secure boot ended well.
class ErotOnBoard : public testing::Test
{
  protected:
    void SetUp() override
    {
        ubbsim::control("erot silent 0");
        ubbsim::control("erot reply clear");
        waitForIdleBusdock();
        ubbsim::control("erot state reset");
        ubbsim::control("erot certs " + pki("good.der"));
        setSecureBoot("Success");
    }
};

TEST_F(ErotOnBoard, StartClearsTheResetMarkerBeforeTheBusName)
{
    ubbsim::control(
        "erot state set persist \"81112233445566778899aabbccddeeff\"");
    auto daemon = startWellnessd();
    // The lines are out before the name is taken.
    const std::string out = daemon->output();
    const size_t in = out.find("In SMC_Clean_Persist");
    const size_t cleared = out.find("Clear bit0 to 0");
    const size_t got = out.find("Get SMC Persist data");
    ASSERT_NE(std::string::npos, got) << out;
    EXPECT_LT(in, cleared);
    EXPECT_LT(cleared, got);
    EXPECT_EQ("80112233445566778899aabbccddeeff", persistRecord());
    EXPECT_EQ(2U, erotCount("0x12"));
    EXPECT_EQ(1U, erotCount("0x13"));
}

TEST_F(ErotOnBoard, FailedPersistReadWritesNothing)
{
    ubbsim::control(
        "erot state set persist \"01112233445566778899aabbccddeeff\"");
    const size_t before = reports("ErotSMCPersistGet; Return code: 5");
    ubbsim::control("erot reply 0x12 05");
    auto daemon = startWellnessd();
    const std::string out = daemon->output();
    EXPECT_NE(std::string::npos, out.find("ErotSMCPersistSet skipped")) << out;
    EXPECT_NE(std::string::npos, out.find("Get SMC Persist data")) << out;
    EXPECT_EQ(0U, erotCount("0x13"));
    EXPECT_EQ(2U, erotCount("0x12"));
    EXPECT_EQ("01112233445566778899aabbccddeeff", persistRecord());
    EXPECT_TRUE(eventually([&] {
        return reports("ErotSMCPersistGet; Return code: 5",
                       "Fail to run ErotSMCPersistGet. Status Error: 5") ==
               before + 1;
    }));
}

std::string bmcWrites()
{
    std::ifstream in(std::string(std::getenv("UBB_ENV_WORK")) +
                     "/bmc-state-standin.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void requestResetToDefault()
{
    auto r = busctl({"set-property", service, sensors + "SMC_RESET", dbusIntf,
                     "SMCResetToDefault", "b", "true"});
    ASSERT_EQ(0, r.exitCode) << r.output;
}

TEST_F(ErotOnBoard, ResetToDefaultSetsTheMarkerThenReboots)
{
    auto daemon = startWellnessd();
    ubbsim::control(
        "erot state set persist \"00112233445566778899aabbccddeeff\"");
    const size_t reboots = occurrences(bmcWrites(), "HardReboot");
    requestResetToDefault();
    ASSERT_TRUE(eventually(
        [&] { return occurrences(bmcWrites(), "HardReboot") == reboots + 1; },
        60s))
        << daemon->output();
    EXPECT_NE(std::string::npos,
              daemon->output().find("Set bit0 to 1 success"));
    EXPECT_EQ("01112233445566778899aabbccddeeff", persistRecord());

    // eROT silent: the read fails, nothing is written, the reboot follows.
    ubbsim::control("erot silent 1");
    const unsigned writes = erotCount("0x13");
    const size_t mark = daemon->output().size();
    requestResetToDefault();
    ASSERT_TRUE(eventually(
        [&] { return occurrences(bmcWrites(), "HardReboot") == reboots + 2; },
        120s))
        << daemon->output().substr(mark);
    const std::string out = daemon->output().substr(mark);
    EXPECT_NE(std::string::npos, out.find("MCTP Error -")) << out;
    EXPECT_NE(std::string::npos, out.find("ErotSMCPersistSet skipped")) << out;
    EXPECT_EQ(writes, erotCount("0x13"));
}

TEST_F(ErotOnBoard, HealthStatusTable)
{
    auto daemon = startWellnessd();
    for (const char* v : {"0", "7", "255"})
    {
        ubbsim::control(std::string("erot health ") + v);
        EXPECT_EQ(quoted(v), erotHealth()) << v;
    }

    const struct
    {
        const char* what;
        std::vector<std::string> setup;
        std::string line;   // in wellnessd's output; "" for none
        std::string report; // in the report's argument
        std::string text;   // the report's own text
        size_t retries;
    } cases[] = {
        {"status 3",
         {"erot reply 0x32 03 00 00"},
         "",
         "ErotHealthStatusPoll; Return code: 3",
         "Fail to run ErotHealthStatusPoll. Error Code: 3",
         0},
        {"a reply that does not fit",
         {"erot reply 0x32 00 00 01 02 03 04 05 06 07 08 09 10"},
         "RX buffer is not enough (11<20)",
         "ErotHealthStatusPoll; Return code: -5",
         "Fail to run ErotHealthStatusPoll. Return Code: -5",
         0},
        {"eROT silent",
         {"erot silent 1"},
         "sd_bus_call error: -110 (Connection timed out)",
         "ErotHealthStatusPoll; Return code: -110",
         "Fail to run ErotHealthStatusPoll. Return Code: -110",
         4},
    };
    for (const auto& c : cases)
    {
        for (const auto& line : c.setup)
        {
            ubbsim::control(line);
        }
        const size_t before = reports(c.report, c.text);
        const size_t mark = daemon->output().size();
        EXPECT_EQ("s \"\"\n", erotHealth()) << c.what;
        const std::string out = daemon->output().substr(mark);
        EXPECT_NE(std::string::npos, out.find(c.line)) << c.what << "\n" << out;
        EXPECT_EQ(c.retries, occurrences(out, "Retry eRot API (")) << c.what;
        if (c.retries == 4)
        {
            EXPECT_NE(std::string::npos, out.find("Retry eRot API (4/4)"));
        }
        EXPECT_TRUE(eventually([&] {
            return reports(c.report, c.text) == before + 1;
        })) << c.what;
        EXPECT_TRUE(logAlertAnswers()) << c.what;
        ubbsim::control("erot silent 0");
        ubbsim::control("erot reply clear");
    }
    // busdock's queue drains the silent case's requests.
    ubbsim::control("erot health 9");
    EXPECT_TRUE(eventually([] { return erotHealth() == quoted("9"); }, 120s));
}

TEST_F(ErotOnBoard, HealthWithBusdockStopped)
{
    const char* pid = std::getenv("UBB_PID_busdock");
    ASSERT_NE(nullptr, pid);
    auto daemon = startWellnessd();
    // The start-up's own reads are over once a read answers.
    ASSERT_EQ(quoted("0"), erotHealth());
    ASSERT_EQ(0, kill(std::atoi(pid), SIGSTOP));
    const size_t mark = daemon->output().size();
    const size_t before = reports("ErotHealthStatusPoll; Return code: -110");
    EXPECT_EQ("s \"\"\n", erotHealth());
    kill(std::atoi(pid), SIGCONT);
    const std::string out = daemon->output().substr(mark);
    EXPECT_EQ(5U, occurrences(out, "sd_bus_call error: -110 (Connection "
                                   "timed out)"))
        << out;
    EXPECT_EQ(4U, occurrences(out, "Retry eRot API ("));
    EXPECT_TRUE(eventually([&] {
        return reports("ErotHealthStatusPoll; Return code: -110") == before + 1;
    }));
    EXPECT_TRUE(logAlertAnswers());
    EXPECT_TRUE(eventually([] { return erotHealth() != "s \"\"\n"; }, 120s));
}

// The PEM text of certificate n of the test PKI.
std::string pem(unsigned n)
{
    auto r = common::process::run({"openssl", "x509", "-in",
                                   pki("c" + std::to_string(n) + ".pem"),
                                   "-outform", "pem"});
    return r.output;
}

const char* const certProperties[] = {"RootCA", "MCHP",        "IdentityCA",
                                      "IDevIK", "ComponentCA", "ADevAK"};
// In index order.
const char* const certsByIndex[] = {"RootCA", "IdentityCA", "ComponentCA",
                                    "MCHP",   "IDevIK",     "ADevAK"};

TEST_F(ErotOnBoard, CertificateTable)
{
    auto daemon = startWellnessd();
    // The good chain: every certificate as openssl writes it, all valid.
    EXPECT_EQ("u 63\n", cert("CertValidate"));
    for (unsigned n = 0; n < 6; ++n)
    {
        EXPECT_EQ(quoted(pem(n)), cert(certsByIndex[n])) << certsByIndex[n];
    }

    // Before secure boot has ended well the eROT is not asked.
    for (const char* status : {"InProgress", "ManualRecovery", "Unknown"})
    {
        setSecureBoot(status);
        const unsigned reads = erotCount("0x20");
        for (const char* p : certProperties)
        {
            EXPECT_EQ("s \"\"\n", cert(p)) << status << " " << p;
        }
        EXPECT_EQ("u 0\n", cert("CertValidate")) << status;
        EXPECT_EQ(reads, erotCount("0x20")) << status;
    }
    setSecureBoot("Success");

    // A chain of four certificates.
    const std::string four =
        std::string(std::getenv("UBB_ENV_WORK")) + "/four.der";
    {
        std::ofstream out(four, std::ios::binary);
        for (unsigned n = 0; n < 4; ++n)
        {
            out << common::process::run({"openssl", "x509", "-in",
                                         pki("c" + std::to_string(n) + ".pem"),
                                         "-outform", "der"})
                       .output;
        }
    }
    ubbsim::control("erot certs " + four);
    const size_t failed = reports("");
    EXPECT_EQ(quoted(pem(3)), cert("MCHP"));
    for (const char* p : {"IDevIK", "ADevAK"})
    {
        EXPECT_EQ("s \"\"\n", cert(p)) << p;
    }
    EXPECT_EQ(failed, reports(""));

    const struct
    {
        const char* what;
        std::string setup;
        std::string validate; // CertValidate
        std::string report;   // "" for none
        std::string text;     // the report's own text
    } cases[] = {
        {"wrong root", "erot certs " + pki("wrong_root.der"), "u 0\n",
         "validate_cert_chain; Return code: -1",
         "Fail to run validate_cert_chain rc: -1"},
        {"bad signature at 3", "erot certs " + pki("wrong_sig.der"), "u 55\n",
         "", ""},
        {"no chain", "erot certs clear", "u 0\n",
         "ErotGetCertificateChain; Return code: 5",
         "Fail to run ErotGetCertificateChain. Error Code: 5"},
        {"malformed page", "erot reply 0x20 00 10 00 00 00 01 02", "u 0\n",
         "ErotGetCertificateChain; Return code: -5",
         "Fail to run ErotGetCertificateChain. Return Code: -5"},
    };
    for (const auto& c : cases)
    {
        ubbsim::control(c.setup);
        const size_t before = reports(c.report, c.text);
        const size_t failed = reports("");
        EXPECT_EQ(c.validate, cert("CertValidate")) << c.what;
        if (c.report.empty())
        {
            EXPECT_EQ(failed, reports("")) << c.what;
            continue;
        }
        EXPECT_TRUE(eventually([&] {
            return reports(c.report, c.text) == before + 1;
        })) << c.what;
    }
    ubbsim::control("erot certs clear");
    EXPECT_EQ("s \"\"\n", cert("RootCA"));
    EXPECT_TRUE(daemon->running());
}

} // namespace
