#pragma once

// The metric handlers as the tests see them from the bus: one row per
// handler, and the library calls that gpumetricd's property reads made.

#include <string>
#include <vector>

namespace gpumetricd_test
{

// One property per handler: its library call, its failure line's words
// and its not-available answer.
struct HandlerRow
{
    const char* property;
    const char* call;
    const char* word;
    const char* notAvailable;
};

// Every handler's row, the 21 bandwidth properties last.
std::vector<HandlerRow> handlerRows();

// The library calls that gpumetricd's main thread (the property reads)
// made of the OAM since its call log was last cleared.
std::vector<std::string> readerCalls(int oam);

} // namespace gpumetricd_test
