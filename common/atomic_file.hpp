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

// A fresh temporary name beside path, of the form these writes use: path's
// name, ".tmp" and a random number.  A writer that builds something else in
// place under a temporary name (a folder, say) takes it from here, so that
// the removals below find it too.
std::string temporaryPathFor(const std::string& path);

// A write killed before its rename leaves its temporary behind, and nothing
// else ever removes it.  Each writer calls one of these when it starts,
// before it writes, for the files or folders it writes; a temporary is
// removed whatever it is (a file, a folder with its contents, a link itself,
// never what it points to).  Returns the count removed.
//
// The temporaries of the one file at path (in a folder shared with others).
int removeLeftoverTemporaries(const std::string& path);
// The temporaries of every file in folder (a folder of this writer's own).
int removeLeftoverTemporariesIn(const std::string& folder);

} // namespace common
