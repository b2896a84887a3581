// pelkod's settings file names the addresses it listens on and holds the
// device key: one that others could have written or can read is taken as
// missing (loopback only, no key).

#include "settings.hpp"
#include "testing/settings_access_cases.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

TEST(SettingsAccess, OwnerAndModeTable)
{
    char pattern[] = "/tmp/pelkod-settings.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/settings";
    const std::vector<std::string> loopback{"::1", "127.0.0.1"};
    for (const auto& c : settings_testing::accessCases)
    {
        settings_testing::placeSettings(
            path, "listen=::\ndevice_key=00112233445566778899aabbccddeeff\n",
            c);
        const pelko::Settings s = pelko::readSettings(path);
        EXPECT_EQ(c.secret ? std::vector<std::string>{"::"} : loopback,
                  s.listen)
            << c.what;
        EXPECT_EQ(c.secret, s.deviceKey.has_value()) << c.what;
        if (!c.secret)
        {
            EXPECT_NE(s.keyProblem.find(path + " is not taken as root's: "),
                      std::string::npos)
                << c.what << ": " << s.keyProblem;
            EXPECT_NE(s.keyProblem.find(c.reason), std::string::npos)
                << c.what << ": " << s.keyProblem;
        }
    }
    std::filesystem::remove_all(pattern);
}

} // namespace
