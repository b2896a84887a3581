#include "trov_map.hpp"

#include "json_depth.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>

namespace originmap
{

namespace
{

using nlohmann::json;

constexpr std::array<const char*, 5> patternMembers{"origin", "Arg1", "Arg2",
                                                    "Arg3", "Arg4"};
constexpr std::string_view wildcard = ".*";
constexpr int messageIdDepth = 5;

// A pattern that is not a string can accept no value; this text cannot be
// a value's, since no argument holds a NUL.
const std::string matchesNothing("\0", 1);

MatchEntry readEntry(const json& item)
{
    MatchEntry entry;
    if (!item.is_object())
    {
        entry.wellFormed = false;
        return entry;
    }
    if (const auto trov = item.find("trov"); trov != item.end())
    {
        if (!trov->is_string())
        {
            return MatchEntry{"", {}, false};
        }
        entry.trov = trov->get<std::string>();
    }
    for (size_t i = 0; i < patternMembers.size(); ++i)
    {
        const auto list = item.find(patternMembers[i]);
        if (list == item.end())
        {
            continue;
        }
        if (!list->is_array())
        {
            return MatchEntry{"", {}, false};
        }
        for (const auto& pattern : *list)
        {
            entry.patterns[i].push_back(pattern.is_string()
                                            ? pattern.get<std::string>()
                                            : matchesNothing);
        }
    }
    return entry;
}

void readRegistry(TrovMap& map, const json& registry)
{
    if (!registry.is_object())
    {
        return;
    }
    for (const auto& [messageId, list] : registry.items())
    {
        std::vector<MatchEntry> entries;
        if (list.is_array())
        {
            for (const auto& item : list)
            {
                entries.push_back(readEntry(item));
            }
        }
        // The last list read for a message id wins.
        map[messageId] = std::move(entries);
    }
}

TrovMap readMap(const json& doc)
{
    TrovMap map;
    if (!doc.is_object())
    {
        return map;
    }
    const auto rules = doc.find("EventMatchRules");
    if (rules == doc.end() || !rules->is_array())
    {
        return map;
    }
    for (const auto& group : *rules)
    {
        if (!group.is_object())
        {
            continue;
        }
        const auto registries = group.find("MessageRegistries");
        if (registries == group.end() ||
            !(registries->is_object() || registries->is_array()))
        {
            continue;
        }
        // Object members come in byte order of their names.
        for (const auto& registry : *registries)
        {
            readRegistry(map, registry);
        }
    }
    return map;
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() &&
           text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

TrovMap parseTrovMap(std::string_view text,
                     std::optional<std::string_view> onlyMessageId)
{
    if (!onlyMessageId)
    {
        const json doc = common::json::parseBounded(text);
        return doc.is_discarded() ? TrovMap{} : readMap(doc);
    }
    // Message ids are the keys at depth 5 (root, EventMatchRules, group,
    // MessageRegistries, registry); readMap reads nothing at that depth or
    // below except under them.  Every other id's value is dropped as it is
    // parsed, so the document is still checked whole but never built whole.
    bool skipping = true;
    const json::parser_callback_t keepOnlyTheId = [&](int depth,
                                                      json::parse_event_t event,
                                                      json& parsed) {
        if (depth < messageIdDepth)
        {
            return true;
        }
        if (depth == messageIdDepth && event == json::parse_event_t::key)
        {
            skipping = parsed.get_ref<const std::string&>() != *onlyMessageId;
        }
        return !skipping || event == json::parse_event_t::object_end ||
               event == json::parse_event_t::array_end;
    };
    const json doc = common::json::parseBounded(text, false, keepOnlyTheId);
    return doc.is_discarded() ? TrovMap{} : readMap(doc);
}

TrovMap loadTrovMap(std::optional<std::string_view> onlyMessageId)
{
    const int fd = open(trovMapPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        std::fprintf(stderr, "Error: Could not open TROV mapping file %s\n",
                     trovMapPath);
        return {};
    }
    // The map is mapped, not copied: a few hundred kilobytes read into a
    // string cost more in page faults than the parse itself.
    struct stat st
    {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    {
        const auto size = static_cast<size_t>(st.st_size);
        void* mapped =
            mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        close(fd);
        if (mapped == MAP_FAILED)
        {
            return {};
        }
        TrovMap map = parseTrovMap(
            std::string_view(static_cast<const char*>(mapped), size),
            onlyMessageId);
        munmap(mapped, size);
        return map;
    }
    // Anything else (an empty file, a folder, a device) is read until it
    // ends or fails; what was read is parsed.
    std::string text;
    char block[4096];
    for (;;)
    {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        text.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return parseTrovMap(text, onlyMessageId);
}

bool matchPattern(std::string_view value, std::string_view pattern)
{
    if (pattern == wildcard)
        return true;
    if (pattern.empty())
        return value.empty();
    if (pattern == "I2C bus .* at slave address 0x.*")
        return value.starts_with("I2C bus ") &&
               value.find(" at slave address 0x") != std::string_view::npos;
    if (pattern == ".*_TEMP_.*")
        return value.find("_TEMP_") != std::string_view::npos;
    const auto at = pattern.find(wildcard);
    if (at == std::string_view::npos)
        return value == pattern;
    const auto prefix = pattern.substr(0, at);
    const auto suffix = pattern.substr(at + wildcard.size());
    return value.size() >= prefix.size() + suffix.size() &&
           value.starts_with(prefix) && endsWith(value, suffix);
}

bool matchAnyPattern(std::string_view value,
                     const std::vector<std::string>& patterns)
{
    if (patterns.empty())
    {
        return true;
    }
    for (const auto& pattern : patterns)
    {
        if (matchPattern(value, pattern))
        {
            return true;
        }
    }
    return false;
}

std::string findTrov(const TrovMap& map, const std::string& messageId,
                     const std::string& origin,
                     const std::vector<std::string>& args)
{
    const auto found = map.find(messageId);
    if (found == map.end())
    {
        return "";
    }
    const auto& entries = found->second;
    // A lone entry answers every message of its id untested.
    if (entries.size() == 1)
    {
        return entries.front().trov;
    }
    for (const auto& entry : entries)
    {
        if (!entry.wellFormed)
        {
            continue;
        }
        bool qualifies = matchAnyPattern(origin, entry.patterns[0]);
        for (size_t i = 0; qualifies && i < 4; ++i)
        {
            const std::string_view arg =
                i < args.size() ? std::string_view(args[i]) : "";
            qualifies = matchAnyPattern(arg, entry.patterns[i + 1]);
        }
        if (qualifies)
        {
            return entry.trov;
        }
    }
    return "";
}

} // namespace originmap
