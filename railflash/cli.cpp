/*
 * Turns the argument list into Options or into one refusal text with the place of the check that
 * failed. The checks run in a fixed order (count, index, read-cycles flag, folder, board type) and
 * the first failure decides the message, so reordering them changes what a user sees for a command
 * line with several mistakes.
 */
#include "cli.hpp"

#include <charconv>
#include <filesystem>

namespace rf
{

namespace
{

std::optional<int> decimal(const std::string& text)
{
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be consumed: "3x" stops early and is refused, as is a number too large
    // for int. "-1" passes, so range checks are left to the caller.
    if (ec != std::errc() || ptr != end || text.empty())
    {
        return std::nullopt;
    }
    return value;
}

ParsedArgs refuse(std::string text, SourcePlace at = SourcePlace::here())
{
    return {std::nullopt, std::move(text), at};
}

} // namespace

ParsedArgs parseArgs(const std::vector<std::string>& args)
{
    // Arguments beyond the sixth are ignored.
    if (args.size() < 6)
    {
        return refuse("Invalid Number of Command line Arguments");
    }
    Options o;
    o.indexText = args[1];
    auto index = decimal(args[1]);
    if (!index)
    {
        return refuse("COMMAND ERROR: board index '" + args[1] +
                      "' is not a decimal integer");
    }
    o.index = *index;
    if (args[5] != "true" && args[5] != "false")
    {
        return refuse("Invalid value for isOnlyReadWriteCycles. Expected "
                      "'true' or 'false', but got '" +
                      args[5] + "'");
    }
    o.readCycles = args[5] == "true";
    std::error_code ec;
    if (!std::filesystem::is_directory(args[2], ec))
    {
        return refuse("COMMAND ERROR: This is not A directory");
    }
    o.folder = args[2];
    if (args[0] != "oam" && args[0] != "ubb")
    {
        return refuse("COMMAND ERROR: VR update support oam and ubb only");
    }
    o.boardType = args[0] == "oam" ? "OAM" : "UBB";
    o.updateEnabled = args[3];
    o.smcReset = args[4];
    o.mode = o.readCycles ? "read remaining write cycles" : "update";
    o.modeCapital = o.readCycles ? "Read remaining write cycles" : "Update";
    return {o, "", {}};
}

} // namespace rf
