// wellnessd and the root of trust on the simulated board: the real busdock
// on bus 15 and the eROT model, bootwright's secure-boot status, the test
// PKI of the board environment.  Each case starts from the eROT's factory
// state with the good chain.

#include "process.hpp"
#include "wellness_board.hpp"

#include <signal.h>

#include <nlohmann/json.hpp>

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

// What wellnessd printed and reported for its failed health polls since a
// mark: each poll of `attempts` eROT requests with its `retries` retry
// lines and `lines` occurrences of line, and one failure report.
struct FailedPolls
{
    std::string report;
    std::string text;
    std::string line; // "" for none
    unsigned attempts;
    unsigned lines;
    size_t retries;

    // True once at least `least` polls failed and what was seen so far is
    // whole polls (one poll may be under way on either side).
    bool seen(const std::string& out, size_t reportsBefore, size_t least,
              std::string& why) const
    {
        const size_t r = reports(report, text) - reportsBefore;
        std::ostringstream w;
        w << r << " reports;";
        bool whole = r >= least;
        const auto near = [&](size_t n, size_t perPoll, const char* what) {
            w << " " << n << " " << what << ";";
            return perPoll * (r > 0 ? r - 1 : 0) <= n && n <= perPoll * (r + 1);
        };
        if (!line.empty())
        {
            whole = near(occurrences(out, line), lines, "lines") && whole;
        }
        if (retries == 0)
        {
            whole = occurrences(out, "Retry eRot API (") == 0 && whole;
        }
        for (size_t n = 1; n <= retries; ++n)
        {
            const std::string retry =
                "Retry eRot API (" + std::to_string(n) + "/4)";
            whole = near(occurrences(out, retry), 1, retry.c_str()) && whole;
        }
        why = w.str();
        return whole;
    }
};

// The health poll alone: the worker fetches no chain before secure boot
// has ended well.
class ErotHealthOnBoard : public ErotOnBoard
{
  protected:
    void SetUp() override
    {
        ErotOnBoard::SetUp();
        setSecureBoot("InProgress");
    }
};

// Queues `count` canned replies to opcode: one for each of that many
// requests, the eROT's own answers after them.
void cannedReplies(const std::string& reply, unsigned count)
{
    for (unsigned n = 0; n < count; ++n)
    {
        ubbsim::control("erot reply " + reply);
    }
}

// The eROT's answers reach Status through the worker's polls; each failed
// poll reads "" and writes one report, whoever reads.
TEST_F(ErotHealthOnBoard, HealthStatusTable)
{
    auto daemon = startWellnessd();
    for (const char* v : {"0", "7", "255"})
    {
        ubbsim::control(std::string("erot health ") + v);
        EXPECT_TRUE(eventually([&] { return erotHealth() == quoted(v); }))
            << v << ": " << erotHealth();
    }
    ubbsim::control("erot health 4");

    // Replies that fail a poll at once, each for one poll: as many polls
    // fail, each with its report and line, none retried.
    constexpr unsigned failing = 12;
    const struct
    {
        const char* what;
        std::string reply;
        std::string line; // "" for none
        std::string report;
        std::string text;
    } canned[] = {
        {"status 3", "0x32 03 00 00", "",
         "ErotHealthStatusPoll; Return code: 3",
         "Fail to run ErotHealthStatusPoll. Error Code: 3"},
        {"a reply that does not fit",
         "0x32 00 00 01 02 03 04 05 06 07 08 09 10",
         "RX buffer is not enough (11<20)",
         "ErotHealthStatusPoll; Return code: -5",
         "Fail to run ErotHealthStatusPoll. Return Code: -5"},
    };
    for (const auto& c : canned)
    {
        const size_t before = reports(c.report, c.text);
        const size_t mark = daemon->output().size();
        cannedReplies(c.reply, failing);
        EXPECT_TRUE(eventually([] { return erotHealth() == "s \"\"\n"; }))
            << c.what;
        // The queue used up, the eROT's own value again.
        EXPECT_TRUE(eventually([] { return erotHealth() == quoted("4"); }))
            << c.what;
        EXPECT_TRUE(eventually([&] {
            return reports(c.report, c.text) == before + failing;
        })) << c.what;
        const std::string out = daemon->output().substr(mark);
        if (!c.line.empty())
        {
            EXPECT_EQ(failing, occurrences(out, c.line)) << c.what;
        }
        EXPECT_EQ(0U, occurrences(out, "Retry eRot API (")) << c.what;
        EXPECT_TRUE(logAlertAnswers()) << c.what;
        ubbsim::control("erot reply clear");
    }

    // eROT silent: each poll's five attempts time out, four retried.
    const FailedPolls silent{
        "ErotHealthStatusPoll; Return code: -110",
        "Fail to run ErotHealthStatusPoll. Return Code: -110",
        "sd_bus_call error: -110 (Connection timed out)",
        5,
        5,
        4};
    const size_t before = reports(silent.report, silent.text);
    const size_t mark = daemon->output().size();
    const unsigned asked = erotCount("0x32");
    ubbsim::control("erot silent 1");
    // Three polls under it, as the eROT counts them.
    EXPECT_TRUE(eventually(
        [&] { return erotCount("0x32") - asked >= 3 * silent.attempts; },
        300s));
    EXPECT_EQ("s \"\"\n", erotHealth());
    std::string why;
    EXPECT_TRUE(eventually(
        [&] {
            return silent.seen(daemon->output().substr(mark), before, 2, why);
        },
        300s))
        << why << "\n"
        << daemon->output().substr(mark);
    EXPECT_TRUE(logAlertAnswers());
    ubbsim::control("erot silent 0");
    // busdock's queue drains the silent polls' requests.
    ubbsim::control("erot health 9");
    EXPECT_TRUE(eventually([] { return erotHealth() == quoted("9"); }, 120s));
}

