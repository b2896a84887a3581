#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace common
{

// Replaces path with content so that a reader sees either the old or the new
// file, never a half-written one: a temporary file in the same folder,
// fsync, rename over path, fsync of the folder.  The temporary is created
// with O_EXCL|O_NOFOLLOW, and a symbolic link at path is replaced, not
// followed.  Returns 0 or the errno of the failing step; on failure path is
// unchanged and no temporary is left behind.
int writeFileAtomic(const std::string& path, std::string_view content,
                    mode_t mode = 0644);

} // namespace common
