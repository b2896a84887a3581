// The I2C helpers against the simulated board: the retried access with its
// error lines and events, calls that must do no I/O, and the status code of
// every helper for every kind of device fault.

#include "board_test.hpp"
#include "control_client.hpp"
#include "platform/utils.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace
{

// The link-configuration expander: a plain register file on bus 14.
constexpr int expanderBus = 14;
constexpr int expander = 0x20;
// The bus exists but nothing answers at this address, so opening it succeeds and the first
// transfer is what fails.
constexpr int absent = 0x21;
// OAM 0's power-manager device, addressed by 16-bit registers.
constexpr int pmBus = 5;
constexpr int powerManager = 0x56;

// Gives lower-case hex without padding, so 8 becomes "0x8" and 0x7F becomes "0x7f".
std::string hexText(int value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// Builds the "bus address" pair the control requests expect, for example "14 0x20". The bus is
// decimal and the address is hex.
std::string device(int bus, int address)
{
    return std::to_string(bus) + " " + hexText(address);
}

// Returns the transfers recorded for one device, or "" when there were none. Semicolons separate
// transfers, and commas separate the messages inside one combined transfer.
std::string trace(int bus, int address)
{
    return ubbsim::control("trace " + device(bus, address));
}

// Call this just before the action under test, otherwise transfers left over from earlier work
// show up in the next trace().
void clearTrace(int bus, int address)
{
    ubbsim::control("trace " + device(bus, address) + " clear");
}

// The texts of the console lines written while run() ran, without their
// prefix.
std::vector<std::string> consoleTexts(const std::function<void()>& run)
{
    ::testing::internal::CaptureStdout();
    // run() must not start a stdout capture of its own, because GoogleTest allows only one at a
    // time.
    run();
    std::istringstream out(::testing::internal::GetCapturedStdout());
    std::vector<std::string> texts;
    std::string line;
    while (std::getline(out, line))
    {
        // The prefix ends at the first "] ", and adding 2 skips both of those characters. A line
        // without that marker is kept whole.
        const auto end = line.find("] ");
        texts.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return texts;
}

// The journal entries whose MESSAGE is exactly text.
std::vector<nlohmann::json> withMessage(const std::string& text)
{
    return testing_board::journal({"MESSAGE=" + text});
}

// "Cold board, devices answering": every test leaves no fault behind.
class BoardI2C : public ::testing::Test
{
  protected:
    // GoogleTest runs this even after a fatal assertion has ended the test body early, so a fault
    // set by a failing test does not reach the next one.
    void TearDown() override
    {
        clearFaults();
    }

    // Also called in the middle of a test, by the status table, which clears one fault before
    // injecting the next.
    static void clearFaults()
    {
        // "missing" is a property of a whole bus and the other faults belong to one device, so the
        // two kinds are undone by separate requests. A test that injects on another bus or address
        // has to extend these lists.
        for (int bus : {expanderBus, pmBus})
        {
            ubbsim::control("bus " + std::to_string(bus) + " present");
        }
        // The first element names std::pair so that the list's element type can be deduced; the
        // plain braced ones then convert to it.
        for (auto [bus, address] : {std::pair{expanderBus, expander},
                                    {expanderBus, absent},
                                    {pmBus, powerManager}})
        {
            ubbsim::control("fault " + device(bus, address) + " clear");
        }
    }
};

// expected=2 although n_bytes=1, because the register byte 0x08 travels in front of the single
// data byte. The register is unpadded here (0x8) but padded in the "Write 0x08 fail." line that
// follows it.
const std::string writeFailedLine =
    "I2C write to memory from buffer failed, addr=0x20 mem_addr=0x8 "
    "n_bytes=1 ret=-1 expected=2 errno=6 (No such device or address)";

TEST_F(BoardI2C, RetryOutlastsTwoFailedTransfers)
{
    // The first two transfers fail. Attempts 1 and 2 each lose their write and stop there, and
    // attempt 3 completes both the write and the read.
    ubbsim::control("fault " + device(expanderBus, expander) + " fail-next 2");
    uint8_t written = 0x5A;
    uint8_t read = 0;
    // Starts at -1, a value no expectation uses, so a call that never set the status would be
    // noticed.
    int status = -1;
    bool ok = false;
    const auto lines = consoleTexts([&] {
        ok = WriteReadWithRetry(&status, 3, expanderBus, expander, 0x08, 1,
                                &written, 1, &read, true, "Link config");
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read, 0x5A);
    // Two lines for each failed attempt and none about reading, which shows that a failed write
    // ends its attempt before the read is tried.
    EXPECT_EQ(lines,
              (std::vector<std::string>{writeFailedLine, "Write 0x08 fail.",
                                        writeFailedLine, "Write 0x08 fail."}));

    const std::string where = "; I2C bus 14 at slave address 0x20; Write "
                              "data failure. (Register Offset 0x8; Write "
                              "Buffer: 0x5A)";
    for (int attempt : {1, 2})
    {
        const auto entries = withMessage("Link config failure. Retry " +
                                         std::to_string(attempt) + where);
        // Fatal on purpose: entries[0] below must not be reached with an empty list.
        ASSERT_EQ(entries.size(), 1U) << "attempt " << attempt;
        // Syslog priority 4 is a warning, the level used while attempts remain.
        EXPECT_EQ(entries[0].value("PRIORITY", ""), "4");
    }
    EXPECT_TRUE(withMessage("Link config failure. Retry 3" + where).empty());
}

struct DeadCase
{
    // Used as the GoogleTest parameter name, so it has to be unique and alphanumeric, and also as
    // part of the event description.
    std::string name;
    std::string fault; // control request set before the call, or ""
    int address;
    int status;
    // The reason text. It ends each warning message and is the second argument of the critical
    // event.
    std::string what;
};

void PrintTo(const DeadCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeadDevice :
    public BoardI2C,
    public ::testing::WithParamInterface<DeadCase>
{};

TEST_P(DeadDevice, TwoWarningsThenOneCritical)
{
    const DeadCase& c = GetParam();
    if (!c.fault.empty())
    {
        ubbsim::control(c.fault);
    }
    // The case name makes the journal texts differ between cases. Without it the exact-match
    // lookups below would find entries from the other cases and the counts of 1 would fail.
    const std::string description = "Dead " + c.name;
    uint8_t written = 0x5A;
    uint8_t read = 0;
    int status = -1;
    EXPECT_FALSE(WriteReadWithRetry(&status, 3, expanderBus, c.address, 0x08, 1,
                                    &written, 1, &read, true, description));
    EXPECT_EQ(status, c.status);

    // "0x" is written as literal text, so std::uppercase affects only the hex digits of the
    // address.
    std::ostringstream whereText;
    whereText << "I2C bus 14 at slave address 0x" << std::uppercase << std::hex
              << c.address;
    for (int attempt : {1, 2})
    {
        const auto entries = withMessage(description + " failure. Retry " +
                                         std::to_string(attempt) + "; " +
                                         whereText.str() + "; " + c.what);
        ASSERT_EQ(entries.size(), 1U) << "attempt " << attempt;
        EXPECT_EQ(entries[0].value("PRIORITY", ""), "4");
    }
    // The last attempt's message is the bare text without location or reason; both move into the
    // Redfish arguments checked below.
    const auto critical = withMessage(description + " failure. Retry 3");
    ASSERT_EQ(critical.size(), 1U);
    // Syslog priority 2 is critical, raised once the final attempt has failed.
    EXPECT_EQ(critical[0].value("PRIORITY", ""), "2");
    EXPECT_EQ(critical[0].value("REDFISH_MESSAGE_ID", ""),
              "ResourceEvent.1.2.1.ResourceErrorsDetected");
    // Location and reason are joined by a bare comma, giving "I2C bus 14 at slave address
    // 0x21,Write data failure. ..." for the absent device.
    EXPECT_EQ(critical[0].value("REDFISH_MESSAGE_ARGS", ""),
              whereText.str() + "," + c.what);
}

// A missing bus and a refused address produce the same event text, so only the status, 1 or 2,
// tells them apart. The absent device gets past opening and fails at the write, hence 4.
INSTANTIATE_TEST_SUITE_P(
    Faults, DeadDevice,
    ::testing::Values(
        DeadCase{"Absent", "", absent, 4,
                 "Write data failure. (Register Offset 0x8; Write Buffer: "
                 "0x5A)"},
        DeadCase{"Nack", "fault 14 0x20 nack", expander, 2,
                 "Open I2C device failure."},
        DeadCase{"Missing", "bus 14 missing", expander, 1,
                 "Open I2C device failure."}),
    [](const auto& info) { return info.param.name; });

TEST_F(BoardI2C, EventSwitchClearRecordsNothing)
{
    uint8_t read = 0;
    int status = -1;
    const auto lines = consoleTexts([&] {
        EXPECT_FALSE(WriteReadWithRetry(&status, 3, expanderBus, absent, 0x08,
                                        0, nullptr, 1, &read, false,
                                        "Silent read"));
    });
    // With no write requested, the read is the first step that can fail, which gives 5 where a
    // call with a write gives 4.
    EXPECT_EQ(status, 5);
    // Each of the three attempts logs the read's two lines.
    EXPECT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[1], "Read 0x08 fail.");
    EXPECT_TRUE(testing_board::journal({"MESSAGE=Silent read failure. Retry 1"})
                    .empty());
}

// With one attempt allowed, Retry 1 is also the last, so it is logged as critical and without a
// location. The empty description drops "... failure." but keeps the space before "Retry".
TEST_F(BoardI2C, EmptyDescriptionGivesBareRetryText)
{
    uint8_t read = 0;
    int status = -1;
    consoleTexts([&] {
        WriteReadWithRetry(&status, 1, expanderBus, absent, 0x09, 0, nullptr, 1,
                           &read, true, "");
    });
    const auto entries = withMessage(" Retry 1");
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].value("PRIORITY", ""), "2");
}

struct CallCase
{
    std::string name;
    int bus;
    int address;
    uint8_t writeCount;
    // Whether a real pointer is passed or nullptr. It is separate from the count so that the two
    // can be made to disagree.
    bool writeBuffer;
    uint8_t readCount;
    bool readBuffer;
    bool ok;
    // Refused calls expect 0 here together with ok == false, so a status of 0 alone does not mean
    // the call succeeded.
    int status;
    std::string line; // first console line, "" for none
};

void PrintTo(const CallCase& c, std::ostream* os)
{
    *os << c.name;
}

class CallChecks :
    public BoardI2C,
    public ::testing::WithParamInterface<CallCase>
{};

TEST_P(CallChecks, RefusedCallsDoNoIO)
{
    const CallCase& c = GetParam();
    clearTrace(expanderBus, expander);
    uint8_t out = 0x11;
    uint8_t in = 0;
    int status = -1;
    // Starts as true so that a refused call has to change it to false.
    bool ok = true;
    const auto lines = consoleTexts([&] {
        ok = WriteReadWithRetry(&status, 3, c.bus, c.address, 0x08,
                                c.writeCount, c.writeBuffer ? &out : nullptr,
                                c.readCount, c.readBuffer ? &in : nullptr, true,
                                "Call check " + c.name);
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(status, c.status);
    // An empty expectation demands complete silence. Otherwise only the first line is compared,
    // since a call that fails on every attempt prints more lines after it.
    if (c.line.empty())
    {
        EXPECT_TRUE(lines.empty());
    }
    else
    {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.line);
    }
    // The expander's trace is the one checked whatever bus and address the case uses; the case for
    // bus 15 attempts its transfers at another device.
    EXPECT_EQ(trace(expanderBus, expander), "");
}

// Expected when a count and its buffer disagree, in either direction and for either the write or
// the read half.
const std::string improper =
    "Call the function - WriteReadWithRetry improperly.";
// Expected for bus 16 and address 0x80, each one step beyond the largest accepted values, 15 and
// 0x7F.
const std::string overRange =
    "Parameter over range when call the function - WriteReadWithRetry.";

INSTANTIATE_TEST_SUITE_P(
    Arguments, CallChecks,
    ::testing::Values(
        CallCase{"WriteCountNoBuffer", 14, 0x20, 1, false, 0, false, false, 0,
                 improper},
        CallCase{"WriteBufferNoCount", 14, 0x20, 0, true, 0, false, false, 0,
                 improper},
        CallCase{"ReadCountNoBuffer", 14, 0x20, 0, false, 1, false, false, 0,
                 improper},
        CallCase{"ReadBufferNoCount", 14, 0x20, 1, true, 0, true, false, 0,
                 improper},
        CallCase{"Bus16", 16, 0x20, 1, true, 1, true, false, 0, overRange},
        CallCase{"Address80", 14, 0x80, 1, true, 1, true, false, 0, overRange},
        // Opens and closes the bus, transfers nothing.
        CallCase{"NothingToDo", 14, 0x20, 0, false, 0, false, true, 0, ""},
        // The largest bus and address are accepted; nothing answers there.
        CallCase{"Bus15Address7F", 15, 0x7F, 1, true, 0, false, false, 4,
                 "I2C write to memory from buffer failed, addr=0x7f "
                 "mem_addr=0x8 n_bytes=1 ret=-1 expected=2 errno=6 (No such "
                 "device or address)"}),
    [](const auto& info) { return info.param.name; });

// Runs one helper against a device; its result and status.
struct Outcome
{
    bool ok;
    int status;
};
using Helper = std::function<Outcome()>;

// Adapts a call that takes only a status pointer into a Helper, supplying a fresh status of -1 on
// each run. Nothing in it is tied to the expander; the power-manager helpers use it too.
template <typename Call>
Helper expanderHelper(Call call)
{
    // Captured by value because the returned function outlives this parameter.
    return [call] {
        int status = -1;
        bool ok = call(&status);
        return Outcome{ok, status};
    };
}

// Built on first use and shared by all status cases. The keys must match the helper names in the
// StatusTable rows, since at() throws for an unknown one.
const std::map<std::string, Helper>& helpers()
{
    static const std::map<std::string, Helper> table{
        {"BusWriteMemByte", expanderHelper([](int* s) {
             return BusWriteMemByte(s, expanderBus, expander, 0x08, 0x12);
         })},
        {"BusWriteMemBuffer", expanderHelper([](int* s) {
             const uint8_t data[] = {0x12, 0x34};
             return BusWriteMemBuffer(s, expanderBus, expander, 0x08, 2, data);
         })},
        {"BusReadMemByte", expanderHelper([](int* s) {
             uint8_t v = 0;
             return BusReadMemByte(s, expanderBus, expander, 0x08, &v);
         })},
        {"BusSmbusReadBlock", expanderHelper([](int* s) {
             uint8_t v[2] = {};
             return BusSmbusReadBlock(s, expanderBus, expander, 0x08, v, 2);
         })},
        {"BusSmbusWriteByte", expanderHelper([](int* s) {
             return BusSmbusWriteByte(s, expanderBus, expander, 0x08, false);
         })},
        {"BusSmbusWriteBytePec", expanderHelper([](int* s) {
             return BusSmbusWriteByte(s, expanderBus, expander, 0x08, true);
         })},
        {"BusSmbusWriteByteData", expanderHelper([](int* s) {
             return BusSmbusWriteByteData(s, expanderBus, expander, 0x08, 0x12,
                                          false);
         })},
        {"BusSmbusWriteByteDataPec", expanderHelper([](int* s) {
             return BusSmbusWriteByteData(s, expanderBus, expander, 0x08, 0x12,
                                          true);
         })},
        {"BusWriteReadMemByte", expanderHelper([](int* s) {
             uint8_t v = 0;
             return BusWriteReadMemByte(s, expanderBus, expander, 0x08, 0x12,
                                        &v);
         })},
        {"WriteReadWithRetry", expanderHelper([](int* s) {
             const uint8_t out = 0x12;
             uint8_t in = 0;
             return WriteReadWithRetry(s, 3, expanderBus, expander, 0x08, 1,
                                       &out, 1, &in, false, "");
         })},
        {"BusReadMem16", expanderHelper([](int* s) {
             uint8_t v = 0;
             return BusReadMem16(s, pmBus, powerManager, 0xF24B, &v, 1);
         })},
        {"ReadErrorInjectionByte", expanderHelper([](int* s) {
             uint8_t v = 0;
             return ReadErrorInjectionByte(s, pmBus, &v);
         })},
    };
    return table;
}

// One row of the status table. Position i in both arrays belongs to faultNames[i], so the three
// must keep the same order.
struct StatusCase
{
    std::string helper;
    // Outcome with no fault, bus missing, nack, write-error, read-error,
    // short-read, pec-error.
    std::array<int, 7> status;
    // Kept apart from status because one helper can fail and still report status 0.
    std::array<bool, 7> ok;
};

// Apart from "none" and "missing", these strings are sent unchanged as the fault part of the
// control request, so they are not just labels.
const std::array<std::string, 7> faultNames{
    "none",       "missing",    "nack",     "write-error",
    "read-error", "short-read", "pec-error"};

// "missing" takes away the whole bus, "none" does nothing, and any other name is set on the single
// device.
void inject(const std::string& fault, int bus, int address)
{
    if (fault == "missing")
    {
        ubbsim::control("bus " + std::to_string(bus) + " missing");
    }
    else if (fault != "none")
    {
        ubbsim::control("fault " + device(bus, address) + " " + fault);
    }
}

void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.helper;
}

class StatusTable :
    public BoardI2C,
    public ::testing::WithParamInterface<StatusCase>
{};

TEST_P(StatusTable, StatusNamesTheFailedStep)
{
    const StatusCase& c = GetParam();
    // These two helpers talk to the power manager, so the fault has to be injected there and not
    // on the expander.
    const bool pm =
        c.helper == "BusReadMem16" || c.helper == "ReadErrorInjectionByte";
    const int bus = pm ? pmBus : expanderBus;
    const int address = pm ? powerManager : expander;
    for (size_t i = 0; i < faultNames.size(); ++i)
    {
        inject(faultNames[i], bus, address);
        Outcome outcome{};
        // Captures the helper's output only to keep it out of the test log; the returned lines are
        // dropped.
        consoleTexts([&] { outcome = helpers().at(c.helper)(); });
        // Non-fatal checks, so one run reports every fault that disagrees, each labelled with its
        // name.
        EXPECT_EQ(outcome.status, c.status[i]) << faultNames[i];
        EXPECT_EQ(outcome.ok, c.ok[i]) << faultNames[i];
        // Without this, faults would pile up: a bus made missing in the second pass would hide all
        // the later ones.
        clearFaults();
    }
}

// Derives success from status: {0, 1, 2, 4, 5, 5, 0} becomes true, five times false, then true.
constexpr std::array<bool, 7> okOnlyWhen(std::array<int, 7> status)
{
    std::array<bool, 7> ok{};
    for (size_t i = 0; i < status.size(); ++i)
    {
        ok[i] = status[i] == 0;
    }
    return ok;
}

// Fits only helpers whose success and status 0 coincide. Any other needs a StatusCase with its own
// ok array.
StatusCase row(const std::string& helper, std::array<int, 7> status)
{
    return {helper, status, okOnlyWhen(status)};
}

// The statuses name the step: 1 for a missing bus, 2 for a refused address, 3 for a packet error
// check, 4 for a write and 5 for a read. Each Pec row differs from its plain twin only in the last
// column, where 0 becomes 3.
INSTANTIATE_TEST_SUITE_P(
    Helpers, StatusTable,
    ::testing::Values(
        //                              none miss nack wr rd short pec
        row("BusWriteMemByte", {0, 1, 2, 4, 0, 0, 0}),
        row("BusWriteMemBuffer", {0, 1, 2, 4, 0, 0, 0}),
        row("BusReadMemByte", {0, 1, 2, 4, 5, 5, 0}),
        row("BusSmbusReadBlock", {0, 1, 2, 0, 5, 5, 0}),
        row("BusSmbusWriteByte", {0, 1, 2, 4, 0, 0, 0}),
        row("BusSmbusWriteBytePec", {0, 1, 2, 4, 0, 0, 3}),
        row("BusSmbusWriteByteData", {0, 1, 2, 4, 0, 0, 0}),
        row("BusSmbusWriteByteDataPec", {0, 1, 2, 4, 0, 0, 3}),
        row("BusWriteReadMemByte", {0, 1, 2, 4, 5, 5, 0}),
        row("WriteReadWithRetry", {0, 1, 2, 4, 5, 5, 0}),
        row("BusReadMem16", {0, 1, 2, 0, 5, 5, 0}),
        // Its transfer needs no slave address, and a failed transfer leaves
        // status 0.
        StatusCase{"ReadErrorInjectionByte",
                   {0, 1, 0, 0, 0, 0, 0},
                   {true, false, false, true, false, false, true}}),
    [](const auto& info) { return info.param.helper; });

TEST_F(BoardI2C, TransfersHaveTheirShapes)
{
    struct Case
    {
        std::string name;
        int bus;
        int address;
        std::function<bool()> call;
        std::string trace;
    };
    const std::vector<Case> cases{
        {"ReadMem16 sends the high byte first", pmBus, powerManager,
         [] {
             int s = 0;
             // Preset to a value other than the expected 0x00, so the check proves that the read
             // stored something.
             uint8_t v = 0xEE;
             return BusReadMem16(&s, pmBus, powerManager, 0xF24B, &v, 1) &&
                    v == 0x00;
         },
         "w f2 4b, r 00"},
        {"combined write then block read", expanderBus, expander,
         [] {
             int s = 0;
             const uint8_t out = 0x3C;
             uint8_t in = 0;
             // Reading back 0x3C confirms the write took effect. The trace shows it as a transfer
             // of its own, followed by one combined transfer that sends register 0x0A again and
             // reads.
             return WriteReadWithRetry(&s, 3, expanderBus, expander, 0x0A, 1,
                                       &out, 1, &in, true, "") &&
                    in == 0x3C;
         },
         "w 0a 3c; w 0a, r 3c"},
        {"error-injection byte", pmBus, powerManager,
         [] {
             int s = 0;
             uint8_t v = 0;
             return ReadErrorInjectionByte(&s, pmBus, &v) && v == 0x01;
         },
         "w f2 4e, r 01"},
    };
    for (const Case& c : cases)
    {
        // Needed for each case because two of them share the power manager, and the second would
        // otherwise see the first one's transfer.
        clearTrace(c.bus, c.address);
        bool ok = false;
        consoleTexts([&] { ok = c.call(); });
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(trace(c.bus, c.address), c.trace) << c.name;
    }
}

// An SMBus block holds at most 32 bytes. Asking for 33 yields 32, and the helper treats the short
// count as a failed read, status 5, rather than returning partial data as success.
TEST_F(BoardI2C, SmbusBlockReadAboveThirtyTwoFails)
{
    uint8_t buffer[40] = {};
    int status = -1;
    const auto lines = consoleTexts([&] {
        EXPECT_FALSE(BusSmbusReadBlock(&status, expanderBus, expander, 0x00,
                                       buffer, 33));
    });
    EXPECT_EQ(status, 5);
    ASSERT_EQ(lines.size(), 1U);
    // rfind with position 0 matches only at the start of the line, so this is a prefix check and
    // whatever follows "expected=33" is left open.
    EXPECT_EQ(lines[0].rfind("I2C SMbus read failed, addr=0x20 cmd=0x0 "
                             "readsize=32 expected=33",
                             0),
              0U)
        << lines[0];
}

TEST_F(BoardI2C, WriteI2CBytesNeedsTheWholeWrite)
{
    // The first byte selects register 0x0B and the second is its new value, which the register
    // query below confirms.
    const uint8_t bytes[] = {0x0B, 0x77};
    EXPECT_TRUE(WriteI2CBytes("/dev/i2c-14", expander, bytes, 2));
    EXPECT_EQ(ubbsim::control("reg get 14 0x20 0x0b"), "0x77");
    std::vector<std::string> lines = consoleTexts([&] {
        EXPECT_FALSE(WriteI2CBytes("/dev/i2c-14", absent, bytes, 2));
        // This helper takes a device path instead of a bus number. An open failure therefore names
        // the path, while a failed write names the slave address.
        EXPECT_FALSE(WriteI2CBytes("/dev/i2c-99", expander, bytes, 2));
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Failed to write to I2C device: 0x21",
                         "Failed to open I2C bus: /dev/i2c-99"}));
}

} // namespace
