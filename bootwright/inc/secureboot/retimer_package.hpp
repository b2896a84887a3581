#pragma once

// The member check of a retimer package, over the verbose listing that
// the system's tar prints for it.

#include <string>
#include <string_view>
#include <vector>

// The listing command: numeric owners, names as stored (a leading "/"
// kept), escaped names, one member a line.
std::vector<std::string> TarListingCommand(const std::string& archive);

// True when every member of the listing is a regular file or a folder
// whose name is relative and has no ".." component.  A line that is not a
// member line as tar prints one fails the check.
bool TarListingIsSafe(std::string_view listing);
