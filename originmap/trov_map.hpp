#pragma once

// The fault identifier (TROV) map: per message id, a list of entries whose
// patterns select the identifier for an origin and four message arguments.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace originmap
{

inline constexpr const char* trovMapPath =
    "/usr/share/rsyslog/SMC_RF_TROV_map.json";

struct MatchEntry
{
    std::string trov;
    // origin, Arg1 .. Arg4
    std::array<std::vector<std::string>, 5> patterns;
    // False for an entry the map writes in a shape it cannot have: such an
    // entry keeps its place in the list but never qualifies.
    bool wellFormed = true;
};

using TrovMap = std::unordered_map<std::string, std::vector<MatchEntry>>;

// The map file at its fixed path; empty (with the error on standard error)
// when it cannot be opened, empty when it is not a usable map.  With
// onlyMessageId, the lists of every other message id are left out while
// parsing: findTrov then answers that id exactly as with the whole map.
TrovMap loadTrovMap(std::optional<std::string_view> onlyMessageId = {});

// The same from the file's text.
TrovMap parseTrovMap(std::string_view text,
                     std::optional<std::string_view> onlyMessageId = {});

// The identifier for a message, or empty; args beyond the fourth are not
// read, missing ones count as empty.
std::string findTrov(const TrovMap& map, const std::string& messageId,
                     const std::string& origin,
                     const std::vector<std::string>& args);

bool matchPattern(std::string_view value, std::string_view pattern);
bool matchAnyPattern(std::string_view value,
                     const std::vector<std::string>& patterns);

} // namespace originmap
