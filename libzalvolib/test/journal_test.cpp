// Entries the library writes, read back from the board environment's
// journal.

#include "board_test.hpp"
#include "journal_fields.hpp"
#include "process.hpp"
#include "zalvolib.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using journal_fields::text;
using phosphor::logging::level;

namespace
{

// This id already contains dots, so it is expected in the journal without the "OpenBMC.0.2.0."
// prefix.
constexpr const char* errorsDetected =
    "ResourceEvent.1.2.1.ResourceErrorsDetected";

// The match is on the field's whole value, and entries of earlier tests stay in the journal. A
// test that counts entries therefore needs a text of its own.
auto entries(const std::string& field, const std::string& value)
{
    return testing_board::journal({field + "=" + value});
}

// Like entries(), with fields above journalctl's 4096-byte display limit.
std::vector<nlohmann::json> entriesInFull(const std::string& match)
{
    // journald may still hold entries it has received but not written. The sync makes the entry
    // just sent visible to the query below.
    common::process::run({"journalctl", "--sync"});
    common::process::Options quiet;
    // Every output line is parsed as JSON, so a warning from journalctl mixed into the output
    // would make the parser throw.
    quiet.mergeStderr = false;
    // Without --all, journalctl prints null for an oversized field, and text() would report that
    // field as absent.
    auto r = common::process::run(
        {"journalctl", "--all", "--no-pager", "-o", "json", match}, quiet);
    std::vector<nlohmann::json> found;
    std::istringstream lines(r.output);
    // The json format puts one entry on each line, with line breaks inside values escaped, so
    // splitting at newlines is enough.
    for (std::string line; std::getline(lines, line);)
    {
        found.push_back(nlohmann::json::parse(line));
    }
    return found;
}

TEST(RedfishEntry, NonVolatileBootReady)
{
    EXPECT_EQ(ZALVOLIB_AddNVLogByLogging("SMC boot ready.", level::INFO,
                                         "SMCBoot", "", "", ""),
              0);
    auto found = entries("MESSAGE", "SMC boot ready.");
    ASSERT_EQ(found.size(), 1u);
    const auto& e = found[0];
    EXPECT_EQ(text(e, "PRIORITY"), "6");
    // An id without a dot gets the "OpenBMC.0.2.0." prefix. The non-volatile call uses its own id
    // field and leaves REDFISH_MESSAGE_ID out altogether.
    EXPECT_EQ(text(e, "REDFISH_NV_MESSAGE_ID"), "OpenBMC.0.2.0.SMCBoot");
    EXPECT_EQ(text(e, "REDFISH_MESSAGE_ID"), std::nullopt);
    // Empty arguments are written as empty fields, not left out: the expected value is "" and not
    // nullopt.
    EXPECT_EQ(text(e, "REDFISH_MESSAGE_ARGS"), "");
    EXPECT_EQ(text(e, "REDFISH_ORIGIN_CONDITION"), "");
    EXPECT_EQ(text(e, "REDFISH_FILEPATH"), "");
    // The field names the public function that was called, so a shared helper must not put its own
    // name here.
    EXPECT_EQ(text(e, "CODE_FUNC"), "ZALVOLIB_AddNVLogByLogging");
}

TEST(RedfishEntry, EveryEntryHasItsOwnTransactionId)
{
    for (int i = 0; i < 2; ++i)
    {
        // Both calls are identical, so a different transaction id cannot come from the texts
        // passed in.
        ZALVOLIB_AddLogByLogging("transaction probe", level::INFO, "SMCBoot",
                                 "", "", "");
    }
    auto found = entries("MESSAGE", "transaction probe");
    ASSERT_EQ(found.size(), 2u);
    auto first = text(found[0], "TRANSACTION_ID");
    auto second = text(found[1], "TRANSACTION_ID");
    // Both values must be present before they are dereferenced below.
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->empty());
    EXPECT_EQ(first->find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(*first, *second);
}

struct EntryCase
{
    std::string name;
    bool nonVolatile;
    std::string message;
    // Kept as a plain number so that a case can hold values outside the level enumeration, such as
    // 8.
    unsigned lvl;
    std::string id;
    int result;
    std::string stderrText;
    std::string writtenId; // empty: nothing written
};

class RedfishEntries : public testing::TestWithParam<EntryCase>
{};

TEST_P(RedfishEntries, ResultTextAndEntry)
{
    const auto& c = GetParam();
    // The arguments carry the case name because most cases share the message "m". Searching by
    // them finds only this case's entry.
    const std::string args = "args of " + c.name;
    testing::internal::CaptureStderr();
    // The two functions have the same signature, so one pointer serves both the volatile and the
    // non-volatile cases.
    auto call =
        c.nonVolatile ? ZALVOLIB_AddNVLogByLogging : ZALVOLIB_AddLogByLogging;
    EXPECT_EQ(call(c.message, static_cast<level>(c.lvl), c.id, args, "/origin",
                   "/file"),
              c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
    auto found = entries("REDFISH_MESSAGE_ARGS", args);
    if (c.writtenId.empty())
    {
        // A refused call must leave no entry. Returning here also keeps the checks below from
        // indexing an empty list.
        EXPECT_TRUE(found.empty());
        return;
    }
    ASSERT_EQ(found.size(), 1u);
    const char* idField =
        c.nonVolatile ? "REDFISH_NV_MESSAGE_ID" : "REDFISH_MESSAGE_ID";
    EXPECT_EQ(text(found[0], idField), c.writtenId);
    // The level is written unchanged as the journal priority, for example 4 as "4".
    EXPECT_EQ(text(found[0], "PRIORITY"), std::to_string(c.lvl));
    EXPECT_EQ(text(found[0], "MESSAGE"), c.message);
    EXPECT_EQ(text(found[0], "REDFISH_ORIGIN_CONDITION"), "/origin");
    EXPECT_EQ(text(found[0], "REDFISH_FILEPATH"), "/file");
}

// The volatile functions print this text too, although it speaks of NVLog.
const std::string tooFew = "Add NVLog fail. Too few parameters.\n";

// Any dot marks an id as complete, so "Odd." stays as it is while "X" becomes "OpenBMC.0.2.0.X".
// Empty texts are checked before the level: an empty message with level 8 gives 1, not 7. Levels
// run from 0 to 7, so 8 and 0xFFFFFFFF give 7 and a line naming the function called.
INSTANTIATE_TEST_SUITE_P(
    Calls, RedfishEntries,
    testing::Values(
        EntryCase{"DottedIdUnchanged", false, "m", 3,
                  "ResourceEvent.1.2.1.ResourceSelfTestFailed", 0, "",
                  "ResourceEvent.1.2.1.ResourceSelfTestFailed"},
        EntryCase{"IdCompleted", false, "m", 4, "VNICResetByPLDM", 0, "",
                  "OpenBMC.0.2.0.VNICResetByPLDM"},
        EntryCase{"TrailingDotUnchanged", true, "m", 5, "Odd.", 0, "", "Odd."},
        EntryCase{"DebugWritten", true, "m", 7, "X", 0, "", "OpenBMC.0.2.0.X"},
        EntryCase{"EmptyMessage", true, "", 6, "X", 1, tooFew, ""},
        EntryCase{"EmptyIdVolatile", false, "m", 6, "", 1, tooFew, ""},
        EntryCase{"EmptyBeatsBadLevel", false, "", 8, "X", 1, tooFew, ""},
        EntryCase{"Level8Volatile", false, "m", 8, "X", 7,
                  "ZALVOLIB_AddLogByLogging - No Log level.\n", ""},
        EntryCase{"Level8NonVolatile", true, "m", 8, "X", 7,
                  "ZALVOLIB_AddNVLogByLogging - No Log level.\n", ""},
        EntryCase{"HugeLevel", true, "m", 0xFFFFFFFF, "X", 7,
                  "ZALVOLIB_AddNVLogByLogging - No Log level.\n", ""}),
    [](const auto& info) { return info.param.name; });

TEST(RedfishEntry, OddTextsRoundTrip)
{
    // The line break and the control byte can make journalctl return the value as an array of
    // bytes, which text() joins again. The blank after \x01 ends the escape; without it the 'e' of
    // "end" would be read as another hex digit.
    const std::string message = "Grüße, line one\nline two\t\x01 end";
    const std::string args = "a,b,,c,\xCE\xA9";
    // 100000 bytes is far above the display limit, which is why this test reads back with
    // entriesInFull() and not entries().
    const std::string longOrigin(100000, 'o');
    EXPECT_EQ(ZALVOLIB_AddLogByLogging(message, level::WARNING,
                                       "Test.1.0.OddTexts", args, longOrigin,
                                       "/p"),
              0);
    auto found = entriesInFull("REDFISH_MESSAGE_ID=Test.1.0.OddTexts");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(text(found[0], "MESSAGE"), message);
    EXPECT_EQ(text(found[0], "REDFISH_MESSAGE_ARGS"), args);
    const auto origin = text(found[0], "REDFISH_ORIGIN_CONDITION");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->size(), longOrigin.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 100000-byte strings.
    EXPECT_TRUE(*origin == longOrigin);
}

// The call reports success with an empty text even for a "Critical" severity.
TEST(LogDump, DoesNothing)
{
    const auto r = ZALVOLIB_LogDump("UBBPowerStatus", "Critical", "d", 1.5);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "");
}

// Routing of I2C and SPI event records by level and boot-time marker.
struct RouteCase
{
    std::string name;
    unsigned lvl;
    bool bootFinished;
    int result;
    size_t nonVolatile; // Redfish entries of each kind
    size_t volatileEntries;
    // Set when the record is expected as one plain warning line in place of Redfish entries.
    bool warningLine;
};

class EventRouting : public testing::TestWithParam<RouteCase>
{
  protected:
    // Checks the journal for one record sent through either bus function. While boot is unfinished
    // the Redfish message starts with "[Boot Time] " and the arguments end with " - Boot time";
    // afterwards both are plain.
    static void expectRouted(const RouteCase& c, const std::string& message,
                             const std::string& where, const std::string& what)
    {
        const std::string tagged = "[Boot Time] " + message;
        const std::string redfishMessage = c.bootFinished ? message : tagged;
        const std::string args =
            where + "," + what + (c.bootFinished ? "" : " - Boot time");
        // journalctl requires matches on different fields to hold together. The id field therefore
        // separates the two kinds of entry, which share the same message.
        auto nv = testing_board::journal(
            {"MESSAGE=" + redfishMessage,
             std::string("REDFISH_NV_MESSAGE_ID=") + errorsDetected});
        auto vol = testing_board::journal(
            {"MESSAGE=" + redfishMessage,
             std::string("REDFISH_MESSAGE_ID=") + errorsDetected});
        // The counts are checked first because the loops below check nothing when a list is empty.
        EXPECT_EQ(nv.size(), c.nonVolatile);
        EXPECT_EQ(vol.size(), c.volatileEntries);
        for (const auto& e : nv)
        {
            EXPECT_EQ(text(e, "REDFISH_MESSAGE_ARGS"), args);
            EXPECT_EQ(text(e, "PRIORITY"), std::to_string(c.lvl));
        }
        for (const auto& e : vol)
        {
            EXPECT_EQ(text(e, "REDFISH_MESSAGE_ARGS"), args);
            EXPECT_EQ(text(e, "PRIORITY"), std::to_string(c.lvl));
            EXPECT_EQ(text(e, "REDFISH_ORIGIN_CONDITION"), "");
        }
        // The plain line joins its three parts with "; " and uses the message without the
        // boot-time tag.
        auto lines = testing_board::journal(
            {"MESSAGE=" + message + "; " + where + "; " + what});
        // This has to stop the check on a mismatch, since lines[0] is read below.
        ASSERT_EQ(lines.size(), c.warningLine ? 1u : 0u);
        if (c.warningLine)
        {
            // The warning line has priority 4 whatever level was passed: AfterBootLevel8 passes 8
            // and still expects 4.
            EXPECT_EQ(text(lines[0], "PRIORITY"), "4");
            EXPECT_EQ(text(lines[0], "REDFISH_MESSAGE_ID"), std::nullopt);
        }
    }
};

TEST_P(EventRouting, I2CRecord)
{
    const auto& c = GetParam();
    // One array backs both buffers and stays in scope until the call has returned.
    const uint8_t written[] = {0x10};
    I2CLogData d;
    d.bus = 3;
    d.slaveAddress = 0x4F;
    d.registerOffset = 0x10;
    // This flag selects the "Read data failure." text. The register offset and the written byte
    // follow it in hex, both 0x10 here.
    d.readFailed = true;
    d.readLength = 1;
    d.readBuffer = written;
    d.writeLength = 1;
    d.writeBuffer = written;
    d.message = "i2c " + c.name;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZALVOLIB_AddI2CLog(static_cast<level>(c.lvl), &d, c.bootFinished),
              c.result);
    // The text on stderr is dropped unchecked; ending the capture lets the next test start its
    // own.
    testing::internal::GetCapturedStderr();
    expectRouted(c, d.message, "I2C bus 3 at slave address 0x4F",
                 "Read data failure. (Register Offset 0x10; Write Buffer: "
                 "0x10)");
}

