/*
 * Keeps one text for each of a fixed set of component names, shared between threads. A name's
 * position in the table is the index of its text. The public calls lock and return copies, while
 * find takes no lock itself and must run under the caller's. Unknown names are never added: they
 * yield an empty string.
 */
#include "imagestore/version_texts.hpp"

#include <array>

namespace
{
constexpr std::array<const char*, 11> names{
    "IFWI",      "UBB_FPGA", "RM",        "ROT",       "APCFG", "SMC-FW",
    "SMC-FPGA", "Retimer",  "Retimer_1", "Retimer_2", "BUNDLE"};
} // namespace

std::string* VersionTexts::find(const std::string& name)
{
    for (size_t i = 0; i < names.size(); ++i)
    {
        if (name == names[i])
        {
            return &texts[i];
        }
    }
    return nullptr;
}

std::string VersionTexts::read(const std::string& name) const
{
    std::lock_guard guard(lock);
    // The cast only lets a const method share find; the text is copied out while the lock is held.
    const auto* text = const_cast<VersionTexts*>(this)->find(name);
    return text != nullptr ? *text : "";
}

std::string VersionTexts::replace(const std::string& name,
                                  const std::string& text)
{
    std::lock_guard guard(lock);
    auto* stored = find(name);
    if (stored == nullptr)
    {
        return "";
    }
    *stored = text;
    return *stored;
}

std::string VersionTexts::append(const std::string& name,
                                 const std::string& text)
{
    std::lock_guard guard(lock);
    auto* stored = find(name);
    if (stored == nullptr)
    {
        return "";
    }
    *stored += text;
    return *stored;
}

VersionTexts& versionTexts()
{
    static VersionTexts texts;
    return texts;
}
