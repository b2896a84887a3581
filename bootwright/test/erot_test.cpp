// bootwright's eROT wrappers, the boot halt and the power steps of a
// verified component, in this process against busdock and ubbsim's eROT
// model, with bootwright's D-Bus service on a thread; time scaled.

#include "bootwright.hpp"
#include "erot_endpoint.hpp"
#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "secureboot/auto_recovery.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/secure_boot.hpp"
#include "service_under_test.hpp"
#include "standby_board.hpp"
#include "time.hpp"

#include <semaphore.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using erot_endpoint::erot;
using erot_endpoint::erotState;
using standby_board::consoleTexts;
using standby_board::inOrder;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* selfTest = "ResourceEvent.1.2.1.ResourceSelfTestFailed";
constexpr const char* bootFailure = "OpenBMC.0.2.0.BootFailure";
const std::string bootwrightPathText = "/xyz/openbmc_project/Bootwright";
constexpr const char* statusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";

// The text has to match the event argument character for character, because events compares with
// ==. For ErotImageVerify and code 5 it ends in "ErotImageVerify; Return code: 5".
std::string accessArgs(const std::string& function, int code)
{
    return "[Secure-Boot] Fail to access eRoT API - " + function +
           "; Return code: " + std::to_string(code);
}

// Journal entries of a message id whose arguments are args.
size_t events(const std::string& id, const std::string& args)
{
    size_t n = 0;
    for (const auto& e : testing_board::journal({"REDFISH_MESSAGE_ID=" + id}))
    {
        n += e.value("REDFISH_MESSAGE_ARGS", "") == args;
    }
    return n;
}

// Failed-call events of a function, whatever the code.
size_t callFailures(const std::string& function)
{
    size_t n = 0;
    // Built with code 0 and then cut by one character, which leaves everything up to and including
    // "Return code: ".
    const std::string head =
        accessArgs(function, 0).substr(0, accessArgs(function, 0).size() - 1);
    for (const auto& e : testing_board::journal(
             {"REDFISH_MESSAGE_ID=" + std::string(selfTest)}))
    {
        const std::string args = e.value("REDFISH_MESSAGE_ARGS", "");
        // The minus sign limits the count to negative codes, those of calls that failed on the
        // way: -71 counts, while a refusal's 5 and the answer 255 do not.
        n += args.rfind(head + "-", 0) == 0;
    }
    return n;
}

std::string status()
{
    return service_under_test::property(bootwrightPathText, statusInterface,
                                        "Status");
}

unsigned requestsOf(unsigned opcode)
{
    // The opcode goes out in decimal, so 0x11 asks for "count 17". The tests compare the answer
    // with absolute numbers, starting from the factoryErot call in SetUp.
    return static_cast<unsigned>(
        std::stoul(erot("count " + std::to_string(opcode))));
}

std::string persistBytes()
{
    // Converts the field to a plain string, 32 hex digits for the 16 bytes, without the quotes
    // that erotState would keep.
    return nlohmann::json::parse(erot("state")).at("persist");
}

int stateNumber(const std::string& field)
{
    return nlohmann::json::parse(erot("state")).at(field).get<int>();
}

// A call on a thread of its own, which a halt keeps for ever.
struct Call
{
    // Set by the thread after value, so whoever sees it true can read the final value.
    std::atomic<bool> returned{false};
    std::atomic<int> value{0};
};

