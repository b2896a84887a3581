#pragma once

// Reading journal entries back as a user of journalctl sees them.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace journal_fields
{

// The field's text; journalctl gives non-printable or non-UTF-8 values as
// an array of byte values.  nullopt when the entry lacks the field.
inline std::optional<std::string> text(const nlohmann::json& entry,
                                       const std::string& field)
{
    auto it = entry.find(field);
    if (it == entry.end() || it->is_null())
    {
        return std::nullopt;
    }
    if (it->is_string())
    {
        return it->get<std::string>();
    }
    std::string bytes;
    for (const auto& b : *it)
    {
        bytes += static_cast<char>(b.get<int>());
    }
    return bytes;
}

} // namespace journal_fields
