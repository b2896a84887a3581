#include "atomic_file.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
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
        return static_cast<size_t>(std::distance(
            fs::directory_iterator(dir), fs::directory_iterator()));
    }
    std::string dir;
};

TEST_F(AtomicFile, CreatesAndReplacesLeavingNoTemporary)
{
    auto path = dir + "/state";
    ASSERT_EQ(common::writeFileAtomic(path, "first\n"), 0);
    EXPECT_EQ(read(path), "first\n");
    ASSERT_EQ(common::writeFileAtomic(path, "second\n", 0600), 0);
    EXPECT_EQ(read(path), "second\n");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(entries(), 1U);
}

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
    EXPECT_EQ(common::writeFileAtomic(dir + "/no/such/state", "x"), ENOENT);
    EXPECT_EQ(entries(), 0U);
}
