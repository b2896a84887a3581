/*
 * Tests atomic writing, atomic copying and the removal of leftover temporaries against a real
 * folder under /tmp, made anew for each test. Results are judged by file contents and by the
 * number of entries in the folder, so a stray temporary shows whatever its name. Failures are
 * provoked for real, by missing paths, file size limits and a child process killed during its
 * write.
 */
#include "atomic_file.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/atomic-test.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        fs::remove_all(dir);
    }
    std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    size_t entries()
    {
        // Subfolders count as one entry each, and "." and ".." are not listed.
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir),
                                                 fs::directory_iterator()));
    }
    std::string dir;
};

TEST_F(AtomicFile, CreatesAndReplacesLeavingNoTemporary)
{
    auto path = dir + "/state";
    ASSERT_EQ(common::writeFileAtomic(path, "first\n"), 0);
    EXPECT_EQ(read(path), "first\n");
    // The second write passes a mode, so the check below shows that a replacement takes the
    // requested mode and does not keep that of the old file.
    ASSERT_EQ(common::writeFileAtomic(path, "second\n", 0600), 0);
    EXPECT_EQ(read(path), "second\n");
    struct stat st
    {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(entries(), 1U);
}

// Had the write gone through the link, victim would hold "new" and path would still be a link.
TEST_F(AtomicFile, SymlinkAtTargetIsReplacedNotFollowed)
{
    auto victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    auto path = dir + "/state";
    fs::create_symlink(victim, path);
    ASSERT_EQ(common::writeFileAtomic(path, "new"), 0);
    EXPECT_EQ(read(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read(path), "new");
}

TEST_F(AtomicFile, MissingFolderFailsWithoutSideEffects)
{
    // The error number itself is the return value, not -1 with errno.
    EXPECT_EQ(common::writeFileAtomic(dir + "/no/such/state", "x"), ENOENT);
    EXPECT_EQ(entries(), 0U);
}

// An image-sized source: several copy blocks and a partial one.
std::string imageBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
    {
        // i * 31 alone repeats every 256 bytes, which would make all 65536-byte blocks equal and
        // hide a repeated or swapped one. The second term shifts the pattern: byte 0 is 0, byte
        // 65536 is 15.
        bytes[i] = static_cast<char>(i * 31 + i / 4099);
    }
    return bytes;
}

// Files larger than limit cannot be written while it lives (EFBIG, as a
// file system that ends mid-write would refuse the rest).
class FileSizeLimit
{
  public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ kills the process; when it is ignored, the write fails with EFBIG
        // instead.
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit drops. A lowered hard limit could not be raised again without
        // privilege, and the destructor has to restore it.
        rlimit lowered{limit, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    sighandler_t oldHandler_{};
};

// A sourceSize of 0 means an empty source file, which must copy successfully, while nullopt means
// there is none.
struct CopyCase
{
    const char* name;
    std::optional<size_t> sourceSize; // nullopt: no source file
    std::optional<rlim_t> sizeLimit;
    int result;
};

class AtomicCopy :
    public AtomicFile,
    public ::testing::WithParamInterface<CopyCase>
{};

// The target holds either its old bytes or all of the source's, and the
// folder holds nothing else.
TEST_P(AtomicCopy, ReplacesWholeOrLeavesTheTargetAsItWas)
{
    const CopyCase& c = GetParam();
    const std::string source = dir + "/source";
    const std::string target = dir + "/target";
    const std::string old = "the old backup image";
    std::ofstream(target, std::ios::binary) << old;
    std::string bytes;
    if (c.sourceSize)
    {
        bytes = imageBytes(*c.sourceSize);
        std::ofstream(source, std::ios::binary) << bytes;
        // Set explicitly because the umask shapes the mode of a new file. The check at the end
        // expects the copy to carry this mode over.
        chmod(source.c_str(), 0640);
    }
    // No case expects -1, so a result that was never set cannot pass.
    int result = -1;
    {
        // The inner block ends the limit right after the copy, so the checks run without it. The
        // optional builds it in place, as FileSizeLimit cannot be copied.
        std::optional<FileSizeLimit> limit;
        if (c.sizeLimit)
        {
            limit.emplace(*c.sizeLimit);
        }
        result = common::copyFileAtomic(source, target);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(read(target), c.result == 0 ? bytes : old);
    // Source and target make two entries; without a source only the old target remains.
    EXPECT_EQ(entries(), c.sourceSize ? 2U : 1U) << "no temporary left";
    if (c.result == 0)
    {
        struct stat st
        {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640U);
    }
}

// The large source has 197842 bytes. A limit of 100000 therefore stops the copy about half way,
// after some data could already be written.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicCopy,
    ::testing::Values(
        CopyCase{"ImageOfManyBlocks", 3 * 65536 + 1234, std::nullopt, 0},
        CopyCase{"EmptySource", 0, std::nullopt, 0},
        CopyCase{"MissingSource", std::nullopt, std::nullopt, ENOENT},
        CopyCase{"WriteFailsMidCopy", 3 * 65536 + 1234, 100000, EFBIG}),
    [](const auto& info) { return info.param.name; });

TEST_F(AtomicFile, CopyReplacesASymlinkAtTheTargetAndRefusesAFolder)
{
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    const std::string source = dir + "/source";
    std::ofstream(source) << "image";
    const std::string target = dir + "/target";
    fs::create_symlink(victim, target);
    ASSERT_EQ(common::copyFileAtomic(source, target), 0);
    EXPECT_EQ(read(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read(target), "image");

    fs::create_directory(dir + "/folder");
    // A folder as source is refused with EINVAL, and the target keeps the bytes of the earlier
    // copy.
    EXPECT_EQ(common::copyFileAtomic(dir + "/folder", target), EINVAL);
    EXPECT_EQ(read(target), "image");
    // The four are victim, source, target and folder.
    EXPECT_EQ(entries(), 4U);
}

// A writer killed mid-write (here by its file size limit, whose signal
// ends it as a SIGKILL would: no cleanup runs) leaves its temporary; the
// next start of the writer removes it.
TEST_F(AtomicFile, TemporaryOfAKilledWriteIsRemovedAtTheNextStart)
{
    const std::string path = dir + "/state";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // A child inherits ignored signals, and with SIGXFSZ ignored the write would return an
        // error and could clean up after itself. The default action makes sure the process dies.
        signal(SIGXFSZ, SIG_DFL);
        // Without this the signal could also leave a core file, which might land among the files
        // being tested.
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // The write of 5000 bytes crosses this limit of 1000, so the temporary is left incomplete.
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        common::writeFileAtomic(path, imageBytes(5000));
        // Reached only if the write returns, which then fails the WIFSIGNALED check. _exit keeps
        // the child from running the parent's exit handlers or flushing its copied buffers.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_FALSE(fs::exists(path));
    ASSERT_EQ(entries(), 1U) << "the killed write's temporary";

    EXPECT_EQ(common::removeLeftoverTemporaries(path), 1);
    EXPECT_EQ(entries(), 0U);
    ASSERT_EQ(common::writeFileAtomic(path, "whole"), 0);
    EXPECT_EQ(read(path), "whole");
}

// The last character of name may be a mark rather than part of the file name: '/' plants a folder
// with contents, '@' a symbolic link. Both plant and kept strip it.
struct LeftoverCase
{
    const char* name;
    bool ofStateFile; // removed when the writer of "state" starts
    bool ofFolder;    // removed when the writer of the folder starts
};

// What each removal takes: only the temporary-name pattern, whatever the
// entry is, never what a link points to.
TEST_F(AtomicFile, LeftoverRemovalTakesOnlyTheTemporaryPattern)
{
    const LeftoverCase cases[] = {
        {"state.tmp123", true, true},   {"state.tmp5/", true, true},
        {"state.tmp77@", true, true},   {"other.tmp9", false, true},
        {"statex.tmp7", false, true},   {"state", false, false},
        {"state.tmp", false, false},    {"state.tmpx1", false, false},
        {"state.tmp12a", false, false}, {".tmp12", false, false},
        {"other", false, false},
    };
    // This lies beside the test folder, not in it, so neither removal nor the count sees it.
    // TearDown does not cover it either, hence the explicit remove near the end.
    const std::string outside = dir + ".victim";
    std::ofstream(outside) << "keep";
    const auto plant = [&] {
        for (const auto& c : cases)
        {
            std::string name = c.name;
            const char kind = name.back();
            if (kind == '/' || kind == '@')
            {
                name.pop_back();
            }
            const std::string path = dir + "/" + name;
            if (kind == '/')
            {
                fs::create_directories(path + "/inner");
                std::ofstream(path + "/inner/part") << "half";
            }
            else if (kind == '@')
            {
                fs::create_symlink(outside, path);
            }
            else
            {
                std::ofstream(path) << "x";
            }
        }
    };
    const auto kept = [&](bool removed, const LeftoverCase& c) {
        std::string name = c.name;
        if (name.back() == '/' || name.back() == '@')
        {
            name.pop_back();
        }
        // symlink_status looks at the link itself, so the answer does not depend on the file it
        // points to.
        const bool there = fs::exists(fs::symlink_status(dir + "/" + name));
        EXPECT_EQ(there, !removed) << c.name;
    };

    plant();
    // Three names belong to "state": a file, a filled folder and a link. "statex.tmp7" shows that
    // the whole base name must match.
    EXPECT_EQ(common::removeLeftoverTemporaries(dir + "/state"), 3);
    for (const auto& c : cases)
    {
        kept(c.ofStateFile, c);
    }
    // The first removal has taken some entries, so the folder is rebuilt to give the second one
    // the full set.
    fs::remove_all(dir);
    fs::create_directory(dir);
    plant();
    // The same three, plus other.tmp9 and statex.tmp7, since here any base name will do except the
    // empty one of ".tmp12".
    EXPECT_EQ(common::removeLeftoverTemporariesIn(dir), 5);
    for (const auto& c : cases)
    {
        kept(c.ofFolder, c);
    }
    EXPECT_EQ(read(outside), "keep");
    fs::remove(outside);
    // A missing folder counts as nothing to remove.
    EXPECT_EQ(common::removeLeftoverTemporariesIn(dir + "/missing"), 0);
}
