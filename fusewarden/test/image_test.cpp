/*
 * Runs RMhandle::ReadImage on real files in a temporary folder, once through the folder and once
 * by file name, and checks how it fails. The fixture makes and removes the folder, and read
 * captures stdout because the messages are printed there.
 */
#include "rm.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fusewarden
{
namespace
{

namespace fs = std::filesystem;

class ImageFolder : public ::testing::Test
{
  protected:
    // The process id keeps test runs at the same time out of each other's folder.
    fs::path dir =
        fs::temp_directory_path() / ("fw-image-" + std::to_string(getpid()));
    void SetUp() override
    {
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        fs::remove_all(dir);
    }
    void file(const std::string& name, const std::string& content)
    {
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a test reads it.
        std::ofstream(dir / name, std::ios::binary) << content;
    }

    struct Read
    {
        bool ok;
        std::vector<uint8_t> bytes;
        long size;
        std::string output;
    };
    Read read(const fs::path& path)
    {
        Read r{};
        ::testing::internal::CaptureStdout();
        r.ok = RMhandle::ReadImage(path.string(), r.bytes, r.size);
        r.output = ::testing::internal::GetCapturedStdout();
        return r;
    }
};

TEST_F(ImageFolder, TakesTheFnlEntryOfAFolderOrTheFileItself)
{
    file("a.txt", "not me");
    // The explicit length is needed because the content begins with a zero byte, which would
    // otherwise end the string at once.
    file("rm_v2.fnl", std::string("\x00\x01\x02", 3));
    auto fromFolder = read(dir);
    ASSERT_TRUE(fromFolder.ok) << fromFolder.output;
    EXPECT_EQ(fromFolder.bytes, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(fromFolder.size, 3);

    auto fromFile = read(dir / "a.txt");
    ASSERT_TRUE(fromFile.ok);
    EXPECT_EQ(fromFile.size, 6);
}

TEST_F(ImageFolder, FailsWithoutAnImage)
{
    file("a.txt", "x");
    auto noFnl = read(dir);
    EXPECT_FALSE(noFnl.ok);
    EXPECT_NE(noFnl.output.find("Read File:  Error"), std::string::npos);

    auto missing = read(dir / "missing");
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.output.find(" This is neither a file nor a directory."),
              std::string::npos);

    // An entry named like an image that is a folder cannot be read whole.
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / "sub" / "x.fnl");
    EXPECT_FALSE(read(dir / "sub").ok);
}

} // namespace
} // namespace fusewarden
