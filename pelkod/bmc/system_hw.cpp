/*
 * Answers system queries with fixed data and the optional key, and moves bytes between a caller's
 * buffer and physical memory. Both memory directions share one loop, which opens the path, repeats
 * pread or pwrite until the count is met, and closes the descriptor before the result is returned.
 */
#include "bmc/system_hw.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace bmc
{

SystemHw::SystemHw(int device, std::optional<Key> key) :
    device_(device), key_(key)
{
    (void)device_;
}

int SystemHw::deviceName(const char*& name)
{
    name = "bmc::Hw";
    return 0;
}

int SystemHw::key(const uint8_t*& key)
{
    if (!key_)
    {
        key = nullptr;
        return 1006;
    }
    // The pointer refers to the array inside this object, so it must not be used after the object
    // is gone.
    key = key_->data();
    return 0;
}

int SystemHw::lockEvent(int /*event*/)
{
    return 0;
}

int SystemHw::lockStateSet(int /*held*/)
{
    return 0;
}

int SystemHw::boardInfo(std::vector<pelko::hal::BoardEntry>& boards)
{
    boards.push_back({"bmc::Kendril", "ABCD", "1.0", "0123456789"});
    return 0;
}

int SystemHw::firmwareInfo(std::vector<pelko::hal::FirmwareEntry>& firmware)
{
    firmware.push_back({"os", 1, 8, 1});
    firmware.push_back({"aspeed", 26, 0, 0});
    return 0;
}

int SystemHw::firmwareUpdate(const std::string&, const uint8_t*, uint32_t)
{
    return 0;
}

int SystemHw::firmwareStatus(const std::string&, int& status, int& percent)
{
    status = 0;
    percent = 100;
    return 0;
}

int SystemHw::deviceReset()
{
    return 0;
}

namespace
{

template <class Op>
int transfer(const char* path, size_t n, Op op)
{
    const int fd = open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0)
    {
        return 1006;
    }
    size_t done = 0;
    while (done < n)
    {
        // One call may move fewer bytes than asked, so op gets the running total and continues
        // from there: 3 of 8 bytes moved leaves 5 at address + 3.
        const ssize_t r = op(fd, done);
        // Zero ends the loop as an error does, since a call without progress could repeat for
        // ever; the short total then gives 1011.
        if (r <= 0)
        {
            break;
        }
        done += static_cast<size_t>(r);
    }
    close(fd);
    return done == n ? 0 : 1011;
}

} // namespace

int DevMem::read(uint64_t address, uint8_t* out, size_t n)
{
    return transfer(path_, n, [&](int fd, size_t done) {
        return pread(fd, out + done, n - done,
                     static_cast<off_t>(address + done));
    });
}

int DevMem::write(uint64_t address, const uint8_t* data, size_t n)
{
    return transfer(path_, n, [&](int fd, size_t done) {
        return pwrite(fd, data + done, n - done,
                      static_cast<off_t>(address + done));
    });
}

} // namespace bmc