// Polls instead of blocking in sem_wait, so a missing post fails the test rather than hanging it.
// Success takes the post away, which lets a later sem_trywait show whether there was a second one.
bool postedWithin(sem_t* sem, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        if (sem_trywait(sem) == 0)
        {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool returnedWithin(const Call& call, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!call.returned && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(5ms);
    }
    return call.returned;
}

std::shared_ptr<Call> start(std::function<int()> fn)
{
    // Thread and caller share ownership of the Call: a halted thread never ends, and the test
    // drops its pointer while that thread still exists. A join would block for the same reason,
    // hence the detach below.
    auto call = std::make_shared<Call>();
    std::thread([call, fn] {
        call->value = fn();
        call->returned = true;
    }).detach();
    return call;
}

// "Board up, busdock serving bus 15, eROT factory-fresh, secure boot
// status Unknown."
class ErotBoard : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        busdock = std::make_unique<erot_endpoint::Busdock>();
    }
    static void TearDownTestSuite()
    {
        busdock.reset();
    }
    void SetUp() override
    {
        // A daemon that went away during an earlier test is replaced here, so its loss does not
        // fail the rest of the suite.
        if (!busdock || !busdock->serving())
        {
            busdock = std::make_unique<erot_endpoint::Busdock>();
        }
        erot_endpoint::factoryErot();
        // The count starts at zero, so a sem_trywait that succeeds proves a post made during this
        // test.
        sem_init(&section, 0, 0);
        // A halt sets ManualRecovery. Without this reset expectHalt would be satisfied by the
        // value an earlier test left behind.
        service_under_test::setProperty(bootwrightPathText, statusInterface,
                                        "Status", "Unknown");
    }

    // Expects fn to halt the boot: its thread never comes back, the
    // semaphore is posted, the status becomes "ManualRecovery".
    void expectHalt(std::function<int()> fn)
    {
        const size_t before = events(bootFailure, "RoT");
        auto call = start(std::move(fn));
        // On failure the ASSERT leaves only expectHalt, not the calling test. On success the post
        // has been consumed.
        ASSERT_TRUE(postedWithin(&section, 60s)) << "no halt";
        // Checked without a wait, so the event must be in the journal before the semaphore is
        // posted. The status may follow later and is polled for up to 30 s.
        EXPECT_EQ(events(bootFailure, "RoT"), before + 1);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (status() != "ManualRecovery" &&
               std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(status(), "ManualRecovery");
        EXPECT_FALSE(call->returned);
    }

    static inline std::unique_ptr<erot_endpoint::Busdock> busdock;
    sem_t section{};
    // The handle points at section, which a halt posts. nonHalting() derives the form under which
    // the same failed call answers 255 instead.
    BootSectionHandle handle{&section, true};
};

// ---- The wrappers ----------------------------------------------------------

struct WrapperCase
{
    const char* name;
    unsigned opcode;
    const char* function;
    bool halts;            // a failed call stops the boot
    bool statusEvent;      // a refused command writes the event
    bool arb;              // anti-rollback: two events, 255
    const char* malformed; // a scripted reply the library refuses
    std::function<int(const BootSectionHandle&)> call;
};

// Status 0 and more bytes than any of these commands answers.
constexpr const char* tooLong = "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
                                "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";

uint8_t zeroHeader[578]{};
uint8_t zeroDigest[48]{};

// Rows whose command answers data script a bare status 0 as malformed, too short for the answer;
// the others script tooLong. The three ARB rows are the ones that do not halt. The lambda takes
// the handle as its argument, so the same row can run halting and non-halting.
const WrapperCase wrapperCases[] = {
    {"ActiveFlashConfigRead", 0x01, "ErotActiveFlashConfigRead", true, true,
     false, "0",
     [](const BootSectionHandle& h) {
         int a = 0, b = 0;
         uint8_t c = 0;
         return RunErotActiveFlashConfigRead(h, &a, &b, &c);
     }},
    {"ImageVerify", 0x02, "ErotImageVerify", true, true, false, tooLong,
     [](const BootSectionHandle& h) {
         return RunErotImageVerify(h, 0, zeroDigest, zeroHeader);
     }},
    {"SignalBootSuccess", 0x04, "ErotSignalBootSuccess", true, true, false,
     tooLong,
     [](const BootSectionHandle& h) { return RunErotSignalBootSuccess(h, 1); }},
    {"BPRRead", 0x05, "ErotBPRRead", true, false, false, "0",
     [](const BootSectionHandle& h) {
         uint32_t n = 0;
         BPREntry* e = nullptr;
         const int r = RunErotBPRRead(h, &n, &e);
         // The caller frees the entries after the read. e starts as null, so this is harmless when
         // the call set nothing.
         std::free(e);
         return r;
     }},
    {"SelectActiveFlash", 0x10, "ErotSelectActiveFlash", true, false, false,
     tooLong,
     [](const BootSectionHandle& h) {
         return RunErotSelectActiveFlash(h, 0, 0);
     }},
    {"SMCPersistGet", 0x12, "ErotSMCPersistGet", true, false, false, "0",
     [](const BootSectionHandle& h) {
         SMCPersistRecord r{};
         uint16_t n = 0;
         return RunErotSMCPersistGet(h, &r, 16, &n);
     }},
    {"SMCPersistSet", 0x13, "ErotSMCPersistSet", true, false, false, tooLong,
     [](const BootSectionHandle& h) {
         SMCPersistRecord r{};
         return RunErotSMCPersistSet(h, &r, 16);
     }},
    {"ARBCommit", 0x0D, "ErotARBCommit", false, true, true, tooLong,
     [](const BootSectionHandle& h) { return RunErotARBCommit(h); }},
    {"GetAutoARBCommit", 0x15, "ErotGetAutoARBCommit", false, true, true, "0",
     [](const BootSectionHandle& h) {
         uint8_t e = 0;
         return RunErotGetAutoARBCommit(h, &e);
     }},
    {"SetAutoARBCommit", 0x16, "ErotSetAutoARBCommit", false, true, true,
     tooLong,
     [](const BootSectionHandle& h) { return RunErotSetAutoARBCommit(h, 1); }},
};