TEST_P(EventRouting, SpiRecord)
{
    const auto& c = GetParam();
    SPILogData d;
    d.spiBus = "spi0";
    d.target = "IFWI";
    d.commFailed = true;
    // The "spi " prefix keeps this entry apart from the I2C entry of the same route case.
    d.message = "spi " + c.name;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZALVOLIB_AddSPILog(static_cast<level>(c.lvl), &d, c.bootFinished),
              c.result);
    testing::internal::GetCapturedStderr();
    expectRouted(c, d.message, "SPI bus spi0 flashing IFWI",
                 "Failed to communicate.");
}

// After boot, levels 0 and 3 give one volatile entry, while 4 and 8 give only the warning line.
// During boot, levels 3 and 6 give one entry of each kind. Level 8 is refused with 7 only during
// boot; after boot it returns 0.
INSTANTIATE_TEST_SUITE_P(
    Levels, EventRouting,
    testing::Values(RouteCase{"AfterBootError", 3, true, 0, 0, 1, false},
                    RouteCase{"AfterBootEmergency", 0, true, 0, 0, 1, false},
                    RouteCase{"AfterBootWarning", 4, true, 0, 0, 0, true},
                    RouteCase{"AfterBootLevel8", 8, true, 0, 0, 0, true},
                    RouteCase{"DuringBootInfo", 6, false, 0, 1, 1, false},
                    RouteCase{"DuringBootError", 3, false, 0, 1, 1, false},
                    RouteCase{"DuringBootLevel8", 8, false, 7, 0, 0, false}),
    [](const auto& info) { return info.param.name; });

