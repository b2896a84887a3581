// The lookup of the SMC backup flash among the controller's MTD entries,
// and the single-file copy of the retimer step, on folders of the test's
// own.

#include "imagestore/image_copy.hpp"
#include "imagestore/smc_flash_copy.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

// Exercises the MTD lookup and the single-file copy on real files in a temporary folder, so no
// flash or simulated board is needed. The fixture makes a fresh folder for each test, and the
// tables describe its files as optional strings, with nullopt for an absent one. A test lays the
// files out, makes one call and compares what is left, either the output string or the files
// themselves.
std::string fileBytes(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, so absence has to be checked with
    // fs::exists.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the code under test reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A scratch folder removed with the fixture.
class ScratchFolder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/image-copy-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override
    {
        fs::remove_all(root);
    }
    fs::path root;
};

// A controller's MTD folder: entry name to its name file's content
// (nullopt: the entry has no name file).
using MtdFolder = std::map<std::string, std::optional<std::string>>;

struct LookupCase
{
    const char* situation;
    MtdFolder entries;
    const char* found; // "" when nothing may be taken
};

class MtdLookup :
    public ScratchFolder,
    public ::testing::WithParamInterface<LookupCase>
{};

TEST_P(MtdLookup, FindsOnlyTheWholeNameOnADeviceEntry)
{
    const fs::path folder = root / "mtd";
    fs::create_directory(folder);
    for (const auto& [entry, name] : GetParam().entries)
    {
        fs::create_directory(folder / entry);
        if (name)
        {
            writeFile(folder / entry / "name", *name);
        }
    }
    // A miss shows only as an output left alone, so a marker value is needed to tell it from a
    // hit.
    std::string device = "untouched";
    FindMtdInFolder(folder.string() + "/", smcBackupPartition, device);
    // For an empty found the first character is the terminator, and the marker has to survive.
    EXPECT_EQ(device, *GetParam().found ? GetParam().found : "untouched");
}

// The order in which a folder is listed is unspecified, so a row has at most one entry that may be
// taken. In the third row mtd7 is passed over because its first line is bmc, and mtd12 is taken
// although its name file has no newline.
INSTANTIATE_TEST_SUITE_P(
    BackupFlash, MtdLookup,
    ::testing::Values(
        LookupCase{"read-only views are not devices",
                   {{"mtd0", "bmc\n"},
                    {"mtd0ro", "bmc_backup\n"},
                    {"mtd5", "bmc_backup\n"},
                    {"mtd5ro", "bmc_backup\n"}},
                   "mtd5"},
        LookupCase{"a longer name is no match",
                   {{"mtd2", "bmc_backup_update\n"}, {"mtd3", "bmc\n"}},
                   ""},
        LookupCase{"only the first line counts",
                   {{"mtd7", "bmc\nbmc_backup\n"}, {"mtd12", "bmc_backup"}},
                   "mtd12"},
        LookupCase{"an entry without a name file is skipped",
                   {{"mtd1", std::nullopt}, {"mtd4", "bmc_backup\n"}},
                   "mtd4"},
        LookupCase{"entries that are not mtd followed by digits",
                   {{"mtdblock3", "bmc_backup\n"},
                    {"xmtd3", "bmc_backup\n"},
                    {"mtd", "bmc_backup\n"}},
                   ""},
        LookupCase{"a name with trailing blanks is another name",
                   {{"mtd6", "bmc_backup \n"}},
                   ""}),
    [](const auto& info) {
        // GoogleTest names may hold only letters, digits and underscores, so other characters are
        // replaced: "read-only views" gives read_only_views.
        std::string name = info.param.situation;
        for (char& c : name)
        {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST_F(ScratchFolder, MtdLookupWithoutTheFolderLeavesTheOutput)
{
    std::string device = "kept";
    // A missing folder must neither throw nor touch the output.
    FindMtdInFolder((root / "absent/").string(), smcBackupPartition, device);
    EXPECT_EQ(device, "kept");
}

struct FileCase
{
    const char* situation;
    std::optional<std::string> active;
    std::optional<std::string> inactive;
    // With nullopt the inactive file must not exist after the call, whether it was removed or
    // never there.
    std::optional<std::string> inactiveAfter;
};

class RetimerFileCopy :
    public ScratchFolder,
    public ::testing::WithParamInterface<FileCase>
{};

TEST_P(RetimerFileCopy, LeavesTheInactiveFileLikeTheActiveOne)
{
    const fs::path active = root / "A-retimer-2.bin";
    const fs::path inactive = root / "B-retimer-2.bin";
    if (GetParam().active)
    {
        writeFile(active, *GetParam().active);
    }
    if (GetParam().inactive)
    {
        writeFile(inactive, *GetParam().inactive);
    }
    // True is expected in every row, also with the active file missing: removing the inactive
    // file, or finding none, counts as success.
    EXPECT_TRUE(CopyImageFileIfDifferent(active, inactive));
    if (GetParam().inactiveAfter)
    {
        EXPECT_EQ(fileBytes(inactive), *GetParam().inactiveAfter);
    }
    else
    {
        EXPECT_FALSE(fs::exists(inactive));
    }
    if (GetParam().active)
    {
        EXPECT_EQ(fileBytes(active), *GetParam().active);
    }
}

INSTANTIATE_TEST_SUITE_P(
    RetimerStep, RetimerFileCopy,
    ::testing::Values(FileCase{"equal", "image", "image", "image"},
                      FileCase{"different", "new image", "old", "new image"},
                      FileCase{"inactive missing", "image", std::nullopt,
                               "image"},
                      FileCase{"active missing removes the inactive",
                               std::nullopt, "old", std::nullopt},
                      FileCase{"missing on both sides", std::nullopt,
                               std::nullopt, std::nullopt}),
    [](const auto& info) {
        std::string name = info.param.situation;
        for (char& c : name)
        {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// A symbolic link to a missing file does not exist: the inactive file is
// removed all the same (the link, never its target).
TEST_F(ScratchFolder, DanglingActiveLinkCountsAsMissing)
{
    const fs::path target = root / "target";
    writeFile(target, "kept");
    // The target is never created, so fs::exists, which follows links, is false for the active
    // path.
    fs::create_symlink(root / "nowhere", root / "active");
    fs::create_symlink(target, root / "inactive");
    EXPECT_TRUE(CopyImageFileIfDifferent(root / "active", root / "inactive"));
    // is_symlink looks at the entry itself, so it shows that the link is gone while its target
    // stays.
    EXPECT_FALSE(fs::is_symlink(root / "inactive"));
    EXPECT_EQ(fileBytes(target), "kept");
}

} // namespace
