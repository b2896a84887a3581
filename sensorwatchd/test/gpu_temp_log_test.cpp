// The GPU temperature log: names, rows, the live file, saves and the
// rotation of the saved copies, in a private folder.

#include "gpu_temp_log.hpp"
#include "testing/fill_folder.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sensorwatchd
{
namespace
{

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The live file and the newest saved copy share this name, so liveFile and folder / live differ
// only in directory; older copies carry a number before ".csv".
const std::string live = "gpu-temp-log.csv";

// A separator at the very end adds no empty part, but two in a row do: "a\n\n" gives "a" and "".
// The line counts below rest on this.
std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by))
    {
        parts.push_back(part);
    }
    return parts;
}

// A missing file reads as an empty string, so absence has to be checked with fs::exists or
// folderNames().
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// next step already sees the text.
void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The search resumes one character after a match starts, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1))
    {
        ++n;
    }
    return n;
}

TEST(GpuTempLogNames, SortOrder)
{
    struct Case
    {
        Names in;
        Names out;
    };
    // The expected order is descending by text, not by number: 9 comes before 10 because '9' is
    // greater than '1'. The live name is the exception: text order would put it ahead of the
    // numbered copies, yet it goes last.
    const Case cases[] = {
        {{live, "gpu-temp-log.1.csv", "gpu-temp-log.2.csv"},
         {"gpu-temp-log.2.csv", "gpu-temp-log.1.csv", live}},
        {{"gpu-temp-log.10.csv", live, "zzz", "gpu-temp-log.9.csv"},
         {"zzz", "gpu-temp-log.9.csv", "gpu-temp-log.10.csv", live}},
        {{}, {}},
        {{"notes.txt"}, {"notes.txt"}},
    };
    for (const Case& c : cases)
    {
        Names names = c.in;
        sortGpuTempLogNames(names);
        EXPECT_EQ(names, c.out);
    }
}

TEST(GpuTempLogNames, SavedCopyNumbers)
{
    // -1 means "not a saved copy", and the live name counts as that too. 2147483647 is the largest
    // int; one more has to give -1 rather than wrap. Leading zeros are accepted, so "01" and "1"
    // are both 1.
    const std::pair<const char*, int> cases[] = {
        {"gpu-temp-log.1.csv", 1},
        {"gpu-temp-log.0.csv", 0},
        {"gpu-temp-log.01.csv", 1},
        {"gpu-temp-log.7.csv", 7},
        {"gpu-temp-log.2147483647.csv", 2147483647},
        {"gpu-temp-log.2147483648.csv", -1},
        {"gpu-temp-log.99999999999999999999.csv", -1},
        {"gpu-temp-log.csv", -1},
        {"gpu-temp-log..csv", -1},
        {"gpu-temp-log.-1.csv", -1},
        {"gpu-temp-log.1.csv.bak", -1},
        {"gpu-temp-logX1.csv", -1},
        {"notes.txt", -1},
    };
    for (const auto& [name, number] : cases)
    {
        EXPECT_EQ(savedGpuTempLogNumber(name), number) << name;
    }
}

TEST(GpuTempLogRows, HeaderAndCtfLine)
{
    const Names header = split(gpuTempLogHeader(), ',');
    // One timestamp column and 27 columns for each of eight GPUs: 1 + 8 * 27 = 217. GPU n
    // therefore starts at 1 + 27 * n, which puts GPU 1 at 28.
    ASSERT_EQ(header.size(), 217U);
    EXPECT_EQ(header[0], "Timestamp");
    EXPECT_EQ(header[1], "GPU_0_DIE_TEMP");
    EXPECT_EQ(header[3], "GPU_0_POWER");
    EXPECT_EQ(header[4], "OAM_0_085_HBM_VR");
    EXPECT_EQ(header[28], "GPU_1_DIE_TEMP");
    EXPECT_EQ(header[216], "OAM_7_VOREL_STAT_Max_PCCResidency_GFX");

    const std::string t = "2026-03-01T14:05:09";
    // A triggered OAM is a 0 bit: 0xDB is 1101 1011, with bits 2 and 5 clear. 0xFF thus means
    // none, and 0x00 names all eight.
    EXPECT_EQ(gpuTempLogCtfLine(t, 0xDB),
              t + ",The following OAM(s) have triggered CTF Register: 2 5");
    EXPECT_EQ(gpuTempLogCtfLine(t, 0x00),
              t + ",The following OAM(s) have triggered CTF Register: 0 1 2 "
                  "3 4 5 6 7");
}