TEST(EventRecord, RefusalsWriteNothing)
{
    I2CLogData i2c;
    // This record has an event flag but no message, whereas the NoFlag records below have a
    // message but no event flag.
    i2c.openFailed = true;
    SPILogData spi;
    spi.commFailed = true;
    SPILogData spiNoFlag;
    spiNoFlag.message = "spi refused no flag";
    I2CLogData i2cNoFlag;
    i2cNoFlag.message = "i2c refused no flag";
    I2CLogData i2cNoRead;
    // A failed read is flagged, but no read length, buffer or offset is given, which is enough to
    // refuse the record.
    i2cNoRead.readFailed = true;
    i2cNoRead.message = "i2c refused no read";

    testing::internal::CaptureStderr();
    EXPECT_EQ(ZALVOLIB_AddI2CLog(level::ERR, &i2c, true), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Add I2C log fail. Too few parameters.\n");
    // These two records have a message but lack event details. They are refused with 1 and no
    // text, unlike the record without a message above.
    for (auto* d : {&i2cNoFlag, &i2cNoRead})
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ZALVOLIB_AddI2CLog(level::ERR, d, false), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // For SPI, a missing message and a missing flag print the same line.
    for (auto* d : {&spi, &spiNoFlag})
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ZALVOLIB_AddSPILog(level::ERR, d, false), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Add SPI log fail. Too few parameters.\n");
    }
    // A null record is refused with 1, the same result as an incomplete one.
    EXPECT_EQ(ZALVOLIB_AddI2CLog(level::ERR, nullptr, true), 1);
    EXPECT_EQ(ZALVOLIB_AddSPILog(level::ERR, nullptr, true), 1);
    // Only records that carry a message can be looked up, so the two without one are covered by
    // their result alone.
    for (const char* m :
         {"i2c refused no flag", "i2c refused no read", "spi refused no flag"})
    {
        EXPECT_TRUE(entries("MESSAGE", m).empty()) << m;
    }
}

