// The boot-time marker: one line "bootTimeFinish=true|false".

#include "atomic_file.hpp"
#include "zalvolib_internal.hpp"

#include <fstream>
#include <iostream>

namespace
{

// Keeps a persistent flag telling whether boot has finished, written whole by the setter and
// parsed line by line by the getter. Both share the path and key below, so a change to either must
// reach both sides.
const std::string markerPath = "/var/lib/bootwright/boot_time";
const std::string markerKey = "bootTimeFinish";

} // namespace

int SetBootTimeFinish(bool finished)
{
    // Replaced atomically so that a reader in another process never sees a
    // truncated marker.
    const std::string line =
        markerKey + "=" + (finished ? "true" : "false") + "\n";
    if (common::writeFileAtomic(markerPath, line) != 0)
    {
        zalvolib::complain("Unable to open file for writing. " + markerPath);
        return 1;
    }
    std::cout << markerPath << " has been updated." << std::endl;
    return 0;
}

bool GetBootTimeFinish()
{
    std::ifstream file(markerPath);
    // A marker that cannot be opened reads as "boot not finished", as does one without a usable
    // line.
    if (!file)
    {
        zalvolib::complain("Unable to open file. " + markerPath);
        return false;
    }
    std::string line;
    while (std::getline(file, line))
    {
        const auto equals = line.find('=');
        if (equals == std::string::npos || line.substr(0, equals) != markerKey)
        {
            continue;
        }
        const std::string value = line.substr(equals + 1);
        if (value == "false")
        {
            return false;
        }
        // A value other than "true" or "false" doesn't end the search; a later line with the key
        // can still decide.
        if (value == "true")
        {
            return true;
        }
    }
    return false;
}
