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

class SettingsFolder : public testing::Test
{
  protected:
    void SetUp() override
    {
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

TEST_F(SettingsFolder, MissingLinkAndFolder)
{
    const std::string missing = (dir / "none").string();
    auto file = readSettingsText(missing);
    EXPECT_FALSE(file.opened);
    EXPECT_FALSE(file.refused);
    EXPECT_EQ("cannot open " + missing + ": No such file or directory",
              file.problem);

    placeSettings((dir / "real").string(), "key=value\n", accessCases[1]);
    fs::create_symlink(dir / "real", dir / "link");
    file = readSettingsText((dir / "link").string(), SettingsAccess::secret);
    EXPECT_FALSE(file.opened);
    EXPECT_EQ("", file.text);

    fs::create_directory(dir / "folder");
    file = readSettingsText((dir / "folder").string());
    EXPECT_TRUE(file.opened);
    EXPECT_FALSE(file.regular);
    EXPECT_FALSE(file.refused);
    EXPECT_EQ("", file.text);
}

} // namespace
