// SEL record ids from the SEL logger's files in /var/log, and the boot-time
// marker.  Runs inside the board environment, where /var/log and
// /var/lib/bootwright are private.

#include "zalvolib.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{

// A /var/log holding exactly the given SEL log files.
class SelLogFolder : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Clearing before the test as well as after it keeps a log left by an interrupted run from
        // supplying a record id here.
        clear();
    }
    void TearDown() override
    {
        clear();
    }
    // Matching on the filename prefix removes the current log and its rotated copies alike. A name
    // such as other_ipmi_sel does not match and stays.
    static void clear()
    {
        for (const auto& e : fs::directory_iterator("/var/log"))
        {
            if (e.path().filename().string().starts_with("ipmi_sel"))
            {
                fs::remove(e.path());
            }
        }
    }
    static void write(const std::string& name, const std::string& content)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the library reads it.
        std::ofstream("/var/log/" + name) << content;
    }
};

// 0xFFFF is the answer for "no last id". getNewRecordId does not add one to it but starts the
// numbering at 1.
TEST_F(SelLogFolder, NoFilesGiveNoIdAndFirstNewId)
{
    std::vector<fs::path> files;
    EXPECT_FALSE(getSELLogFiles(files));
    EXPECT_EQ(initializeRecordId(), 0xFFFFu);
    EXPECT_EQ(getNewRecordId(), 1u);
}

TEST_F(SelLogFolder, FilesSortedByPathAndOnlyThePrefix)
{
    // The files are created out of order, so creation order alone cannot produce the expected
    // list.
    write("ipmi_sel.2", "");
    write("ipmi_sel", "");
    write("ipmi_sel.10", "");
    write("ipmi_sel.1", "");
    write("other_ipmi_sel", "");
    std::vector<fs::path> files;
    ASSERT_TRUE(getSELLogFiles(files));
    // Paths are ordered as text, not by rotation number: ".10" comes before ".2" because '1' sorts
    // before '2'. The bare name is a prefix of the others, so the current log comes first.
    EXPECT_EQ(files, (std::vector<fs::path>{
                         "/var/log/ipmi_sel", "/var/log/ipmi_sel.1",
                         "/var/log/ipmi_sel.10", "/var/log/ipmi_sel.2"}));
    // clear() in TearDown skips this name, so the test has to remove the file itself.
    fs::remove("/var/log/other_ipmi_sel");
}

struct NewIdCase
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned int newId;
};

class NewRecordId :
    public SelLogFolder,
    public testing::WithParamInterface<NewIdCase>
{};

// The id is the number between the blank and the first comma of the last line. With "t 41,2,0,/a"
// as the last line, the new id is 42.
TEST_P(NewRecordId, FromNewestLineOfFirstFile)
{
    for (const auto& [name, content] : GetParam().files)
    {
        write(name, content);
    }
    EXPECT_EQ(getNewRecordId(), GetParam().newId);
}

// 65534 is the largest id, since 65535 means "no id", so its successor is 1. A stored 65535, a
// line with too few fields and an empty file also give 1. In OnlyRotatedCopies the ".1" file is
// written second but sorts first, so 12 gives 13 and the 90 in ".2" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Folders, NewRecordId,
    testing::Values(
        NewIdCase{
            "NextAfterLast", {{"ipmi_sel", "t 40,2,0,/a\nt 41,2,0,/a\n"}}, 42},
        NewIdCase{"LastLineWithoutNewline",
                  {{"ipmi_sel", "t 40,2,0,/a\nt 7,2,0,/a"}},
                  8},
        NewIdCase{"WrapsAfterLargest", {{"ipmi_sel", "t 65534,2,0,/a\n"}}, 1},
        NewIdCase{"NoValidIdInLog", {{"ipmi_sel", "t 65535,2,0,/a\n"}}, 1},
        NewIdCase{"ThreeFields", {{"ipmi_sel", "t 41,2\n"}}, 1},
        NewIdCase{"EmptyFile", {{"ipmi_sel", ""}}, 1},
        NewIdCase{
            "OnlyRotatedCopies",
            {{"ipmi_sel.2", "t 90,2,0,/a\n"}, {"ipmi_sel.1", "t 12,2,0,/a\n"}},
            13},
        NewIdCase{
            "CurrentFileFirst",
            {{"ipmi_sel.1", "t 90,2,0,/a\n"}, {"ipmi_sel", "t 5,2,0,/a\n"}},
            6}),
    [](const auto& info) { return info.param.name; });

// An id that is not a number is not treated as a missing one. The exception leaves both functions,
// so a direct caller has to be ready for it.
TEST_F(SelLogFolder, BadRecordIdIsPassedOn)
{
    write("ipmi_sel", "t x,2,0,/a\n");
    EXPECT_THROW(initializeRecordId(), std::invalid_argument);
    EXPECT_THROW(getNewRecordId(), std::invalid_argument);
}

TEST_F(SelLogFolder, FolderNamedLikeTheLogGivesNoId)
{
    // A folder named like a SEL log cannot be read as a file.
    fs::create_directory("/var/log/ipmi_sel");
    EXPECT_EQ(initializeRecordId(), 0xFFFFu);
    fs::remove("/var/log/ipmi_sel");
}

