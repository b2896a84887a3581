// The revocation report and the eROT's non-fatal error report against
// busdock and the eROT model, with bootwright's D-Bus service on a thread
// of this program: the events in order, the published revocation states,
// and what an unreadable list after the boot leaves alone.

#include "board_test.hpp"
#include "erot_endpoint.hpp"
#include "secureboot/revocation_report.hpp"
#include "secureboot/secure_boot.hpp"
#include "service_under_test.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using erot_endpoint::erot;

constexpr const char* path = "/xyz/openbmc_project/Bootwright";
constexpr const char* stateId = "ResourceEvent.1.2.1.RevocationStateOEM";
constexpr const char* failedId = "ResourceEvent.1.2.1.RevocationFailedOEM";
constexpr const char* successId = "ResourceEvent.1.2.1.RevocationSuccessOEM";
constexpr const char* nonFatalId =
    "ResourceEvent.1.2.1.ResourceEROTNonFatalErrorsOEM";
constexpr const char* nonFatalArgs = "NCAh,00000300,ffffffff";

// dump() without an indent writes the value as JSON on a single line, so a whole table of
// components fits into one command string.
void setState(const std::string& key, const nlohmann::json& value)
{
    erot("state set " + key + " " + value.dump());
}

// Every entry of the report's message ids since index from, as id, args and
// the end of the message.
struct Event
{
    std::string id;
    std::string args;
    std::string message;
    // Compares id, args and message together, so EXPECT_EQ on two vectors of events checks their
    // order as well as their content.
    bool operator==(const Event&) const = default;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside Event; a failed
// comparison then prints readable events instead of raw bytes.
void PrintTo(const Event& e, std::ostream* os)
{
    *os << e.id << " [" << e.args << "] " << e.message;
}

// Reads the whole journal and keeps the four ids this file knows, in journal order. The size of
// the result serves the tests as a mark: taken before a report runs, it is the index at which that
// report's own events begin.
std::vector<Event> reportEvents()
{
    std::vector<Event> events;
    for (const auto& e : testing_board::journal({}))
    {
        // A journal entry without this field reads as empty text, matches none of the ids and is
        // skipped.
        const std::string id = e.value("REDFISH_MESSAGE_ID", "");
        if (id != stateId && id != failedId && id != successId &&
            id != nonFatalId)
        {
            continue;
        }
        const std::string message = e.value("MESSAGE", "");
        // Drops a leading bracketed prefix from the text. In "[tag] SMC svn completed" the "] " is
        // found at 4, so the message starts at 6 with "SMC svn completed"; a text without "] " is
        // kept whole.
        const size_t end = message.find("] ");
        events.push_back(
            {id, e.value("REDFISH_MESSAGE_ARGS", ""),
             end == std::string::npos ? message : message.substr(end + 2)});
    }
    return events;
}

// The start is clamped to the number of events found. With 7 events and from 5 the last two come
// back; with 3 events and from 5 the result is empty instead of an iterator past the end.
std::vector<Event> eventsSince(size_t from)
{
    auto all = reportEvents();
    return {all.begin() + static_cast<long>(std::min(from, all.size())),
            all.end()};
}

// The suffix completes the interface name: "SMC" reads from the SecureImageInfo.SMC interface, on
// the same object path for each component.
std::string imageInfo(const std::string& suffix, const std::string& name)
{
    return service_under_test::property(
        path, "xyz.openbmc_project.Bootwright.SecureImageInfo." + suffix, name);
}

// "Busdock serving bus 15, eROT factory-fresh, bootwright's service on a
// thread of this program, a service built without the eROT."
class ReportBoard : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The busdock is a static member, so it outlives a single test and is shared with the
        // fixtures derived from this one. It is started again just when it is missing or has
        // stopped serving; the eROT's state is what gets reset for each test.
        if (!busdock || !busdock->serving())
        {
            busdock = std::make_unique<erot_endpoint::Busdock>();
        }
        erot_endpoint::factoryErot();
        // Starts at zero, so a later sem_trywait can succeed only if something posted in between.
        // It has to be initialised before the service receives its address.
        sem_init(&section, 0, 0);
        service = std::make_unique<SecureBootService>(
            &section, false, SecureBootService::Unread{});
    }
    void TearDown() override
    {
        // The service was given the semaphore's address, so it has to be gone before the semaphore
        // is destroyed.
        service.reset();
        sem_destroy(&section);
    }
    static inline std::unique_ptr<erot_endpoint::Busdock> busdock;
    sem_t section{};
    std::unique_ptr<SecureBootService> service;
};

// ---- Key and SVN revocation -------------------------------------------------

struct RevocationCase
{
    const char* name;
    nlohmann::json entries; // component, side
    // Keyed by component id as hex text, then by side as text, so the numeric entry {0x200, 0}
    // belongs to "0x200" and "0". Braces whose items are all pairs starting with a string become a
    // JSON object, while the number pairs in entries become arrays.
    nlohmann::json fields;
    std::vector<Event> events;
};