class Wrapper :
    public ErotBoard,
    public ::testing::WithParamInterface<WrapperCase>
{};

TEST_P(Wrapper, SuccessAnswersZeroWithoutAnEvent)
{
    const auto& c = GetParam();
    const size_t before = callFailures(c.function);
    EXPECT_EQ(c.call(handle), 0);
    EXPECT_EQ(requestsOf(c.opcode), 1U);
    EXPECT_EQ(callFailures(c.function), before);
}

TEST_P(Wrapper, RefusedCommandIsReturnedWithItsEventWhereThereIsOne)
{
    const auto& c = GetParam();
    erot("reply " + std::to_string(c.opcode) + " 5");
    const size_t before = events(selfTest, accessArgs(c.function, 5));
    // The status of the refusal is itself the return value. ImageVerify also writes an event for
    // it, while BPRRead returns the same 5 without one.
    EXPECT_EQ(c.call(handle), 5);
    EXPECT_EQ(events(selfTest, accessArgs(c.function, 5)),
              before + (c.statusEvent ? 1 : 0));
}

TEST_P(Wrapper, FailedCallHaltsOrAnswers255)
{
    const auto& c = GetParam();
    // Queued for every transport attempt: some replies are retried.
    const auto script = [&c] {
        // The halting branch runs this script twice; replies the first round did not use would
        // otherwise mix with the second.
        erot("reply clear");
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            erot("reply " + std::to_string(c.opcode) + " " + c.malformed);
        }
    };
    script();
    const size_t before = callFailures(c.function);
    const size_t failures255 = events(selfTest, accessArgs(c.function, 255));
    if (c.halts)
    {
        // The handle goes in by value because the halted thread outlives the fixture that owns the
        // member.
        expectHalt([&c, h = handle] { return c.call(h); });
        EXPECT_EQ(callFailures(c.function), before + 1);
        // The same failure through the non-halting handle.
        script();
        EXPECT_EQ(c.call(handle.nonHalting()), 255);
        // expectHalt has already taken the halt's post, so a success here would mean that the
        // non-halting call posted as well.
        EXPECT_NE(sem_trywait(&section), 0);
        EXPECT_EQ(callFailures(c.function), before + 2);
    }
    else
    {
        EXPECT_EQ(c.call(handle), 255);
        EXPECT_EQ(callFailures(c.function), before + 1);
        // One failure writes two events here: one with the negative code, which callFailures
        // counts, and one with the 255 the wrapper returns.
        EXPECT_EQ(events(selfTest, accessArgs(c.function, 255)),
                  failures255 + 1);
        EXPECT_NE(sem_trywait(&section), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Wrapper, ::testing::ValuesIn(wrapperCases),
                         [](const auto& info) {
                             // The text becomes part of the test name, where gtest accepts
                             // letters, digits and underscores, as in
                             // Table/Wrapper.FailedCallHaltsOrAnswers255/BPRRead.
                             return std::string(info.param.name);
                         });

TEST_F(ErotBoard, HaltLeavesTheDbusServiceAnswering)
{
    // Opcode 18 is 0x12, the persist read; a status 0 without data is malformed for it.
    erot("reply 18 0");
    expectHalt([h = handle] {
        SMCPersistRecord r{};
        uint16_t n = 0;
        return RunErotSMCPersistGet(h, &r, 16, &n);
    });
    EXPECT_EQ(status(), "ManualRecovery");
}

TEST_F(ErotBoard, ComponentInformationIsAskedAgainOnAMalformedReply)
{
    // The wrapper makes up to five attempts. Four bad replies use up all but the last, which the
    // model answers normally.
    for (int i = 0; i < 4; ++i)
    {
        erot("reply 15 0");
    }
    const auto t0 = common::time::steadyNow();
    uint32_t n = 0;
    ComponentInfoEntry* entries = nullptr;
    int result = -1;
    const auto lines = consoleTexts(
        [&] { result = RunErotGetComponentInfo(handle, &n, &entries); });
    std::free(entries);
    EXPECT_EQ(result, 0);
    // The four pauses between five attempts add up to at least 4 s, taken with common::time rather
    // than the standard clock.
    EXPECT_GE(common::time::steadyNow() - t0, 4s);
    for (int i = 0; i < 4; ++i)
    {
        // The message has no space between the code and "Retry", and the numbering starts at 0:
        // the first line ends in "ErrorCode: 0Retry: 0".
        EXPECT_THAT(lines, Contains("ErotGetComponentInfo failed with "
                                    "-EPROTO. ErrorCode: 0Retry: " +
                                    std::to_string(i)));
    }
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Retry: 4"))));

    // A fifth bad reply leaves no attempt over, so this time the call halts the boot.
    for (int i = 0; i < 5; ++i)
    {
        erot("reply 15 0");
    }
    // -71 is -EPROTO on Linux. The event is written once for the whole series, not once per
    // attempt.
    const size_t before =
        events(selfTest, accessArgs("ErotGetComponentInfo", -71));
    expectHalt([h = handle] {
        uint32_t count = 0;
        ComponentInfoEntry* e = nullptr;
        return RunErotGetComponentInfo(h, &count, &e);
    });
    EXPECT_EQ(events(selfTest, accessArgs("ErotGetComponentInfo", -71)),
              before + 1);
}

TEST_F(ErotBoard, ResetReasonNeverHaltsNorWritesAnEvent)
{
    // The calls in this test run on its own thread, so a halt would hang the test rather than fail
    // a check. The scripted opcode 36 is 0x24.
    auto lines =
        consoleTexts([&] { EXPECT_EQ(RunErotResetReasonSet(handle, 3), 0); });
    EXPECT_THAT(lines, Contains("Setting reason 3 successful."));
    EXPECT_EQ(stateNumber("reset_reason"), 3);
    erot("reply 36 5");
    lines =
        consoleTexts([&] { EXPECT_EQ(RunErotResetReasonSet(handle, 3), 5); });
    EXPECT_THAT(lines, Contains("Status Error 0x05"));
    erot(std::string("reply 36 ") + tooLong);
    const size_t before = callFailures("ErotResetReasonSet");
    lines =
        consoleTexts([&] { EXPECT_EQ(RunErotResetReasonSet(handle, 3), 255); });
    EXPECT_THAT(lines, Contains(HasSubstr("MCTP Error -")));
    // The wrappers in the table write an event with a negative code at this point; this one only
    // prints its line.
    EXPECT_EQ(callFailures("ErotResetReasonSet"), before);
}

TEST_F(ErotBoard, SystemResetReachesTheErotAfterTenSeconds)
{
    const auto t0 = common::time::steadyNow();
    // Started on a second thread so that the next line can see that no reset has been sent while
    // the call is still waiting.
    auto call = start([h = handle] { return RunErotSystemReset(h, 1); });
    EXPECT_EQ(requestsOf(0x11), 0U);
    ASSERT_TRUE(returnedWithin(*call, 60s));
    EXPECT_GE(common::time::steadyNow() - t0, 10s);
    EXPECT_EQ(call->value, 0);
    EXPECT_EQ(requestsOf(0x11), 1U);
    EXPECT_EQ(stateNumber("resets"), 1);
}

TEST_F(ErotBoard, BootPartitionRecordIsPrintedInIdentifierOrder)
{
    BootPartitionRecord record;
    auto lines = consoleTexts([&] { PrintBootPartitionRecord(record); });
    EXPECT_EQ(lines,
              std::vector<std::string>{"Current Boot Partition Record:"});
    // Given as 0x900, 0x100, 0x602, so the rising order expected below cannot come from the order
    // of insertion.
    record.sides = {{0x900, 0}, {0x100, 1}, {0x602, 1}};
    lines = consoleTexts([&] { PrintBootPartitionRecord(record); });
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Current Boot Partition Record:",
                                        "[Component Id: 0x100, Side: 1]",
                                        "[Component Id: 0x602, Side: 1]",
                                        "[Component Id: 0x900, Side: 0]"}));
}

