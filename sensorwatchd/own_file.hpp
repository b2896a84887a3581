#pragma once

// Files at fixed names in folders others can write (/tmp, /dev/shm): a
// link or a file that is not the daemon's own is refused before anything
// is truncated, with an error line.

#include <string>

namespace sensorwatchd
{

// open(2) with O_NOFOLLOW; -1 (after an error line where something was
// refused) unless the result is a regular file owned by this process's
// user.  A FIFO planted there does not block the open.
int openOwnFile(const std::string& path, int flags);

// Writes all of text; false on a write error.
bool writeAll(int fd, const std::string& text);

} // namespace sensorwatchd