// busdock stopped: each poll's five calls time out on the bus; reads
// answer "" at once meanwhile, and the health once busdock goes on.
TEST_F(ErotHealthOnBoard, HealthWithBusdockStopped)
{
    const char* pid = std::getenv("UBB_PID_busdock");
    ASSERT_NE(nullptr, pid);
    auto daemon = startWellnessd();
    ASSERT_TRUE(eventually([] { return erotHealth() == quoted("0"); }));
    const FailedPolls polls{
        "ErotHealthStatusPoll; Return code: -110",
        "Fail to run ErotHealthStatusPoll. Return Code: -110",
        "sd_bus_call error: -110 (Connection timed out)",
        5,
        5,
        4};
    const size_t mark = daemon->output().size();
    const size_t before = reports(polls.report, polls.text);
    ASSERT_EQ(0, kill(std::atoi(pid), SIGSTOP));
    std::string why;
    EXPECT_TRUE(eventually(
        [&] {
            return polls.seen(daemon->output().substr(mark), before, 2, why);
        },
        300s))
        << why << "\n"
        << daemon->output().substr(mark);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("s \"\"\n", erotHealth());
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              testing_board::answeredBesideAHeldPeer);
    EXPECT_TRUE(logAlertAnswers());
    kill(std::atoi(pid), SIGCONT);
    EXPECT_TRUE(eventually([] { return erotHealth() == quoted("0"); }, 120s));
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

// Waits for n more rounds of the eROT watch, as the eROT counts its health
// polls.
void waitForRounds(unsigned n)
{
    const unsigned from = erotCount("0x32");
    EXPECT_TRUE(eventually([&] { return erotCount("0x32") >= from + n; }));
}

