#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace common
{

namespace
{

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
        content.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int openTemporary(const std::string& path, mode_t mode, std::string& tmp)
{
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        tmp = path + ".tmp" + std::to_string(rd());
        int fd = open(tmp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
        if (fd >= 0 || errno != EEXIST)
        {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

int writeFileAtomic(const std::string& path, std::string_view content,
                    mode_t mode)
{
    std::string tmp;
    int fd = openTemporary(path, mode, tmp);
    if (fd < 0)
    {
        return errno;
    }
    int err = writeAll(fd, content);
    if (err == 0 && fchmod(fd, mode) != 0)
    {
        err = errno;
    }
    if (err == 0 && fsync(fd) != 0)
    {
        err = errno;
    }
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
        return err;
    }
    int dir = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
        fsync(dir);
        close(dir);
    }
    return 0;
}

} // namespace common
