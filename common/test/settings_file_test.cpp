// The settings file reader: a file is taken only when it is root's, and a
// secret one only when no one else can read it either.

#include "settings_file.hpp"
#include "testing/settings_access_cases.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using common::readSettingsText;
using common::SettingsAccess;
using settings_testing::accessCases;
using settings_testing::placeSettings;

// Gives each test an empty folder of its own under /tmp, so that files and links left by one
// cannot affect another.
class SettingsFolder : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/settings-file-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        fs::remove_all(dir);
    }
    fs::path dir;
};

// Places each case's file once and reads it with both kinds of access, as the same owner and mode
// may do for a shared file and not for a secret one. A refused file has to look unopened, give no
// text and say why.
TEST_F(SettingsFolder, OwnerAndModeTable)
{
    const std::string path = (dir / "settings").string();
    for (const auto& c : accessCases)
    {
        placeSettings(path, "key=value\n", c);
        for (const auto access :
             {SettingsAccess::shared, SettingsAccess::secret})
        {
            const bool secret = access == SettingsAccess::secret;
            const bool taken = secret ? c.secret : c.shared;
            const auto file = readSettingsText(path, access);
            SCOPED_TRACE(std::string(c.what) + (secret ? ", secret" : ""));
            EXPECT_EQ(taken, file.opened);
            EXPECT_EQ(taken, file.regular);
            EXPECT_EQ(!taken, file.refused);
            EXPECT_EQ(taken ? "key=value\n" : "", file.text);
            if (taken)
            {
                EXPECT_EQ("", file.problem);
            }
            else
            {
                // A result of 0 from rfind with position 0 means that the problem begins with this
                // text.
                EXPECT_EQ(0U, file.problem.rfind(path + " is not taken as "
                                                        "root's: ",
                                                 0))
                    << file.problem;
                EXPECT_NE(std::string::npos, file.problem.find(c.reason))
                    << file.problem;
            }
        }
    }
}

// A file that is not read says why, naming the file.
TEST_F(SettingsFolder, UnreadFileTable)
{
    // The link below points to this ordinary file, so what is reported for it comes from the link
    // and not from its target.
    placeSettings((dir / "real").string(), "key=value\n", accessCases[1]);
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "none", dir / "dangling");
    fs::create_directory(dir / "folder");
    // Its owner and mode are those of the file above; only the length, 70000 bytes, is meant to
    // stand in the way.
    placeSettings((dir / "large").string(), std::string(70000, '#'),
                  accessCases[1]);
    const struct
    {
        const char* name;
        bool opened;         // found and looked at, as a file that is not read
        const char* problem; // after the path
    } cases[] = {
        {"none", false, " is missing"},
        {"link", false, " is a symbolic link, which is not followed"},
        {"dangling", false, " is a symbolic link, which is not followed"},
        {"folder", true, " is a directory, not a regular file"},
        {"large", true, " is 70000 bytes long, too long for a settings file"},
    };
    for (const auto& c : cases)
    {
        const std::string path = (dir / c.name).string();
        for (const auto access :
             {SettingsAccess::shared, SettingsAccess::secret})
        {
            SCOPED_TRACE(c.name);
            const auto file = readSettingsText(path, access);
            EXPECT_EQ(c.opened, file.opened);
            EXPECT_FALSE(file.regular);
            // Refused is kept for a wrong owner or mode. Missing files, links, folders and
            // overlong files are reported through problem alone.
            EXPECT_FALSE(file.refused);
            EXPECT_EQ("", file.text);
            // The whole message is compared, so its wording is fixed by this table, the same for
            // both kinds of access.
            EXPECT_EQ(path + c.problem, file.problem);
        }
    }
}

} // namespace