// A private shared-memory file and tracking folder.
class TrackingFolder : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/gpu-temp-log-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        liveFile = root / "shm" / live;
        folder = root / "tracking";
        // Only the live file's directory is made here. The tracking folder is left to the log, so
        // that a test can check when it appears.
        fs::create_directory(root / "shm");
    }
    void TearDown() override
    {
        fs::remove_all(root);
    }
    GpuTempLog makeLog() const
    {
        return GpuTempLog(liveFile.string(), folder.string());
    }
    // n rows "T<i>,<i>" into the log.
    static void addRows(GpuTempLog& log, int from, int to)
    {
        for (int i = from; i < to; ++i)
        {
            log.add("T" + std::to_string(i) + "," + std::to_string(i));
        }
    }
    Names folderNames() const
    {
        Names names;
        for (const auto& e : fs::directory_iterator(folder))
        {
            names.push_back(e.path().filename().string());
        }
        // Directory order is unspecified. After this sort digits precede letters, so the numbered
        // copies come before the live name in the expected lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
    fs::path liveFile;
    fs::path folder;
};

TEST_F(TrackingFolder, NothingWrittenUntilBasePowerOn)
{
    GpuTempLog log = makeLog();
    addRows(log, 0, 3);
    log.save(0xFF, false, "t");
    EXPECT_FALSE(fs::exists(liveFile));
    EXPECT_FALSE(fs::exists(folder));
    // Rows held only in memory do not count as unsaved: persisted() turns false once a live file
    // has been written.
    EXPECT_TRUE(log.persisted());
}

TEST_F(TrackingFolder, LiveFileKeepsTheLastHundredRows)
{
    GpuTempLog log = makeLog();
    addRows(log, 0, 150);
    log.save(0xFF, true, "t");
    EXPECT_FALSE(log.persisted());
    const Names lines = split(readFile(liveFile), '\n');
    ASSERT_EQ(lines.size(), 101U);
    EXPECT_EQ(lines[0], gpuTempLogHeader());
    EXPECT_EQ(lines[1], "T50,50");
    EXPECT_EQ(lines[100], "T149,149");
}

TEST_F(TrackingFolder, PowerOffSavesWithAnEmptyClosingLine)
{
    GpuTempLog log = makeLog();
    addRows(log, 0, 2);
    log.save(0xFF, true, "t");
    log.save(0xFF, false, "t");
    EXPECT_TRUE(log.persisted());
    EXPECT_FALSE(fs::exists(liveFile));
    EXPECT_EQ(folderNames(), Names{live});
    EXPECT_EQ(readFile(folder / live), gpuTempLogHeader() + "\nT0,0\nT1,1\n\n");
    // Saved once: a second second off changes nothing.
    log.save(0xFF, false, "t");
    // Another save would have moved the first copy to gpu-temp-log.1.csv, and two names would show
    // here.
    EXPECT_EQ(folderNames(), Names{live});
}

