/*
 * Builds the tar command that lists an archive and judges the text it prints. TarListingIsSafe
 * cuts the listing into lines, SafeMember steps over the five columns before the name, and
 * SafeName examines the name. One refused line refuses the whole listing; an empty listing passes.
 */
#include "secureboot/retimer_package.hpp"

namespace
{

// Skips the blanks at pos, then the word; false when there is none.
bool skipWord(std::string_view line, size_t& pos)
{
    while (pos < line.size() && line[pos] == ' ')
    {
        ++pos;
    }
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ')
    {
        ++pos;
    }
    return pos > start;
}

bool SafeName(std::string_view name)
{
    if (name.empty() || name.front() == '/')
    {
        return false;
    }
    size_t start = 0;
    // The <= also examines the empty piece after a trailing slash. "a/../b" is refused at its
    // second piece, while "a..b" passes, since only a whole piece equal to ".." counts.
    while (start <= name.size())
    {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
        {
            end = name.size();
        }
        if (name.substr(start, end - start) == "..")
        {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// "-rw-r--r-- 0/0 12 2026-12-15 18:00 NAME": the type letter of the mode,
// owner, size, date and time, then one blank and the name.
bool SafeMember(std::string_view line)
{
    // Links and device nodes carry other type letters and are refused here.
    if (line.empty() || (line.front() != '-' && line.front() != 'd'))
    {
        return false;
    }
    size_t pos = 0;
    for (int field = 0; field < 5; ++field)
    {
        if (!skipWord(line, pos))
        {
            return false;
        }
    }
    if (pos >= line.size() || line[pos] != ' ')
    {
        return false;
    }
    return SafeName(line.substr(pos + 1));
}

} // namespace

std::vector<std::string> TarListingCommand(const std::string& archive)
{
    // Numeric owners keep blanks in user names from shifting the columns, absolute names keep a
    // leading slash visible to SafeName, and escape quoting keeps a newline inside a name from
    // splitting its line.
    return {"tar",
            "--numeric-owner",
            "--absolute-names",
            "--quoting-style=escape",
            "-tvf",
            archive};
}

bool TarListingIsSafe(std::string_view listing)
{
    size_t start = 0;
    while (start < listing.size())
    {
        size_t end = listing.find('\n', start);
        if (end == std::string_view::npos)
        {
            end = listing.size();
        }
        if (!SafeMember(listing.substr(start, end - start)))
        {
            return false;
        }
        start = end + 1;
    }
    return true;
}
