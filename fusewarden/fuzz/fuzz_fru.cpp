// The FRU MultiRecord and function-area pointer-table walks over a register
// space filled from the input: they must end, and never read out of bounds.

#include "areas.hpp"
#include "memory_space.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace fusewarden;
    if (size < 1)
    {
        return 0;
    }
    testing::MemorySpace space;
    // The first byte picks the mode; the rest is the start of the space.
    const uint8_t mode = data[0];
    std::copy_n(data + 1, std::min(size - 1, space.bytes.size()),
                space.bytes.begin());
    FuncAreaMap areas;
    initFuncAreaMap(areas);
    const Password unlock{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    Note quiet = [](unsigned, const std::string&) {};
    static const char* names[] = {"ALL", "REMOTE_UPDATE", "QZ700", "TOOLS_NVM",
                                  "NOT_AN_AREA"};
    discoverFuncAreas(space, unlock, names[mode % 5], areas, quiet);
    describeFuncAreas(areas);
    return 0;
}