// ---- Failover flip and the persist record ---------------------------------

class Failover : public ErotBoard
{
  protected:
    void SetUp() override
    {
        // The base set-up goes first: the service is handed section, which must be initialised by
        // then.
        ErotBoard::SetUp();
        service = std::make_unique<SecureBootService>(
            &section, false, SecureBootService::Unread{});
    }
    void persist(const std::string& hex)
    {
        erot("state set persist \"" + hex + "\"");
    }
    std::unique_ptr<SecureBootService> service;
};

// Each byte equals its index, so a changed, moved or lost byte shows up in the comparison.
const std::string pattern = "000102030405060708090a0b0c0d0e0f";

TEST_F(Failover, FlipMarksSelectsTheOtherSideAndResets)
{
    persist(pattern);
    int flipped = 0;
    const auto lines =
        consoleTexts([&] { flipped = FailoverFlip(*service, "RM", 0x800); });
    EXPECT_EQ(flipped, 1);
    // Only byte 10 differs: 0x0a with bit 0x04 added is 0x0e. That bit marks the RM flip, and the
    // bits next to it stay as they were.
    EXPECT_EQ(persistBytes(), "000102030405060708090e0b0c0d0e0f");
    // The order matters: the side is selected before the mark is written, and the reset comes
    // last, when both are in place.
    EXPECT_TRUE(
        inOrder(lines, {"RM failover flip entry to reset persisting "
                        "boot logs.",
                        "*** Select Active Flash Command, Component: 1 ***",
                        "*** Set SMC Persist  ***", "System Power reset."}));
    EXPECT_EQ(requestsOf(0x11), 1U);
    EXPECT_EQ(stateNumber("in_use"), 1);
}