void PrintTo(const RevocationCase& c, std::ostream* os)
{
    *os << c.name;
}

// The state's wording goes into both texts: keyState("SMC", "completed") expects the args
// "SMC,KeyID,completed" and the message "SMC key completed".
Event keyState(const std::string& name, const std::string& state)
{
    return {stateId, name + ",KeyID," + state, name + " key " + state};
}
Event svnState(const std::string& name, const std::string& state)
{
    return {stateId, name + ",SVN," + state, name + " svn " + state};
}

// An active entry is expected to give its key failure or success event first, then the key state,
// then the SVN state. The signing key is printed as eight hex digits, so 3 becomes 0x00000003. A
// state of 7 drops just its own event, the id 0x1234 drops both, and an entry with active 0 adds
// nothing, while active 2 counts like active 1.
const RevocationCase revocationCases[] = {
    {"NotRequested",
     {{0x200, 0}},
     {{"0x200", {{"0", {{"active", 1}}}}}},
     {keyState("SMC", "not requested"), svnState("SMC", "not requested")}},
    {"KeyRequestedFailsFirst",
     {{0x200, 0}},
     {{"0x200",
       {{"0", {{"active", 1}, {"signing_key", 3}, {"key_revocation", 1}}}}}},
     {{failedId, "SMC,KeyID,0x00000003", "SMC key revocation failed"},
      keyState("SMC", "requested but not completed"),
      svnState("SMC", "not requested")}},
    {"KeyCompletedRefreshesTheBundleFirst",
     {{0x100, 0}},
     {{"0x100",
       {{"0",
         {{"active", 1},
          {"signing_key", 0x1a2b3c4d},
          {"key_revocation", 2},
          {"svn_revocation", 2}}}}}},
     {{successId, "EROT,KeyID,0x1a2b3c4d", "EROT key revocation success"},
      keyState("EROT", "completed"),
      svnState("EROT", "completed")}},
    {"UnknownStatesOnlyOnTheConsole",
     {{0x300, 0}},
     {{"0x300", {{"0", {{"active", 1}, {"key_revocation", 7}}}}}},
     {svnState("SMC_FPGA", "not requested")}},
    {"UnknownSvnStateKeepsTheKeyEvent",
     {{0x300, 0}},
     {{"0x300", {{"0", {{"active", 1}, {"svn_revocation", 7}}}}}},
     {keyState("SMC_FPGA", "not requested")}},
    {"UnknownIdBetweenKnownOnes",
     {{0x104, 0}, {0x1234, 0}, {0x800, 0}},
     {{"0x104", {{"0", {{"active", 1}}}}},
      {"0x1234", {{"0", {{"active", 1}}}}},
      {"0x800", {{"0", {{"active", 1}, {"svn_revocation", 1}}}}}},
     {keyState("APCFG", "not requested"), svnState("APCFG", "not requested"),
      keyState("RM", "not requested"),
      svnState("RM", "requested but not completed")}},
    {"TwoActiveEntriesForOneId",
     {{0x200, 0}, {0x200, 1}},
     {{"0x200",
       {{"0", {{"active", 1}, {"svn_revocation", 1}}},
        {"1", {{"active", 2}, {"svn_revocation", 2}}}}}},
     {keyState("SMC", "not requested"),
      svnState("SMC", "requested but not completed"),
      keyState("SMC", "not requested"), svnState("SMC", "completed")}},
    {"NoActiveEntrySaysNothing",
     {{0x200, 0}},
     {{"0x200", {{"0", {{"active", 0}, {"svn_revocation", 2}}}}}},
     {}},
};

// ReportBoard is a plain fixture without parameters, so the parameter interface is mixed in here
// to let the table drive it.
class Revocation :
    public ReportBoard,
    public ::testing::WithParamInterface<RevocationCase>
{};

TEST_P(Revocation, EventsInOrderUnderTheEventNames)
{
    const RevocationCase& c = GetParam();
    setState("component_entries", c.entries);
    setState("component_fields", c.fields);
    // Taken after the model is set up and right before the report, so events that are already in
    // the journal do not count.
    const size_t from = reportEvents().size();
    ReportRevocationState(*service);
    EXPECT_EQ(eventsSince(from), c.events);
    // The count covers each listed entry, including unknown and inactive ones:
    // UnknownIdBetweenKnownOnes expects 3 although 0x1234 raises no event.
    EXPECT_EQ(service->componentInfoCount, c.entries.size());
    EXPECT_NE(sem_trywait(&section), 0) << "nothing posted";
}

