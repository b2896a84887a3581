/*
 * Finds the MTD device whose "name" file holds a given partition name. FindSmcMtdByName supplies
 * the SMC's folder and FindMtdInFolder scans it, stopping at the first match. Without a match
 * device keeps the value it came with, so callers should pass it in empty.
 */
#include "imagestore/smc_flash_copy.hpp"
#include "power/power_log.hpp"

#include <filesystem>
#include <fstream>
#include <regex>

void FindMtdInFolder(const std::string& folder, const std::string& name,
                     std::string& device)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(folder, ec))
    {
        return;
    }
    // Only the devices themselves: "mtd5ro" is the read-only view of mtd5.
    static const std::regex deviceEntry("mtd[0-9]+");
    for (const auto& entry : fs::directory_iterator(folder, ec))
    {
        const std::string entryName = entry.path().filename().string();
        if (!std::regex_match(entryName, deviceEntry))
        {
            continue;
        }
        // An entry without a name file sets ec here and is passed over rather than ending the
        // search.
        const fs::path nameFile = fs::canonical(entry.path() / "name", ec);
        if (ec)
        {
            continue;
        }
        std::ifstream in(nameFile);
        std::string line;
        std::getline(in, line);
        if (line == name)
        {
            POWER_CONSOLE(INFO) << "Get the smc mtd " << entryName;
            device = entryName;
            return;
        }
    }
}

void FindSmcMtdByName(const std::string& name, std::string& device)
{
    FindMtdInFolder(smcMtdFolder, name, device);
}