TEST_F(Failover, NothingHappensWithoutAReadableRecordOrAKnownComponent)
{
    struct Case
    {
        const char* persist;
        const char* reply; // scripted persist-get reply, or none
        uint32_t id;
        const char* name;
        const char* line;
    };
    // The first record already has 0x02 in byte 10 and ends in an entry failure. The second row
    // asks for a component that has no flip, and the third gets status 5 for the persist read.
    const Case cases[] = {
        {"00000000000000000000020000000000", nullptr, 0x602, "Retimer_2",
         "Retimer_2 auto-recovery mode entry failure."},
        {"00000000000000000000000000000000", nullptr, 0x700, "VR",
         "Unknown failover flip FW type"},
        {"00000000000000000000000000000000", "5", 0x800, "RM",
         "RM Get_SMC_Persist process error."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        erot_endpoint::factoryErot();
        persist(c.persist);
        if (c.reply != nullptr)
        {
            erot(std::string("reply 18 ") + c.reply);
        }
        int flipped = -1;
        const auto lines = consoleTexts(
            [&] { flipped = FailoverFlip(*service, c.name, c.id); });
        EXPECT_EQ(flipped, 0);
        EXPECT_THAT(lines, Contains(c.line));
        // 0x10 selects a flash side, 0x13 writes the record and 0x11 resets; none of the three may
        // have been sent.
        EXPECT_EQ(requestsOf(0x10), 0U);
        EXPECT_EQ(requestsOf(0x13), 0U);
        EXPECT_EQ(requestsOf(0x11), 0U);
        EXPECT_EQ(persistBytes(), c.persist);
    }
}

TEST_F(Failover, RefusedSelectionMarksNothingAndDoesNotReset)
{
    const std::string unmarked = "000102030405060708090000000000ff";
    persist(unmarked);
    // Opcode 16 is 0x10, the selection. It comes before the mark, so its refusal ends the flip
    // with the record untouched.
    erot("reply 16 5");
    int flipped = -1;
    const auto lines =
        consoleTexts([&] { flipped = FailoverFlip(*service, "IFWI", 0x500); });
    EXPECT_EQ(flipped, 0);
    EXPECT_THAT(lines, Contains(HasSubstr("status 0x05")));
    EXPECT_EQ(persistBytes(), unmarked);
    EXPECT_EQ(requestsOf(0x11), 0U);
    EXPECT_EQ(stateNumber("in_use"), 0);
}

TEST_F(Failover, RefusedResetTakesTheSelectionAndTheMarkBack)
{
    const std::string unmarked = "000102030405060708090000000000ff";
    persist(unmarked);
    // The refusal 0x81 arrives when the selection and the mark are already made, so both have to
    // be undone: a second selection names side 0 again, and the record gets its old bytes back.
    erot("reply 0x11 0x81");
    int flipped = -1;
    const auto lines =
        consoleTexts([&] { flipped = FailoverFlip(*service, "IFWI", 0x500); });
    EXPECT_EQ(flipped, 0);
    EXPECT_TRUE(
        inOrder(lines, {"*** Select Active Flash Command, Component: 1 ***",
                        "System Power Reset failed.",
                        "*** Select Active Flash Command, Component: 0 ***"}));
    EXPECT_EQ(persistBytes(), unmarked);
    EXPECT_EQ(stateNumber("in_use"), 0);
    EXPECT_EQ(stateNumber("configured"), 0);
    EXPECT_EQ(stateNumber("update_on_reboot"), 0);
}

TEST_F(Failover, ParallelPersistChangesLoseNoBit)
{
    // Slows the model's answers, which widens the gap between reading and writing the record in
    // which two threads could overlap.
    erot("delay 2");
    std::atomic<int> lost{0};
    const auto worker = [&](uint8_t bit) {
        bool mine = false;
        // An odd number of flips matters: starting from a clear bit, 101 flips leave it set. The
        // two threads together give 0x10 | 0x20 = 0x30 in byte 10.
        for (int i = 0; i < 101; ++i)
        {
            ChangeSMCPersist(*service, service->bootSection,
                             [&](SMCPersistRecord& r) {
                                 uint8_t& b = r.bytes[10];
                                 // Counts a loss whenever the record just read does not hold what
                                 // this thread wrote last. Both bits share a byte, so a write
                                 // based on an outdated read would wipe out the other thread's
                                 // change.
                                 lost += ((b & bit) != 0) != mine;
                                 mine = !mine;
                                 b = mine ? (b | bit) : (b & ~bit);
                                 return true;
                             });
        }
    };
    std::thread a(worker, 0x10);
    std::thread b(worker, 0x20);
    a.join();
    b.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(persistBytes(), "00000000000000000000300000000000");
}

// ---- Auto recovery of a backup the eROT must judge -------------------------

// "Side B of the store holds a backup of the component: a small image and
// a header whose digest is the image's SHA-384 and whose verifiable size
// is verifiable."
class BackupOnSideB : public Failover
{
  protected:
    void writeBackup(const std::string& stem, uint16_t componentId,
                     uint32_t verifiable)
    {
        const std::string side = std::string(imageStoreRoot) + "/B/";
        std::filesystem::create_directories(side);
        const std::string image(64, '\x5a');
        {
            // The stream is a temporary, closed at the end of the statement, so the file is
            // complete before its digest is taken.
            std::ofstream(side + stem + ".bin", std::ios::binary) << image;
        }
        ASSERT_TRUE(CalculateFileSha384(side + stem + ".bin", digest));
        AHDR header{};
        std::memcpy(header.magic, "AHDR", 4);
        header.componentId = componentId;
        header.currentSWVersion = 0x01000000 | componentId;
        header.verifiablePayloadSize = verifiable;
        // Written by byte offset: the 48 bytes of the digest fill bytes 434 to 481 of the header.
        std::memcpy(reinterpret_cast<uint8_t*>(&header) + 434, digest,
                    sizeof digest);
        std::ofstream(side + stem + ".ahdr", std::ios::binary)
            .write(reinterpret_cast<const char*>(&header), sizeof header);
    }
    uint8_t digest[48]{};
};

TEST_F(BackupOnSideB, UndigestibleBackupIsJudgedOnAZeroDigest)
{
    // More verifiable bytes than the image holds: no digest can be taken.
    writeBackup("ifwi", 0x500, 4096);
    const auto strategy = CreateImageProcessStrategy(*service, 0x500);
    ASSERT_TRUE(ProcessInactiveAHDR(strategy, 0x500));
    // What an earlier digest would have left: the very digest the eROT
    // accepts.
    std::memcpy(strategy->inactiveHash, digest, sizeof digest);
    // The manifest's version differs from the backup's, which is 0x01000000 | 0x500 = 0x01000500.
    service->bkcManifestMap["IFWI"].version = 0xFFFFFFFF;
    std::string name = "IFWI";
    int code = -1;
    const auto lines = consoleTexts(
        [&] { code = autoRecoveryMode(*service, strategy, name, 0x500); });
    EXPECT_EQ(code, auto_recovery::verifyFailed);
    EXPECT_TRUE(inOrder(lines, {"autoRecoveryMode IFWI CalculateHash fail",
                                "*** Start Image Verify Command ***",
                                "Backup image verify failed"}));
    EXPECT_EQ(requestsOf(0x02), 1U) << "the eROT still decides";
    const uint8_t zero[48]{};
    // Had the earlier digest stayed, the eROT would have been shown a matching one for an image
    // whose digest could not be taken.
    EXPECT_EQ(std::memcmp(strategy->inactiveHash, zero, sizeof zero), 0);
    EXPECT_EQ(service->bootPartitionRecord.sides.at(0x500), 0U);
}

TEST_F(BackupOnSideB, RegulatorsHaveNoRecovery)
{
    // 64 verifiable bytes equal the image's size, so a digest could be taken here; the recovery
    // has to end for another reason.
    writeBackup("vr", 0x700, 64);
    const auto strategy = CreateImageProcessStrategy(*service, 0x700);
    service->bkcManifestMap["VR"].version = 0xFFFFFFFF;
    const std::string id = "OpenBMC.0.2.0.AutomaticRecoveryFailureCritical";
    std::string name = "VR";
    bool recovered = true;
    const auto lines = consoleTexts([&] {
        recovered = autoRecoveryProcess(*service, strategy, name, 0x700);
    });
    EXPECT_FALSE(recovered);
    EXPECT_THAT(lines,
                Contains("Versions of failed image and backup image are the "
                         "same"));
    // No verify request at all: the process ends before the eROT is asked to judge the image.
    EXPECT_EQ(requestsOf(0x02), 0U);
    bool unknown = false;
    // The reason stands only in the last words of the message, so the entries with this id are
    // searched for it.
    for (const auto& e : testing_board::journal({"REDFISH_MESSAGE_ID=" + id}))
    {
        unknown = unknown ||
                  e.value("MESSAGE", "").ends_with("Unknown firmware type");
    }
    EXPECT_TRUE(unknown);
    for (const auto& entry : service->componentList)
    {
        EXPECT_EQ(entry.autoRecovered, 0) << entry.name;
    }
}

// ---- The halt and the power steps ------------------------------------------

TEST_F(ErotBoard, EveryFailingThreadPostsTheSectionOnce)
{
    BootSectionHandle h = handle;
    for (int thread = 0; thread < 2; ++thread)
    {
        // The lambda spells out its int result because HandleBootFailure does not come back with
        // anything to return.
        expectHalt([h]() -> int { HandleBootFailure(h); });
        EXPECT_NE(sem_trywait(&section), 0) << "posted more than once";
        // The second round must see the status change anew, and so must the wait after the loop.
        service_under_test::setProperty(bootwrightPathText, statusInterface,
                                        "Status", "Unknown");
    }
    // Without a section there is nothing to post, and nothing crashes.
    const auto call = start([]() -> int { HandleBootFailure({}); });
    // expectHalt waits for a post, which cannot come without a section, so here only the status is
    // polled.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (status() != "ManualRecovery" &&
           std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status(), "ManualRecovery");
}