// Journal entries with IPMI SEL fields.
class SelJournal : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The last id is 41, so an entry that takes a record id from this log gets 42.
        std::ofstream("/var/log/ipmi_sel") << "t 41,2,0,/a\n";
    }
    void TearDown() override
    {
        std::filesystem::remove("/var/log/ipmi_sel");
    }
};

TEST_F(SelJournal, WithoutSelFieldsOnlyRedfish)
{
    SensorLogData d;
    // selEvent stays false, so the SEL data is ignored. Five bytes would be refused otherwise,
    // since the limit is three.
    d.eventData = {1, 2, 3, 4, 5};
    d.sensorPath = "/ignored";
    EXPECT_EQ(ZALVOLIB_AddNVLogBySYSJournal("sel plain", d, "SelPlain", "a",
                                            "o", "f"),
              0);
    auto found = entries("MESSAGE", "sel plain");
    ASSERT_EQ(found.size(), 1u);
    const auto& e = found[0];
    EXPECT_EQ(text(e, "REDFISH_NV_MESSAGE_ID"), "OpenBMC.0.2.0.SelPlain");
    EXPECT_EQ(text(e, "REDFISH_MESSAGE_ARGS"), "a");
    EXPECT_EQ(text(e, "REDFISH_ORIGIN_CONDITION"), "o");
    EXPECT_EQ(text(e, "REDFISH_FILEPATH"), "f");
    EXPECT_EQ(text(e, "CODE_FUNC"), "ZALVOLIB_AddNVLogBySYSJournal");
    // PRIORITY is missing as well: this function takes no level, and only the SEL form of the
    // entry carries a priority.
    for (const char* absent :
         {"PRIORITY", "MESSAGE_ID", "IPMI_SEL_DATA", "IPMI_SEL_RECORD_ID"})
    {
        EXPECT_EQ(text(e, absent), std::nullopt) << absent;
    }
}