const std::string markerPath = "/var/lib/bootwright/boot_time";

class BootMarker : public testing::Test
{
  protected:
    void SetUp() override
    {
        fs::create_directories("/var/lib/bootwright");
        // Removing a symbolic link removes the link and not its target, so this also cleans up a
        // link left at the marker path.
        fs::remove(markerPath);
    }
    static void write(const std::string& content)
    {
        std::ofstream(markerPath) << content;
    }
};

TEST_F(BootMarker, RoundTrip)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetBootTimeFinish(true), 0);
    EXPECT_TRUE(GetBootTimeFinish());
    EXPECT_EQ(SetBootTimeFinish(false), 0);
    EXPECT_FALSE(GetBootTimeFinish());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              markerPath + " has been updated.\n" + markerPath +
                  " has been updated.\n");
    std::ifstream in(markerPath);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // The second write replaced the first line instead of adding to it.
    EXPECT_EQ(content, "bootTimeFinish=false\n");
}

TEST_F(BootMarker, ReplacesALinkInsteadOfFollowingIt)
{
    const std::string victim = "/var/lib/bootwright/victim";
    std::ofstream(victim) << "keep\n";
    fs::create_symlink(victim, markerPath);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetBootTimeFinish(true), 0);
    testing::internal::GetCapturedStdout();
    // The marker path is now a file of its own, and the check below shows that nothing was written
    // through the link.
    EXPECT_FALSE(fs::is_symlink(markerPath));
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "keep\n");
    EXPECT_TRUE(GetBootTimeFinish());
    // SetUp removes only the marker, so the link's target is removed here.
    fs::remove(victim);
}

// A reader beside a writer that keeps setting true never sees a truncated
// marker (which would read as false).
TEST_F(BootMarker, ReaderNeverSeesAHalfWrittenMarker)
{
    testing::internal::CaptureStdout();
    // The marker must exist before the loop starts, because a missing file also reads as false and
    // would be counted.
    ASSERT_EQ(SetBootTimeFinish(true), 0);
    std::atomic<bool> stop = false;
    std::thread writer([&stop] {
        while (!stop)
        {
            SetBootTimeFinish(true);
        }
    });
    int falseReads = 0;
    for (int i = 0; i < 3000; ++i)
    {
        falseReads += GetBootTimeFinish() ? 0 : 1;
    }
    // The writer prints on each update and holds a reference to stop, so it is joined before the
    // captured output is taken and before stop goes out of scope.
    stop = true;
    writer.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(falseReads, 0);
}

TEST_F(BootMarker, MissingFolderRefusesWrite)
{
    // The write does not create a missing folder. SetUp creates it again for the next test.
    fs::remove_all("/var/lib/bootwright");
    testing::internal::CaptureStderr();
    EXPECT_EQ(SetBootTimeFinish(true), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to open file for writing. " + markerPath + "\n");
}

TEST_F(BootMarker, MissingFileReadsFalseWithMessage)
{
    testing::internal::CaptureStderr();
    // A missing marker and a false marker give the same result; only the message on stderr tells
    // them apart.
    EXPECT_FALSE(GetBootTimeFinish());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to open file. " + markerPath + "\n");
}

struct MarkerCase
{
    std::string name;
    std::string content;
    bool finished;
};

class MarkerReading :
    public BootMarker,
    public testing::WithParamInterface<MarkerCase>
{};

TEST_P(MarkerReading, OnlyAnExactLineDecides)
{
    write(GetParam().content);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetBootTimeFinish(), GetParam().finished);
    // A file that can be read but holds no deciding line gives false without any message, unlike a
    // missing file.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The first line that is exactly the key with true or false decides. The value "yes" is skipped,
// so the later true counts, while a false line ends the search before a later true. An extra
// blank, a carriage return or "true=1" makes the line a non-match, which leaves the result false.
INSTANTIATE_TEST_SUITE_P(
    Files, MarkerReading,
    testing::Values(
        MarkerCase{"True", "bootTimeFinish=true\n", true},
        MarkerCase{"TrueWithoutNewline", "bootTimeFinish=true", true},
        MarkerCase{"False", "bootTimeFinish=false\n", false},
        MarkerCase{"Empty", "", false},
        MarkerCase{"OtherKeysOnly", "a=true\nbootTimeFinished=true\n", false},
        MarkerCase{"OtherValueSkipped",
                   "bootTimeFinish=yes\nx\n"
                   "bootTimeFinish=true\n",
                   true},
        MarkerCase{"FirstDecisiveWins",
                   "bootTimeFinish=false\nbootTimeFinish=true\n", false},
        MarkerCase{"TrailingBlank", "bootTimeFinish=true \n", false},
        MarkerCase{"CarriageReturn", "bootTimeFinish=true\r\n", false},
        MarkerCase{"SplitAtFirstEquals", "bootTimeFinish=true=1\n", false},
        MarkerCase{"BlankBeforeKey", " bootTimeFinish=true\n", false}),
    [](const auto& info) { return info.param.name; });

} // namespace
