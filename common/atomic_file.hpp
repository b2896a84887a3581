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

// The same replacement of path with a copy of the file at source, streamed
// in blocks so that an image of any size needs no buffer of its size; the
// copy gets the source's read, write and execute bits (a source that is
// not a regular file is refused with EINVAL).  Returns 0 or the errno of the
// failing step; on failure before the rename path is unchanged and no
// temporary is left behind.  A failing fsync of the folder after the
// rename is reported too: the new file is then in place but may not
// survive a power loss, so a caller that records the copy as durable must
// not.
int copyFileAtomic(const std::string& source, const std::string& path);

} // namespace common
