#pragma once

// A test's full file system: a filler file takes every block that is left.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace fill_testing
{

inline void fillFolder(const std::string& folder)
{
    const int fd = ::open((folder + "/filler").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0)
    {}
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

} // namespace fill_testing