TEST_F(SelJournal, SelFieldsWithRecordId)
{
    SensorLogData d;
    d.selEvent = true;
    d.sensorPath = "/xyz/openbmc_project/sensors/temperature/t0";
    d.eventData = {0x01, 0xAB, 0x00};
    d.eventDirection = 0xA;
    EXPECT_EQ(
        ZALVOLIB_AddLogBySYSJournal("sel full", d, "Sel.1.0.Full", "", "", ""),
        0);
    auto found = entries("MESSAGE", "sel full");
    ASSERT_EQ(found.size(), 1u);
    const auto& e = found[0];
    EXPECT_EQ(text(e, "PRIORITY"), "5");
    EXPECT_EQ(text(e, "MESSAGE_ID"), "b370836ccf2f4850ac5bee185b77893a");
    EXPECT_EQ(text(e, "IPMI_SEL_RECORD_ID"), "42");
    EXPECT_EQ(text(e, "IPMI_SEL_RECORD_TYPE"), "2");
    EXPECT_EQ(text(e, "IPMI_SEL_GENERATOR_ID"), "20");
    EXPECT_EQ(text(e, "IPMI_SEL_SENSOR_PATH"), d.sensorPath);
    // The direction is written in lowercase hex without a prefix, so 0xA becomes "a".
    EXPECT_EQ(text(e, "IPMI_SEL_EVENT_DIR"), "a");
    // Each byte becomes two uppercase hex digits, leading zeros included: 0x01, 0xAB, 0x00 give
    // "01AB00".
    EXPECT_EQ(text(e, "IPMI_SEL_DATA"), "01AB00");
    EXPECT_EQ(text(e, "REDFISH_MESSAGE_ID"), "Sel.1.0.Full");
}