// The certificates follow the eROT's chain through the worker's fetches;
// reads decode and check the kept chain.
TEST_F(ErotOnBoard, CertificateTable)
{
    auto daemon = startWellnessd();
    // The good chain: every certificate as openssl writes it, all valid.
    EXPECT_TRUE(eventually([] { return cert("CertValidate") == "u 63\n"; }))
        << cert("CertValidate");
    for (unsigned n = 0; n < 6; ++n)
    {
        EXPECT_EQ(quoted(pem(n)), cert(certsByIndex[n])) << certsByIndex[n];
    }

    // Before secure boot has ended well the eROT is not asked.
    for (const char* status : {"InProgress", "ManualRecovery", "Unknown"})
    {
        setSecureBoot(status);
        for (const char* p : certProperties)
        {
            EXPECT_EQ("s \"\"\n", cert(p)) << status << " " << p;
        }
        EXPECT_EQ("u 0\n", cert("CertValidate")) << status;
        // A fetch under way when the status changed may still end.
        waitForRounds(2);
        const unsigned reads = erotCount("0x20");
        waitForRounds(3);
        EXPECT_EQ(reads, erotCount("0x20")) << status;
    }
    // Ended well again: the chain follows without a round's wait.
    setSecureBoot("Success");
    EXPECT_TRUE(eventually([] { return cert("CertValidate") == "u 63\n"; }));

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
    // A fetch under way when the chain changed reads pages of both chains
    // and fails; the one after it reads the new chain whole.
    waitForRounds(2);
    const size_t failed = reports("");
    EXPECT_EQ("s \"\"\n", cert("IDevIK"));
    EXPECT_EQ("s \"\"\n", cert("ADevAK"));
    EXPECT_EQ(quoted(pem(3)), cert("MCHP"));
    waitForRounds(2);
    EXPECT_EQ(failed, reports(""));

    const struct
    {
        const char* what;
        std::string setup;
        std::string validate; // CertValidate
        std::string report;   // "" for none
        std::string text;     // the report's own text
        bool perRead;         // the report comes from the read's check
        unsigned canned;      // failing fetches queued: 0 for a chain set
    } cases[] = {
        {"wrong root", "erot certs " + pki("wrong_root.der"), "u 0\n",
         "validate_cert_chain; Return code: -1",
         "Fail to run validate_cert_chain rc: -1", true, 0},
        {"bad signature at 3", "erot certs " + pki("wrong_sig.der"), "u 55\n",
         "", "", false, 0},
        {"no chain", "erot certs clear", "u 0\n",
         "ErotGetCertificateChain; Return code: 5",
         "Fail to run ErotGetCertificateChain. Error Code: 5", false, 0},
        {"malformed page", "0x20 00 10 00 00 00 01 02", "u 0\n",
         "ErotGetCertificateChain; Return code: -5",
         "Fail to run ErotGetCertificateChain. Return Code: -5", false, 12},
    };
    for (const auto& c : cases)
    {
        const size_t before = reports(c.report, c.text);
        if (c.canned > 0)
        {
            ubbsim::control("erot certs " + pki("good.der"));
            cannedReplies(c.setup, c.canned);
        }
        else
        {
            ubbsim::control(c.setup);
        }
        EXPECT_TRUE(eventually([&] {
            return cert("CertValidate") == c.validate;
        })) << c.what
            << ": " << cert("CertValidate");
        // Reads before the worker's next fetch checked the chain before.
        waitForRounds(2);
        if (c.report.empty())
        {
            const size_t failed = reports("");
            EXPECT_EQ(c.validate, cert("CertValidate")) << c.what;
            waitForRounds(2);
            EXPECT_EQ(failed, reports("")) << c.what;
            continue;
        }
        if (c.perRead)
        {
            // One check failed per read.
            const size_t checked = reports(c.report, c.text);
            EXPECT_EQ(c.validate, cert("CertValidate")) << c.what;
            EXPECT_TRUE(eventually([&] {
                return reports(c.report, c.text) == checked + 1;
            })) << c.what;
            continue;
        }
        if (c.canned > 0)
        {
            // Each canned reply fails one fetch, then the chain is back.
            EXPECT_TRUE(eventually([] {
                return cert("CertValidate") == "u 63\n";
            })) << c.what;
            EXPECT_TRUE(eventually([&] {
                return reports(c.report, c.text) == before + c.canned;
            })) << c.what;
            continue;
        }
        // One report per failed fetch, none per read.
        EXPECT_TRUE(eventually([&] {
            return reports(c.report, c.text) >= before + 2;
        })) << c.what;
    }
    ubbsim::control("erot reply clear");
    ubbsim::control("erot certs clear");
    EXPECT_TRUE(eventually([] { return cert("RootCA") == "s \"\"\n"; }));
    EXPECT_TRUE(daemon->running());
}

} // namespace
