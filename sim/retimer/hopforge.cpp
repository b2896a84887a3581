// Stand-in of the retimer image library.  EnsureRetimerDevImage opens the
// one switch channel of the retimer, reads the held image's length and
// SHA-256 from the retimer's image port and compares them with the file's,
// then closes the channel again:
//
//   switch  bus 13, 0x70: send byte = the channel mask
//   port    0x50 behind the channel: 0x00 length (4 bytes LE), 0x04
//           status (bit 0: image held), 0x10 SHA-256 (32 bytes)

#include "hopforge.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C"
{
#include <i2c/smbus.h>
}

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace
{

constexpr const char* retimerBus = "/dev/i2c-13";
constexpr int switchAddress = 0x70;
constexpr int portAddress = 0x50;
constexpr uint8_t lengthReg = 0x00;
constexpr uint8_t statusReg = 0x04;
constexpr uint8_t digestReg = 0x10;

using Digest = std::array<uint8_t, 32>;

struct FileImage
{
    uint32_t length;
    Digest digest;
};

std::optional<FileImage> readImage(const char* path)
{
    if (path == nullptr)
    {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return std::nullopt;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.empty() || in.bad() || bytes.size() > UINT32_MAX)
    {
        return std::nullopt;
    }
    FileImage image{static_cast<uint32_t>(bytes.size()), {}};
    unsigned n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), image.digest.data(), &n,
                   EVP_sha256(), nullptr) != 1)
    {
        return std::nullopt;
    }
    return image;
}

class Bus
{
  public:
    Bus() : fd(open(retimerBus, O_RDWR | O_CLOEXEC)) {}
    ~Bus()
    {
        if (fd >= 0)
        {
            close(fd);
        }
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    bool opened() const
    {
        return fd >= 0;
    }
    bool selectChannels(uint8_t mask) const
    {
        return to(switchAddress) && i2c_smbus_write_byte(fd, mask) >= 0;
    }
    // The held image's length and digest; nullopt on a bus failure.
    std::optional<FileImage> heldImage() const
    {
        uint8_t length[4];
        FileImage held{};
        if (!to(portAddress) ||
            i2c_smbus_read_i2c_block_data(fd, lengthReg, 4, length) != 4 ||
            i2c_smbus_read_i2c_block_data(fd, digestReg, 32,
                                          held.digest.data()) != 32)
        {
            return std::nullopt;
        }
        const int status = i2c_smbus_read_byte_data(fd, statusReg);
        if (status < 0)
        {
            return std::nullopt;
        }
        held.length = (status & 0x01) == 0
                          ? 0
                          : length[0] | length[1] << 8 | length[2] << 16 |
                                static_cast<uint32_t>(length[3]) << 24;
        return held;
    }

  private:
    bool to(int address) const
    {
        return ioctl(fd, I2C_SLAVE, address) >= 0;
    }
    int fd;
};

bool singleRetimer(int switchValue)
{
    return switchValue > 0 && switchValue <= 0xFF &&
           (switchValue & (switchValue - 1)) == 0;
}

} // namespace

extern "C" int EnsureRetimerDevImage(int switchValue, const char* imagePath)
{
    if (!singleRetimer(switchValue))
    {
        return HOPFORGE_BAD_SWITCH_VALUE;
    }
    const auto file = readImage(imagePath);
    if (!file)
    {
        return HOPFORGE_BAD_IMAGE_FILE;
    }
    Bus bus;
    if (!bus.opened() || !bus.selectChannels(static_cast<uint8_t>(switchValue)))
    {
        return HOPFORGE_DEVICE_ERROR;
    }
    const auto held = bus.heldImage();
    // The channel is closed again whatever the port answered.
    const bool closed = bus.selectChannels(0);
    if (!held || !closed)
    {
        return HOPFORGE_DEVICE_ERROR;
    }
    return held->length == file->length && held->digest == file->digest
               ? HOPFORGE_IMAGE_MATCHES
               : HOPFORGE_IMAGE_DIFFERS;
}
