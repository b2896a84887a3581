// originmap <messageId> <Arg1> <Arg2> <Arg3> <Arg4>: prints the fault
// identifier of one Redfish message entry for the system logger, or an
// empty line; prints nothing when the message has no known origin.

#include "origin.hpp"
#include "trov_map.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 6)
    {
        return 1;
    }
    const std::vector<std::string> args{argv[2], argv[3], argv[4], argv[5]};
    const std::string origin =
        originmap::getOriginOfCondition(argv[1], args[0], args[1]);
    if (origin.empty())
    {
        return 0;
    }
    const auto map = originmap::loadTrovMap(std::string_view(argv[1]));
    const std::string trov = originmap::findTrov(map, argv[1], origin, args);
    std::fwrite(trov.data(), 1, trov.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}
