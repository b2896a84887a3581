#pragma once

// Helpers shared by fusewarden's tests in the board environment.

#include "board_test.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fusewarden_testing
{

inline const std::string passwordFile = "/etc/fusewarden/rm-passwords";

// Installs the shipped password file as the service files do.
inline void installPasswords()
{
    std::filesystem::create_directories("/etc/fusewarden");
    std::filesystem::copy_file(
        std::string(std::getenv("UBB_SOURCE_DIR")) +
            "/service_files/fusewarden-rm-passwords",
        passwordFile, std::filesystem::copy_options::overwrite_existing);
    chmod(passwordFile.c_str(), 0600);
}

// "ID ARGS" of the Redfish events one process sent, in order.
inline std::vector<std::string> eventIds(int pid)
{
    std::vector<std::string> ids;
    for (const auto& e :
         testing_board::journal({"_PID=" + std::to_string(pid)}))
    {
        if (e.contains("REDFISH_NV_MESSAGE_ID"))
        {
            ids.push_back(e["REDFISH_NV_MESSAGE_ID"].get<std::string>() + " " +
                          e["REDFISH_MESSAGE_ARGS"].get<std::string>());
        }
    }
    return ids;
}

inline size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1))
    {
        ++n;
    }
    return n;
}

} // namespace fusewarden_testing
