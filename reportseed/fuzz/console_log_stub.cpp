// reportseed's lines all go to the console; the library entries behind the
// log stream are never reached and need no journal here.

#include "zalvolib.hpp"

int ZALVOLIB_AddLogByLogging(const std::string&, phosphor::logging::level,
                             const std::string&, const std::string&,
                             const std::string&, const std::string&)
{
    return 0;
}

int ZALVOLIB_AddNVLogByLogging(const std::string&, phosphor::logging::level,
                               const std::string&, const std::string&,
                               const std::string&, const std::string&)
{
    return 0;
}