TEST_F(TrackingFolder, CtfSavesOnceUntilTheRegisterClears)
{
    GpuTempLog log = makeLog();
    addRows(log, 0, 1);
    log.save(0xFF, true, "t");
    log.save(0xDB, true, "2026-03-01T14:05:09");
    const std::string saved = readFile(folder / live);
    // The leading newline in the searched text makes sure that the CTF message starts a line of
    // its own after the rows.
    EXPECT_NE(saved.find("\n2026-03-01T14:05:09,The following OAM(s) have "
                         "triggered CTF Register: 2 5\n"),
              std::string::npos);
    log.save(0xDB, true, "t");
    // Power going off while the register still shows the same trigger is no new reason to save.
    log.save(0xDB, false, "t");
    EXPECT_EQ(folderNames(), Names{live});
    EXPECT_FALSE(fs::exists(liveFile));
    // Cleared with base power on: a new live log with the history.
    addRows(log, 1, 2);
    log.save(0xFF, true, "t");
    // Header, T0 and T1: a save removes the live file but not the rows in memory, so the next live
    // file starts with them.
    EXPECT_EQ(split(readFile(liveFile), '\n').size(), 3U);
}

TEST_F(TrackingFolder, RotationKeepsThreeCopies)
{
    fs::create_directory(folder);
    writeFile(folder / "gpu-temp-log.7.csv", "old");
    writeFile(folder / "notes.txt", "mine");
    // This number does not fit an int, so the file is no saved copy and has to survive the
    // rotation, as do the notes and the directory below.
    writeFile(folder / "gpu-temp-log.99999999999.csv", "huge");
    fs::create_directory(folder / "gpu-temp-log.1.csv.d");
    GpuTempLog log = makeLog();
    for (int save = 0; save < 4; ++save)
    {
        log.add("S" + std::to_string(save));
        log.save(0xFF, true, "t");
        log.save(0xFF, false, "t");
    }
    // After four saves the live name holds the last one, .1 the third and .2 the second. The first
    // save and the old number 7 are gone.
    EXPECT_EQ(folderNames(),
              (Names{"gpu-temp-log.1.csv", "gpu-temp-log.1.csv.d",
                     "gpu-temp-log.2.csv", "gpu-temp-log.99999999999.csv", live,
                     "notes.txt"}));
    EXPECT_EQ(split(readFile(folder / live), '\n').size(),
              6U); // header, S0..S3, closing
    EXPECT_NE(readFile(folder / live).find("S3"), std::string::npos);
    EXPECT_EQ(readFile(folder / "gpu-temp-log.1.csv").find("S3"),
              std::string::npos);
    EXPECT_EQ(readFile(folder / "notes.txt"), "mine");
}

TEST_F(TrackingFolder, PlantedLinkIsRefusedAndItsTargetKept)
{
    const fs::path target = root / "precious";
    writeFile(target, "keep me");
    fs::create_symlink(target, liveFile);
    GpuTempLog log = makeLog();
    addRows(log, 0, 1);
    testing::internal::CaptureStdout();
    log.save(0xFF, true, "t");
    log.save(0xFF, false, "t");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Refusing " + liveFile.string()), std::string::npos)
        << out;
    // Comparing the content catches both a write through the link and a mere truncation of its
    // target.
    EXPECT_EQ(readFile(target), "keep me");
    // The refused log stays pending even after power off, and nothing reaches the tracking folder.
    EXPECT_FALSE(log.persisted());
    EXPECT_FALSE(fs::exists(folder / live));
}

TEST_F(TrackingFolder, NonRegularLiveFileIsRefused)
{
    // A plain write-only open of a FIFO without a reader blocks, so a log that did not guard
    // against this could hang here instead of failing.
    ASSERT_EQ(mkfifo(liveFile.c_str(), 0600), 0);
    GpuTempLog log = makeLog();
    addRows(log, 0, 1);
    testing::internal::CaptureStdout();
    log.save(0xFF, true, "t");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not a regular file owned by root"), std::string::npos)
        << out;
}

