/*
 * Replaces whole files by filling a temporary beside the target and renaming it into place.
 * Writing from memory and copying from another file share one path, replaceWith, and differ only
 * in the fill function they hand it. Helpers return 0 or an errno value, so the first failure
 * travels up unchanged. The clean-up functions recognise leftovers purely by name, so the name
 * builder and the matcher must keep agreeing on the mark and the digits after it.
 */
#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <system_error>

namespace common
{

namespace
{

// "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

int writeAll(int fd, std::string_view content)
{
    while (!content.empty())
    {
        ssize_t n = write(fd, content.data(), content.size());
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        // A write may take fewer bytes than offered; the loop goes on with the rest.
        content.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Copies what is left of source into fd, one block at a time.
int streamAll(int source, int fd)
{
    std::array<char, 64 * 1024> block;
    for (;;)
    {
        ssize_t n = read(source, block.data(), block.size());
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        if (n == 0)
        {
            return 0;
        }
        if (int err = writeAll(fd, {block.data(), static_cast<size_t>(n)});
            err != 0)
        {
            return err;
        }
    }
}

constexpr std::string_view temporaryMark = ".tmp";

// Only a name already taken leads to another try, at most 16 in all. Other errors return at once,
// with errno left for the caller; on success tmp holds the name that was created.
int openTemporary(const std::string& path, mode_t mode, std::string& tmp)
{
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        tmp = temporaryPathFor(path);
        int fd =
            open(tmp.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
        {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// A rename changes the folder, not the file, so it needs a flush of its own to survive a power
// loss.
int syncFolder(const std::string& path)
{
    int dir = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
    {
        return errno;
    }
    // The error is taken before close, which may overwrite errno.
    int err = fsync(dir) == 0 ? 0 : errno;
    close(dir);
    return err;
}

// The temporary filled by fill, flushed and renamed over path; 0 or the
// errno of the failing step, with the temporary removed.  The folder is
// left for the caller to flush.
int replaceWith(const std::string& path, mode_t mode,
                const std::function<int(int)>& fill)
{
    std::string tmp;
    int fd = openTemporary(path, mode, tmp);
    if (fd < 0)
    {
        return errno;
    }
    int err = fill(fd);
    // The umask may have removed bits from the mode given to open; this sets them exactly.
    if (err == 0 && fchmod(fd, mode) != 0)
    {
        err = errno;
    }
    // The content must be on disk before the rename, or a power loss could leave path naming an
    // incomplete file.
    if (err == 0 && fsync(fd) != 0)
    {
        err = errno;
    }
    // Closes after a failure too, but keeps the earlier error.
    if (close(fd) != 0 && err == 0)
    {
        err = errno;
    }
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0)
    {
        err = errno;
    }
    if (err != 0)
    {
        unlink(tmp.c_str());
    }
    return err;
}

// True when name is stem (any stem when empty), ".tmp" and digits only.
bool isTemporaryOf(std::string_view name, std::string_view stem)
{
    // The last mark counts, so "a.tmp.tmp12" belongs to the stem "a.tmp". A bare ".tmp12" has no
    // stem and "a.tmp" has no digits; neither matches.
    const size_t mark = name.rfind(temporaryMark);
    if (mark == std::string_view::npos || mark == 0 ||
        mark + temporaryMark.size() == name.size())
    {
        return false;
    }
    for (const char c : name.substr(mark + temporaryMark.size()))
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
    }
    return stem.empty() || name.substr(0, mark) == stem;
}

int removeTemporaries(const std::string& folder, std::string_view stem)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    int removed = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
    {
        const std::string name = it->path().filename();
        // Separate from ec, so that one entry that cannot be removed does not end the scan.
        std::error_code gone;
        // remove_all takes a link itself away, not what it points to.
        if (isTemporaryOf(name, stem) && fs::remove_all(it->path(), gone) > 0)
        {
            ++removed;
        }
    }
    return removed;
}

} // namespace

std::string temporaryPathFor(const std::string& path)
{
    static thread_local std::random_device rd;
    return path + std::string(temporaryMark) + std::to_string(rd());
}

int removeLeftoverTemporaries(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string name =
        slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash has no file name. Passing the empty name on would match the
    // temporaries of every file in the folder.
    return name.empty() ? 0 : removeTemporaries(folderOf(path), name);
}

int removeLeftoverTemporariesIn(const std::string& folder)
{
    return removeTemporaries(folder, {});
}

int writeFileAtomic(const std::string& path, std::string_view content,
                    mode_t mode)
{
    int err = replaceWith(path, mode,
                          [content](int fd) { return writeAll(fd, content); });
    if (err == 0)
    {
        syncFolder(path);
    }
    return err;
}

int copyFileAtomic(const std::string& source, const std::string& path)
{
    int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0)
    {
        return errno;
    }
    struct stat st
    {};
    // Asks the open descriptor, not the path, so type and mode belong to the very file that is
    // read.
    int err = fstat(from, &st) == 0 ? 0 : errno;
    if (err == 0 && !S_ISREG(st.st_mode))
    {
        err = EINVAL;
    }
    if (err == 0)
    {
        // No set-id bits: only the access a copied file needs.
        err = replaceWith(path, st.st_mode & 0777,
                          [from](int fd) { return streamAll(from, fd); });
    }
    close(from);
    return err == 0 ? syncFolder(path) : err;
}

} // namespace common