INSTANTIATE_TEST_SUITE_P(Table, Revocation,
                         ::testing::ValuesIn(revocationCases),
                         [](const auto& info) {
                             // The case name becomes part of the test name, so it must be unique
                             // in the table and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

TEST_F(ReportBoard, PublishedRevocationStatesFollowTheActiveEntries)
{
    setState("component_entries", {{0x200, 0}, {0x100, 1}});
    setState("component_fields",
             {{"0x200", {{"0", {{"active", 1}, {"key_revocation", 2}}}}},
              {"0x100", {{"1", {{"active", 0}, {"key_revocation", 1}}}}}});
    service->componentInfoMap.at("ROT").info.componentId = 0x100;
    service->componentInfoMap.at("ROT").info.keyRevocationStatus = 1;
    ReportRevocationState(*service);
    // States are published as two-digit hex text: key_revocation 2 reads as "0x02", and the SVN
    // state, which is not set for this entry, reads as "0x00".
    EXPECT_EQ(imageInfo("SMC", "KeyRevokeStatus"), "0x02");
    EXPECT_EQ(imageInfo("SMC", "SVNRevokeStatus"), "0x00");
    EXPECT_EQ(service->componentInfoMap.at("ROT").info.keyRevocationStatus, 1)
        << "an inactive entry leaves the record as it was";
}

// ---- The SMC FPGA's backup copy ---------------------------------------------

struct BackupCase
{
    const char* name;
    nlohmann::json entries;
    nlohmann::json fields;
    size_t events;
};

void PrintTo(const BackupCase& c, std::ostream* os)
{
    *os << c.name;
}

// An inactive 0x300 entry counts against the copy when hash_correct is 0; left unset, it passes.
// The active entry's hash and those of other components are ignored, so NoInactiveEntry gets its
// one event for the absent copy and not for 0x200. Entries are counted as listed: TwoUnconfirmed
// names side 1 twice and expects 2. The empty list is spelled out as an array, because plain
// braces would make a JSON null.
const BackupCase backupCases[] = {
    {"GoodBackup",
     {{0x300, 0}, {0x300, 1}},
     {{"0x300", {{"0", {{"active", 1}}}, {"1", {{"active", 0}}}}}},
     0},
    {"UnconfirmedHash",
     {{0x300, 0}, {0x300, 1}},
     {{"0x300",
       {{"0", {{"active", 1}}}, {"1", {{"active", 0}, {"hash_correct", 0}}}}}},
     1},
    {"NoInactiveEntry",
     {{0x300, 0}, {0x200, 1}},
     {{"0x300", {{"0", {{"active", 1}}}}},
      {"0x200", {{"1", {{"active", 0}, {"hash_correct", 0}}}}}},
     1},
    {"TwoUnconfirmed",
     {{0x300, 1}, {0x300, 1}, {0x300, 0}},
     {{"0x300",
       {{"0", {{"active", 1}, {"hash_correct", 0}}},
        {"1", {{"active", 0}, {"hash_correct", 0}}}}}},
     2},
    {"EmptyList", nlohmann::json::array(), nlohmann::json::object(), 1},
};

class Backup :
    public ReportBoard,
    public ::testing::WithParamInterface<BackupCase>
{};

TEST_P(Backup, OneEventPerMissingOrUnconfirmedCopy)
{
    const BackupCase& c = GetParam();
    setState("component_entries", c.entries);
    setState("component_fields", c.fields);
    const size_t from = reportEvents().size();
    ReportErotNonFatalErrors(*service);
    size_t raised = 0;
    for (const Event& e : eventsSince(from))
    {
        // eventsSince also returns the revocation ids, which do not belong to this count.
        if (e.id == nonFatalId)
        {
            // A missing copy and an unconfirmed one raise the same args and text, so the table can
            // tell cases apart by number alone.
            EXPECT_EQ(e.args, nonFatalArgs);
            EXPECT_EQ(e.message, "EROT Non fatal error occured");
            ++raised;
        }
    }
    EXPECT_EQ(raised, c.events);
}

INSTANTIATE_TEST_SUITE_P(Table, Backup, ::testing::ValuesIn(backupCases),
                         [](const auto& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ReportBoard, UnreadableListAfterTheBootLeavesItAsItEnded)
{
    // Set beforehand so that a report which overwrote the status after the failed read would show
    // up in the last comparison.
    service_under_test::setProperty(
        path, "xyz.openbmc_project.Bootwright.SecureBoot_Status", "Status",
        "Success");
    erot("reply 15 5");
    const size_t from = reportEvents().size();
    // Earlier boot failures may already be in the journal, so the test compares counts before and
    // after instead of expecting none.
    const size_t failures =
        testing_board::journal({"REDFISH_MESSAGE_ID=OpenBMC.0.2.0.BootFailure"})
            .size();
    ReportErotNonFatalErrors(*service); // returns
    EXPECT_TRUE(eventsSince(from).empty());
    EXPECT_EQ(
        testing_board::journal({"REDFISH_MESSAGE_ID=OpenBMC.0.2.0.BootFailure"})
            .size(),
        failures);
    EXPECT_EQ(
        service_under_test::property(
            path, "xyz.openbmc_project.Bootwright.SecureBoot_Status", "Status"),
        "Success");
    EXPECT_NE(sem_trywait(&section), 0) << "no second post";
}

} // namespace
