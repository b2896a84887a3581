// The log library's entry points, as no-ops: the fuzz targets write console
// lines only, and the library would need the system journal and D-Bus.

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