class PowerSteps : public ErotBoard
{
  protected:
    void SetUp() override
    {
        ErotBoard::SetUp();
        standby_board::coldBoard();
        service = std::make_unique<SecureBootService>(
            &section, false, SecureBootService::Unread{});
        service->powerContext = &context;
    }
    // The service keeps a plain pointer to the context. Declared before service, the context is
    // destroyed after it.
    PowerContext context;
    std::unique_ptr<SecureBootService> service;
};

size_t poweringOn(const std::string& name)
{
    return events("ResourceEvent.1.2.1.ResourcePoweringOn", name);
}

TEST_F(PowerSteps, EventOfTheComponentThenItsStep)
{
    const size_t vr = poweringOn("VR");
    auto lines = consoleTexts([&] { PowerOnComponent(*service, 0x700); });
    EXPECT_EQ(poweringOn("VR"), vr + 1);
    EXPECT_THAT(standby_board::journalCountWithId(
                    "ResourceEvent.1.2.1.ResourcePoweringOn",
                    "The component VR is powering on."),
                vr + 1);
    EXPECT_TRUE(lines.empty());

    const size_t fpga = poweringOn("UBB_FPGA");
    lines = consoleTexts([&] { PowerOnComponent(*service, 0x400); });
    EXPECT_EQ(poweringOn("UBB_FPGA"), fpga + 1);
    EXPECT_TRUE(
        inOrder(lines, {"PowerOnUBBFPGA start", "Select UBB SPI flash 0 by BPR",
                        "PowerOnUBBFPGA finish"}));

    // No list entry: no event, the step still runs, on the record's side.
    service->componentList.clear();
    service->bootPartitionRecord.sides[0x400] = 1;
    PowerContext fresh;
    service->powerContext = &fresh;
    lines = consoleTexts([&] { PowerOnComponent(*service, 0x400); });
    EXPECT_EQ(poweringOn("UBB_FPGA"), fpga + 1);
    EXPECT_THAT(lines, Contains("Select UBB SPI flash 1 by BPR"));
    EXPECT_THAT(lines, Contains("PowerOnUBBFPGA finish"));

    // An identifier without a power-on step is reported as failed, not
    // powered: no console line, the other flash side recorded for it.
    service->bootPartitionRecord.sides[0x900] = 0;
    lines = consoleTexts([&] { PowerOnComponent(*service, 0x900); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(service->bootPartitionRecord.sides[0x900], 1U);
}

TEST_F(PowerSteps, UbbFpgaThatCannotBeConfiguredHaltsTheBoot)
{
    // Side 0 is the side in use at the start, as "Select UBB SPI flash 0 by BPR" shows in the test
    // above.
    standby_board::ctl("ubbfpga bad-side 0");
    ::testing::internal::CaptureStdout();
    expectHalt([this]() -> int {
        PowerOnComponent(*service, 0x400);
        // Reached only if the boot did not halt; expectHalt then fails for want of a post.
        return 0;
    });
    // The halted thread still writes into the captured output; give it
    // the time to reach its sleep.
    std::this_thread::sleep_for(200ms);
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto lines = standby_board::consoleTextsOf(out);
    EXPECT_TRUE(inOrder(lines, {"PowerOnUBBFPGA start",
                                "Standby power sequence 2 error",
                                "*** Leave Boot Critical Section. ***"}));
    EXPECT_THAT(lines, Not(Contains("PowerOnUBBFPGA finish")));
}

TEST_F(PowerSteps, SequenceTwoByComponentReportsWithoutHalting)
{
    standby_board::ctl("fault 4 0x25 nack");
    bool ok = true;
    // Runs on the test's own thread, where a halt would hang the test. The function answers false
    // and leaves the consequence to its caller.
    const auto lines =
        consoleTexts([&] { ok = StbyPowerOn2ByCompInUse(*service); });
    // Cleared before the checks so that the fault does not reach later tests.
    standby_board::ctl("fault 4 0x25 clear");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(inOrder(lines, {"StbyPowerOn2ByCompInUse start",
                                "Standby power sequence 2 error"}));
    EXPECT_NE(sem_trywait(&section), 0);
}

} // namespace