// The tracking folder a small file system of its own, in a mount namespace
// of this test program, holding three saved logs.
class SmallTrackingFolder : public TrackingFolder
{
  protected:
    void SetUp() override
    {
        TrackingFolder::SetUp();
        // Runs once per process, as later tests stay in the same namespace. Making every mount
        // private matters as well: with shared propagation the tmpfs below could still appear
        // outside. Both calls need mount privileges.
        static const bool privateMounts =
            ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        ASSERT_TRUE(privateMounts) << std::strerror(errno);
        fs::create_directory(folder);
        ASSERT_EQ(
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755"),
            0)
            << std::strerror(errno);
        mounted = true;
        for (const auto& [name, text] : saved)
        {
            writeFile(folder / name, text);
        }
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp failed, hence the flag. The unmount has to come first,
        // because a directory cannot be removed while something is mounted on it.
        if (mounted)
        {
            ::umount2(folder.c_str(), MNT_DETACH);
        }
        TrackingFolder::TearDown();
    }
    void remount(unsigned long flags) const
    {
        // A remount replaces the flags, so passing 0 makes the folder writable again. The size and
        // mode are repeated to keep them unchanged.
        ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | flags,
                          "size=64k,mode=0755"),
                  0)
            << std::strerror(errno);
    }

    // Listed from newest to oldest, each with its own text, so that a test can tell which copy
    // ended up under which name.
    const std::vector<std::pair<std::string, std::string>> saved = {
        {live, "newest\n"},
        {"gpu-temp-log.1.csv", "middle\n"},
        {"gpu-temp-log.2.csv", "oldest\n"},
    };
    bool mounted = false;
};

// A save that cannot be completed leaves every saved log as it was, logs
// its failure once however often it is retried, and completes with the
// rotation once there is room.
TEST_F(SmallTrackingFolder, FailedSaveKeepsTheSavedLogs)
{
    const struct
    {
        const char* what;
        bool full; // else read-only
    } cases[] = {{"full", true}, {"read-only", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The completed save of the previous case has rotated these files, so each case puts them
        // back.
        for (const auto& [name, text] : saved)
        {
            writeFile(folder / name, text);
        }
        GpuTempLog log = makeLog();
        addRows(log, 0, 50); // with the header well beyond a block
        // The live file has to exist before the folder is blocked; only the move into the folder
        // is meant to fail.
        log.save(0xFF, true, "t");
        if (c.full)
        {
            fill_testing::fillFolder(folder.string());
        }
        else
        {
            remount(MS_RDONLY);
        }
        testing::internal::CaptureStdout();
        for (int second = 0; second < 5; ++second)
        {
            log.save(0xDB, true, "2026-03-01T14:05:09");
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(log.persisted());
        EXPECT_EQ(occurrences(out, "Failed to save GPU temperature tracking "
                                   "logs."),
                  1U)
            << out;
        Names names = folderNames();
        names.erase(std::remove(names.begin(), names.end(), "filler"),
                    names.end());
        // A partly written file left behind by a failed try would show up here as an extra name.
        EXPECT_EQ(names,
                  (Names{"gpu-temp-log.1.csv", "gpu-temp-log.2.csv", live}));
        for (const auto& [name, text] : saved)
        {
            EXPECT_EQ(readFile(folder / name), text) << name;
        }

        if (c.full)
        {
            fs::remove(folder / "filler");
        }
        else
        {
            remount(0);
        }
        // The later time tells this save from the failed ones: the closing line checked below must
        // carry :10, not :09.
        log.save(0xDB, true, "2026-03-01T14:05:10");
        EXPECT_TRUE(log.persisted());
        EXPECT_FALSE(fs::exists(liveFile));
        EXPECT_EQ(folderNames(),
                  (Names{"gpu-temp-log.1.csv", "gpu-temp-log.2.csv", live}));
        EXPECT_EQ(readFile(folder / "gpu-temp-log.1.csv"), "newest\n");
        EXPECT_EQ(readFile(folder / "gpu-temp-log.2.csv"), "middle\n");
        const Names lines = split(readFile(folder / live), '\n');
        // Header, 50 rows and the CTF line make 52, which puts T49 at index 50. The check stops
        // the test before it indexes a shorter file.
        ASSERT_GE(lines.size(), 52U);
        EXPECT_EQ(lines[0], gpuTempLogHeader());
        EXPECT_EQ(lines[50], "T49,49");
        EXPECT_EQ(lines.back(), gpuTempLogCtfLine("2026-03-01T14:05:10", 0xDB));
    }
}

} // namespace
} // namespace sensorwatchd
