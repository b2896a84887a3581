#pragma once

// Buffers the library hands out are malloc'ed: owned here until freed.

#include <cstdlib>
#include <memory>

namespace erot
{

struct FreeDeleter
{
    void operator()(void* p) const
    {
        std::free(p);
    }
};

template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

} // namespace erot
