// Record id of a SEL log line.  Kept apart from the file and journal code so
// that the fuzzer can drive it without a /var/log.

#include "sel_record.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace zalvolib
{
namespace
{

bool isSeparator(char c)
{
    return c == ' ' || c == ',';
}

// Split at blanks and commas, a run of separators counting as one; a
// leading or trailing separator yields an empty field.
std::vector<std::string> selFields(const std::string& line)
{
    std::vector<std::string> fields(1);
    bool inSeparators = false;
    for (char c : line)
    {
        if (isSeparator(c))
        {
            if (!inSeparators)
            {
                fields.emplace_back();
            }
            inSeparators = true;
            continue;
        }
        fields.back() += c;
        inSeparators = false;
    }
    return fields;
}

} // namespace

unsigned int selRecordIdOfLine(const std::string& line)
{
    const auto fields = selFields(line);
    if (fields.size() < 4)
    {
        return noSelRecordId;
    }
    const unsigned long id = std::stoul(fields[1]);
    if (id > std::numeric_limits<unsigned int>::max())
    {
        throw std::out_of_range("stoul");
    }
    return static_cast<unsigned int>(id);
}

} // namespace zalvolib
