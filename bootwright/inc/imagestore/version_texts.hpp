#pragma once

// The process-wide version texts: the BKC version of each component the
// manifest names (none for the VRs), filled at start-up, read and
// rewritten by the programming steps.  The "IFWI" text doubles as the
// image version text.  Tasks run in parallel, so every access is locked.

#include <mutex>
#include <string>

inline constexpr const char* versionTextName = "IFWI";

class VersionTexts
{
  public:
    // Empty for a name that has no text.
    std::string read(const std::string& name) const;
    // Both answer the text as it stands after the change; an unknown name
    // changes nothing and answers empty.
    std::string replace(const std::string& name, const std::string& text);
    std::string append(const std::string& name, const std::string& text);

  private:
    mutable std::mutex lock;
    std::string* find(const std::string& name);
    std::string texts[11];
};

// The one set of the process.
VersionTexts& versionTexts();
