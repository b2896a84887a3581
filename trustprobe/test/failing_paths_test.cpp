// What reaches the user when the eROT answers badly or not at all: time-out,
// short replies, error statuses and malformed page headers, through the
// real busdock, with the model's faults and canned replies.

#include "erot_board.hpp"

namespace
{

using namespace erot_test;

// One way for the eROT to misbehave, and what the user must then see from trustprobe.
struct FailCase
{
    // Also becomes the test's name, so it may hold only letters, digits and underscores and must
    // be unique in the list.
    const char* label;
    // Requests sent to the model in this order before the probe runs. "reply" takes an opcode and
    // then the bytes after the 8-byte message header, beginning with the status; with no bytes
    // given, the answer is the bare header. Several replies for one opcode are used up in turn,
    // which is how a case spreads an answer over pages.
    std::vector<std::string> setup;
    // The name passed to trustprobe's -t option. It has to be a test that sends the opcode
    // prepared in setup, or the canned reply would stay unused.
    std::string test;
    // The status before it is cut to eight bits: -71 is seen as 185 and -93 as 163. It is 0 where
    // an odd reply is reported but can still be used.
    int exit;
    // Each must occur somewhere in the merged output; their order is not checked.
    std::vector<std::string> lines;
};

// Prints the label alone, so a failure message stays readable in spite of the vectors inside.
std::ostream& operator<<(std::ostream& os, const FailCase& c)
{
    return os << c.label;
}

// The base's SetUp clears faults and canned replies before each case, so nothing one case prepares
// reaches the next.
class FailingPath :
    public ErotBoard,
    public ::testing::WithParamInterface<FailCase>
{};

TEST_P(FailingPath, ReportsItAndFails)
{
    const FailCase& c = GetParam();
    // This has to come before the probe, as the model answers from what is prepared at the time of
    // the request.
    for (const auto& s : c.setup)
        erot(s);
    const ProbeRun run = probe({"-t", c.test});
    EXPECT_EQ(run.exitCode, exitOf(c.exit)) << run.output;
    // All missing lines are reported in one run, since EXPECT does not end the test.
    for (const auto& line : c.lines)
        EXPECT_NE(run.output.find(line), std::string::npos)
            << "missing: " << line << "\n"
            << run.output;
}

// Lengths in the messages include the 8-byte header. "reply 0x32 0" is 8 + 1 = 9 bytes where 8 + 1
// + 2 = 11 are due, and five bytes after the header make the 13 that overrun a buffer of 11. In
// paged replies the second byte is 2 on the last page, and the fifth is the format. In the BPR
// reply 0 1 1 0 1 1 9 9, status 0, format 1 and count 1 are followed by the entry 0 1 1, read as
// component 0x100 side 1; the two 9s are surplus.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailingPath,
    ::testing::Values(
        // No answer: busdock times out, every attempt, then the last code.
        FailCase{"time_out",
                 {"silent 1"},
                 "health",
                 -5,
                 {"Response length is 0", "Retry eRot API (1/4)",
                  "Retry eRot API (4/4)", "MCTP Error -5"}},
        FailCase{"reply_of_header_only",
                 {"reply 0x32"},
                 "health",
                 -71,
                 {"Short response for opcode 0x32", "MCTP Error -71"}},
        FailCase{"short_fixed_reply",
                 {"reply 0x32 0"},
                 "health",
                 -71,
                 {"Unexpected response length for opcode 0x32. Expected 11, "
                  "got 9"}},
        FailCase{"reply_beyond_the_buffer",
                 {"reply 0x32 0 0 0 0 0"},
                 "health",
                 -5,
                 {"RX buffer is not enough (11 < 13)", "MCTP Error -5"}},
        FailCase{"error_status_short_reply",
                 {"reply 0x32 0x07"},
                 "health",
                 -1,
                 {"Status Error 0x07 "}},
        FailCase{"error_status_of_a_paged_read",
                 {"reply 0x0f 0x09"},
                 "compinfo",
                 -1,
                 {"Status Error 0x09 "}},
        // Page headers.
        FailCase{"component_page_too_short",
                 {"reply 0x0f 0 2 0 0"},
                 "compinfo",
                 -71,
                 {"Short Get Component Info response"}},
        FailCase{"component_page_of_another_format",
                 {"reply 0x0f 0 2 0 0 3"},
                 "compinfo",
                 -71,
                 {"Unknown Get Component Info version 4:3"}},
        FailCase{"component_format_4_asked_as_3",
                 {"reply 0x0e 0 2 0 0 4"},
                 "compinfo-old3",
                 -71,
                 {"Unknown Get Component Info version 3:4"}},
        FailCase{"component_page_of_partial_entries",
                 {"reply 0x0f 0 2 0 0 4 1 2 3"},
                 "compinfo",
                 -71,
                 {"Bad Get Component Info length 16"}},
        FailCase{"component_last_page_without_entries",
                 {"reply 0x0f 0 2 0 0 4"},
                 "compinfo",
                 0,
                 {"Got 0 entries:"}},
        FailCase{"trace_page_too_short",
                 {"reply 0x30 0 2 0 0"},
                 "log",
                 -71,
                 {"Short Trace Log response"}},
        FailCase{"trace_format_changes_between_pages",
                 {"reply 0x30 0 0 0 0 1", "reply 0x30 0 2 0 0 2"},
                 "log",
                 -71,
                 {"Unknown Trace Log version 2, expected 1"}},
        FailCase{"debug_trace_in_format_1",
                 {"reply 0x31 0 2 0 0 1"},
                 "debuglog",
                 -71,
                 {"Unknown Trace Log version 1, expected -1"}},
        FailCase{"trace_page_of_partial_entries",
                 {"reply 0x31 0 2 0 0 2 1 2"},
                 "debuglog",
                 -71,
                 {"Bad Trace Log length 15"}},
        FailCase{"trace_overflow_on_a_middle_page",
                 {"reply 0x30 0 0 1 0 2", "reply 0x30 0 4 1 0 2",
                  "reply 0x30 0 2 0 0 2"},
                 "log",
                 0,
                 {"Trace log overflowed!", "Got 0 logs:"}},
        FailCase{
            "trace_severity_6_is_none",
            {"reply 0x30 0 2 0 0 2 1 0 0 0 0 0 0 0 65 66 67 68 0 0 0 0 0 0 "
             "0 0 6"},
            "log",
            0,
            {"           1  ABCD  00000000 00000000 \n"}},
        FailCase{"bpr_format_2",
                 {"reply 0x05 0 2 0"},
                 "bpr",
                 -93,
                 {"Unexpected BPR format version 2"}},
        FailCase{"bpr_too_short",
                 {"reply 0x05 0 1"},
                 "bpr",
                 -71,
                 {"Short BPR response"}},
        // Fewer entries than the count: nothing that never arrived is used.
        FailCase{"bpr_shorter_than_its_count",
                 {"reply 0x05 0 1 2 0 1 0"},
                 "bpr",
                 -71,
                 {"Wrong length BPR response"}},
        FailCase{
            "bpr_longer_than_its_count",
            {"reply 0x05 0 1 1 0 1 1 9 9"},
            "bpr",
            0,
            {"Wrong length BPR response", "Got 1 entries:", "0x100 side 1"}},
        FailCase{"bkc_of_a_partial_entry",
                 {"reply 0x07 0 1 5"},
                 "bkc",
                 -71,
                 {"Bad BKC Manifest response length 11"}},
        FailCase{"bkc_of_another_format",
                 {"reply 0x07 0 2"},
                 "bkc",
                 -71,
                 {"Unknown Get BKC Manifest format version 0x02"}},
        FailCase{"bkc_without_entries",
                 {"reply 0x07 0 1"},
                 "bkc",
                 0,
                 {"Got 0 entries:"}},
        FailCase{"security_settings_of_another_format",
                 {"reply 0x08 0 2 0 0 0 0 0 0 0 0 0"},
                 "secsettings",
                 -71,
                 {"Unknown Get Security Settings format version 0x02"}},
        FailCase{"key_revoke_bits_of_another_format",
                 {"reply 0x21 0 2 1 2 3 4 5 6 7 8 9 10 11 12"},
                 "keyrevokebits",
                 0,
                 {"ErotKeyRevokeBitsGet unknown format 2 - erotlib update "
                  "required",
                  "01 02 03 04 05 06 07 08 09 0a 0b 0c "}},
        FailCase{"certificate_portion_of_0",
                 {"reply 0x20 0 0 0 0 0"},
                 "certs",
                 -5,
                 {"Bad Get Certification Chain portion 0"}},
        FailCase{"certificate_portion_longer_than_sent",
                 {"reply 0x20 0 5 0 0 0 1 2 3"},
                 "certs",
                 -5,
                 {"Bad Get Certification Chain portion 5"}},
        FailCase{"certificate_chain_too_short",
                 {"reply 0x20 0 3 0 0 0 3 0 0"},
                 "certs",
                 -5,
                 {"Bad Chain total length 3"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Without busdock every attempt fails at the call.
TEST_F(ErotBoard, WithoutBusdockEveryAttemptFailsAtTheCall)
{
    // The daemon is shared by the suite, so this takes it from later tests too; the fixture's
    // SetUp starts a new one for them.
    stopBusdock();
    const ProbeRun run = probe({"-t", "health"});
    size_t calls = 0;
    // Counts the failed calls by their message. Moving on by one character after each hit keeps
    // find from returning the same place again, and the loop ends when no further hit is found.
    for (size_t at = 0;
         (at = run.output.find("sd_bus_call error: ", at)) != std::string::npos;
         ++at)
        ++calls;
    // One first attempt and four retries make five calls.
    EXPECT_EQ(calls, 5u) << run.output;
    EXPECT_NE(run.output.find("Retry eRot API (4/4)"), std::string::npos);
    // The retry counter must stop at its limit: a fifth retry would show up here even if the count
    // above were changed.
    EXPECT_EQ(run.output.find("Retry eRot API (5/4)"), std::string::npos);
    // The exact code is left open; only failure is required.
    EXPECT_NE(run.exitCode, 0);
}

} // namespace
