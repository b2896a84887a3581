// Feeds made-up MTD folders to the backup flash lookup: the input is a
// list of entries separated by zero bytes, each an entry name, a line feed
// and its name file's content.  The lookup may only answer an entry that
// is "mtd" and digits and whose first line is exactly "bmc_backup".

#include "imagestore/smc_flash_copy.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>

namespace
{

namespace fs = std::filesystem;
fs::path folder;

// Names the file system takes as one entry of the folder.
bool usableEntryName(std::string_view name)
{
    return !name.empty() && name.size() < 64 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char name[] = "/tmp/fuzz-mtd-lookup-XXXXXX";
    if (mkdtemp(name) == nullptr)
    {
        std::perror("fuzz_mtd_lookup: mkdtemp");
        std::abort();
    }
    folder = name;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path mtd = folder / "mtd";
    fs::remove_all(mtd);
    fs::create_directory(mtd);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> written;
    for (unsigned count = 0; !input.empty() && count < 8; ++count)
    {
        const std::string_view item = input.substr(0, input.find('\0'));
        input.remove_prefix(std::min(input.size(), item.size() + 1));
        const size_t split = item.find('\n');
        const std::string_view entry = item.substr(0, split);
        if (!usableEntryName(entry) || fs::exists(mtd / std::string(entry)))
        {
            continue;
        }
        fs::create_directory(mtd / std::string(entry));
        if (split != std::string_view::npos)
        {
            const std::string content(item.substr(split + 1));
            std::ofstream(mtd / std::string(entry) / "name", std::ios::binary)
                << content;
            written[std::string(entry)] = content;
        }
    }
    std::string device;
    FindMtdInFolder(mtd.string() + "/", smcBackupPartition, device);
    if (!device.empty())
    {
        static const std::regex deviceEntry("mtd[0-9]+");
        const auto found = written.find(device);
        const std::string content = found == written.end() ? "" : found->second;
        if (!std::regex_match(device, deviceEntry) || found == written.end() ||
            content.substr(0, content.find('\n')) != smcBackupPartition)
        {
            std::abort();
        }
    }
    return 0;
}
