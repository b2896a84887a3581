/*
 * Checks how the two RM passwords are parsed from text and loaded from a file. The parser tests
 * hand strings straight to parseRmPasswords and compare each key on its own, so a bad value for
 * one key must not spoil the other. The file tests work in a scratch directory and go through
 * loadRmPasswords, where the kind of file, its owner and its mode count as well as its text. In
 * both, a refused password comes back unset and problem says why.
 */
#include "settings.hpp"
#include "testing/settings_access_cases.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fusewarden
{
namespace
{

// The array reference takes only text of eight characters plus the final NUL, so an expected
// password of another length does not compile. The NUL is not copied.
Password pw(const char (&text)[9])
{
    Password p{};
    std::copy(text, text + 8, p.begin());
    return p;
}

struct ParseCase
{
    const char* name;
    const char* text;
    std::optional<Password> unlock;
    std::optional<Password> update;
};

TEST(ParseRmPasswords, TakesExactlyEightBytesPerKey)
{
    // The update password itself contains an equals sign, so only the first one on a line may
    // split the key from its value.
    const ParseCase cases[] = {
        {"shipped defaults", "# c\nunlock=Qw3+Zp9&\nupdate=Lm5=Tx2%\n",
         pw("Qw3+Zp9&"), pw("Lm5=Tx2%")},
        {"no final newline", "update=Lm5=Tx2%\nunlock=Qw3+Zp9&", pw("Qw3+Zp9&"),
         pw("Lm5=Tx2%")},
        {"blanks are part of the value", "unlock= a b c d\n", pw(" a b c d"),
         std::nullopt},
        {"too short", "unlock=short\nupdate=Lm5=Tx2%\n", std::nullopt,
         pw("Lm5=Tx2%")},
        {"too long", "unlock=Qw3+Zp9&x\n", std::nullopt, std::nullopt},
        {"no equals sign", "unlock\n", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
    {
        auto got = parseRmPasswords(c.text);
        EXPECT_EQ(got.unlock, c.unlock) << c.name;
        EXPECT_EQ(got.update, c.update) << c.name;
        // problem must be empty exactly when both keys were taken: the blanks case has a good
        // unlock but no update, so it still has to report something.
        EXPECT_EQ(got.problem.empty(), c.unlock && c.update) << c.name;
    }
}

TEST(ParseRmPasswords, ProblemNeverHoldsTheSecret)
{
    // Twelve and six characters: both values are refused, and problem has to name both keys
    // without quoting either value.
    auto got = parseRmPasswords("unlock=secret9chars\nupdate=sekrit\n");
    EXPECT_EQ(got.problem.find("secret"), std::string::npos);
    EXPECT_EQ(got.problem.find("sekrit"), std::string::npos);
    EXPECT_NE(got.problem.find("unlock"), std::string::npos);
    EXPECT_NE(got.problem.find("update"), std::string::npos);
}

class PasswordFile : public ::testing::Test
{
  protected:
    // The process id keeps apart the directories of test programs that run at the same time.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("fw-settings-" + std::to_string(getpid()));
    void SetUp() override
    {
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
    }
};

// As installed: root's, mode 0600.
TEST_F(PasswordFile, LoadsTheShippedFile)
{
    const char* source = std::getenv("UBB_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::filesystem::copy_file(std::string(source) +
                                   "/service_files/fusewarden-rm-passwords",
                               dir / "rm-passwords");
    // Giving the copy to root needs the right to change owners, so the test has to run with root's
    // privileges.
    ASSERT_EQ(0, chown((dir / "rm-passwords").c_str(), 0, 0));
    ASSERT_EQ(0, chmod((dir / "rm-passwords").c_str(), 0600));
    auto got = loadRmPasswords((dir / "rm-passwords").string());
    EXPECT_EQ(got.unlock, pw("Qw3+Zp9&"));
    EXPECT_EQ(got.update, pw("Lm5=Tx2%"));
    EXPECT_TRUE(got.problem.empty()) << got.problem;
}

TEST_F(PasswordFile, FailsClosedWhenMissingOrALink)
{
    auto missing = loadRmPasswords((dir / "none").string());
    EXPECT_FALSE(missing.unlock);
    EXPECT_FALSE(missing.update);
    EXPECT_FALSE(missing.problem.empty());

    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is loaded.
    std::ofstream(dir / "real") << "unlock=Qw3+Zp9&\nupdate=Lm5=Tx2%\n";
    chmod((dir / "real").c_str(), 0600); // taken when read itself
    ASSERT_TRUE(loadRmPasswords((dir / "real").string()).unlock);
    std::filesystem::create_symlink(dir / "real", dir / "link");
    auto link = loadRmPasswords((dir / "link").string());
    EXPECT_FALSE(link.unlock);
    EXPECT_FALSE(link.update);

    std::filesystem::create_directory(dir / "folder");
    EXPECT_FALSE(loadRmPasswords((dir / "folder").string()).unlock);
}

// The passwords are secrets: a file that others could have written or can
// read is refused, as if it were missing.
TEST_F(PasswordFile, OwnerAndModeTable)
{
    const std::string path = (dir / "rm-passwords").string();
    for (const auto& c : settings_testing::accessCases)
    {
        settings_testing::placeSettings(
            path, "unlock=Qw3+Zp9&\nupdate=Lm5=Tx2%\n", c);
        const auto got = loadRmPasswords(path);
        EXPECT_EQ(c.secret, got.unlock.has_value()) << c.what;
        EXPECT_EQ(c.secret, got.update.has_value()) << c.what;
        if (!c.secret)
        {
            EXPECT_NE(got.problem.find(path + " is not taken as root's: "),
                      std::string::npos)
                << c.what << ": " << got.problem;
            EXPECT_NE(got.problem.find(c.reason), std::string::npos)
                << c.what << ": " << got.problem;
        }
    }
}

} // namespace
} // namespace fusewarden