TEST_F(SelJournal, SkipRecordIdReadsNoSelLog)
{
    // An unreadable record id would fail the call if the log were read.
    std::ofstream("/var/log/ipmi_sel") << "t x,2,0,/a\n";
    SensorLogData d;
    d.selEvent = true;
    d.skipRecordId = true;
    d.eventDirection = 1;
    EXPECT_EQ(ZALVOLIB_AddLogBySYSJournal("sel skip", d, "S", "", "", ""), 0);
    auto found = entries("MESSAGE", "sel skip");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(text(found[0], "IPMI_SEL_RECORD_ID"), std::nullopt);
    EXPECT_EQ(text(found[0], "IPMI_SEL_EVENT_DIR"), "1");
    // Empty event data still writes its field, as an empty text, while the skipped record id has
    // no field at all.
    EXPECT_EQ(text(found[0], "IPMI_SEL_DATA"), "");
}

struct SelFailCase
{
    std::string name;
    std::vector<uint8_t> eventData;
    std::string selLog;
    // Only the start is compared, because the rest of the exception text depends on the standard
    // library.
    std::string stderrStart;
};

class SelJournalFailures :
    public SelJournal,
    public testing::WithParamInterface<SelFailCase>
{};

TEST_P(SelJournalFailures, ErrorLineAndNothingWritten)
{
    const auto& c = GetParam();
    std::ofstream("/var/log/ipmi_sel") << c.selLog;
    SensorLogData d;
    d.selEvent = true;
    d.eventData = c.eventData;
    const std::string message = "sel fail " + c.name;
    testing::internal::CaptureStderr();
    // The exception that getNewRecordId passes on is caught inside this call and becomes result 3
    // with a line on stderr.
    EXPECT_EQ(ZALVOLIB_AddNVLogBySYSJournal(message, d, "F", "", "", ""), 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("failed to sd_journal_send add log fail. "
                                "ERROR= " +
                                c.stderrStart))
        << err;
    EXPECT_TRUE(entries("MESSAGE", message).empty());
}

// Four bytes is one over the limit; three pass in SelFieldsWithRecordId. An empty log is no error,
// so only the data can fail in the first case. The second case has no data, so only the id "x" can
// fail.
INSTANTIATE_TEST_SUITE_P(
    Errors, SelJournalFailures,
    testing::Values(
        SelFailCase{"TooMuchData", {1, 2, 3, 4}, "", "Event data too large"},
        SelFailCase{"BadRecordId", {}, "t x,2,0,/a\n", "stoul"}),
    [](const auto& info) { return info.param.name; });

TEST(SelJournalRefusal, EmptyTexts)
{
    SensorLogData d;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZALVOLIB_AddLogBySYSJournal("", d, "X", "", "", ""), 1);
    EXPECT_EQ(ZALVOLIB_AddNVLogBySYSJournal("m", d, "", "", "", ""), 1);
    // Both the volatile and the non-volatile call print the same line, hence the text twice.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), tooFew + tooFew);
}

} // namespace
