/*
 * Settles which I2C address the endpoint uses and derives its UUID. ChooseOwnAddress takes the
 * address from the saved discovery state on one particular bus and from the caller's argument on
 * the others, and turns to the FRU EEPROM when that source has nothing. The FRU path verifies the
 * common header, then the board area, then compares the manufacturer field; a failure along it
 * ends in the default address, not in an error. Results go into the EndpointContext and problems
 * into the log, so the caller gets no status back.
 */
#include "own_address.hpp"

#include "atomic_file.hpp"
#include "discovery_state.hpp"
#include "log.hpp"

#include <fcntl.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace busdock
{

namespace
{

constexpr size_t commonHeaderSize = 8;
constexpr size_t manufacturerTypeLength = 6; // offset in the board area
constexpr uint8_t sixBitAsciiType = 2;
constexpr uint8_t tarqName[] = {0x74, 0x28, 0xC7}; // "TARQ", 6-bit packed

// Sums modulo 256. An intact area sums to zero with its stored checksum included: data adding up
// to 0xF0 needs a stored 0x10. Callers leave the stored byte out of the length so that a mismatch
// message can show both values.
uint8_t checksum(const uint8_t* data, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
    {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    return sum;
}

// On false, area may already be resized without holding EEPROM data, so its content counts only
// after true.
bool readBoardArea(int fd, std::vector<uint8_t>& area)
{
    uint8_t header[commonHeaderSize];
    if (!ReadEeprom(fd, 0, header, sizeof(header)))
    {
        logLine("Failed to read FRU Common Header");
        return false;
    }
    const uint8_t sum = checksum(header, commonHeaderSize - 1);
    const uint8_t stored = header[commonHeaderSize - 1];
    if (static_cast<uint8_t>(sum + stored) != 0)
    {
        logLine("Calculated checksum (0x%02x) and Common Header checksum "
                "(0x%02x) are not the same",
                static_cast<uint8_t>(-sum), stored);
        return false;
    }
    // Offsets and sizes in the FRU are in units of 8 bytes: a header byte of 3 puts the board area
    // at byte 24.
    const long offset = static_cast<long>(header[3]) * 8;
    uint8_t start[2];
    if (!ReadEeprom(fd, offset, start, sizeof(start)))
    {
        logLine("Failed to read Board Info Area size");
        return false;
    }
    // A size byte of 10 gives 80 bytes. A size byte of 0 leaves the vector empty; reading zero
    // bytes then succeeds, and isTarqBoard rejects the area by its size.
    area.resize(static_cast<size_t>(start[1]) * 8);
    if (!ReadEeprom(fd, offset, area.data(),
                    static_cast<unsigned>(area.size())))
    {
        logLine("Failed to read Board Info Area");
        return false;
    }
    return true;
}

bool isTarqBoard(const std::vector<uint8_t>& area)
{
    // The type/length byte, its field and the area checksum must all fit.
    if (area.size() <= manufacturerTypeLength + 1)
    {
        logLine("Board Info Area of %zu bytes has no Board Manufacturer",
                area.size());
        return false;
    }
    const uint8_t sum = checksum(area.data(), area.size() - 1);
    const uint8_t stored = area.back();
    if (static_cast<uint8_t>(sum + stored) != 0)
    {
        logLine("Calculated checksum (0x%02x) and Board Info Area checksum "
                "(0x%02x) are not the same",
                static_cast<uint8_t>(-sum), stored);
        return false;
    }
    // The top two bits are the type and the low six the length, so 0x83 splits into type 2 and
    // length 3, the one value that passes both tests below.
    const uint8_t typeLength = area[manufacturerTypeLength];
    const uint8_t type = typeLength >> 6;
    const unsigned length = typeLength & 0x3F;
    if (type != sixBitAsciiType)
    {
        logLine("Type code of Board Manufacturer (0x%02x) is not 6-bit ASCII "
                "packed",
                type);
        return false;
    }
    if (length != sizeof(tarqName))
    {
        logLine("Length of Board Manufacturer (%u) is not 3 bytes", length);
        return false;
    }
    // With length 3 this asks for 6 + 1 + 3 + 1 = 11 bytes. Areas come in multiples of 8, so one
    // of 8 bytes stops here and one of 16 goes on; without the test memcmp could run past the
    // vector.
    if (area.size() < manufacturerTypeLength + 1 + length + 1)
    {
        logLine("Board Info Area of %zu bytes is too short for the Board "
                "Manufacturer",
                area.size());
        return false;
    }
    return std::memcmp(&area[manufacturerTypeLength + 1], tarqName,
                       sizeof(tarqName)) == 0;
}

} // namespace

bool ReadEeprom(int fd, long offset, uint8_t* buffer, unsigned count)
{
    const off_t at = lseek(fd, offset, SEEK_SET);
    if (at != offset)
    {
        // Saved before logging, because calls made while logging may change errno.
        const int err = errno;
        logLine("Failed to seek offset %ld of EEPROM return %ld (error %d: "
                "%s)",
                offset, static_cast<long>(at), err, std::strerror(err));
        return false;
    }
    size_t got = 0;
    ssize_t n = 0;
    // read may deliver less than asked for, so the loop goes on from got. An interrupted read is
    // repeated, while end of file (0) or another error ends the loop short.
    while (got < count)
    {
        n = read(fd, buffer + got, count - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got != count)
    {
        // At end of file errno says nothing about this read, so the message carries error 0 and
        // the number of bytes obtained.
        const int err = n < 0 ? errno : 0;
        logLine("Failed to read %u bytes from EEPROM return %d (error %d: %s)",
                count, static_cast<int>(n < 0 ? n : got), err,
                std::strerror(err));
        return false;
    }
    return true;
}

uint8_t AddressFromFru(int fd)
{
    std::vector<uint8_t> area;
    // The order matters: isTarqBoard may look at the area only once readBoardArea has filled it.
    // An unreadable FRU and a board of another maker both end in the default.
    if (readBoardArea(fd, area) && isTarqBoard(area))
    {
        logLine("Found Board Manufacturer TARQ in FRU. Set I2C address to "
                "0x%02x",
                tarqOwnAddress);
        return tarqOwnAddress;
    }
    logLine("Set I2C address to default address 0x%02x", defaultOwnAddress);
    return defaultOwnAddress;
}

namespace
{

uint8_t addressFromFruFile()
{
    logLine("I2C address is not assigned. Check FRU");
    int fd = open(fruEepromPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        const int err = errno;
        logLine("Can't read FRU from %s (error%d: %s)", fruEepromPath, err,
                std::strerror(err));
        logLine("Set I2C address to default address 0x%02x", defaultOwnAddress);
        return defaultOwnAddress;
    }
    const uint8_t address = AddressFromFru(fd);
    close(fd);
    return address;
}

} // namespace

void ChooseOwnAddress(EndpointContext& ctx, bool haveAddress, uint8_t address)
{
    // On this bus haveAddress is not consulted: the saved state decides, and without one the FRU
    // does.
    if (ctx.bus == discoveryStateBus)
    {
        // A write of an earlier run killed before its rename left its
        // temporary beside the state file.
        common::removeLeftoverTemporaries(discoveryStatePath);
        if (auto state = ReadDiscoveryState(discoveryStatePath))
        {
            ctx.busOwnerAddress = state->busOwnerAddress;
            ctx.busOwnerEid = state->busOwnerEid;
            ctx.ownEid = state->ownEid;
            logLine("Cached bus owner address is 0x%02x and EID is 0x%02x",
                    state->busOwnerAddress, state->busOwnerEid);
            logLine("Cached SMC address is 0x%02x and EID is 0x%02x",
                    state->ownAddress, state->ownEid);
            if (state->ownEid != nullEid)
            {
                logLine("SMC is resumed to discovered state");
            }
            logLine("I2C address is 0x%02x", state->ownAddress);
            ctx.ownAddress = state->ownAddress;
            return;
        }
        // Without saved state the endpoint starts undiscovered, with no bus owner and a null EID.
        ctx.busOwnerAddress = noAddress;
        ctx.busOwnerEid = nullEid;
        ctx.ownEid = nullEid;
        ctx.ownAddress = addressFromFruFile();
        return;
    }
    if (haveAddress)
    {
        logLine("I2C address is 0x%02x", address);
        ctx.ownAddress = address;
        return;
    }
    ctx.ownAddress = addressFromFruFile();
}

void ReadEndpointUUID(EndpointContext& ctx)
{
    // 8e6229e8-95c7-435a-a06f-cc179f4494aa
    static constexpr sd_id128_t appId = {{0x8e, 0x62, 0x29, 0xe8, 0x95, 0xc7,
                                          0x43, 0x5a, 0xa0, 0x6f, 0xcc, 0x17,
                                          0x9f, 0x44, 0x94, 0xaa}};
    sd_id128_t id;
    // systemd hashes the machine ID with appId, so the UUID stays the same across restarts on one
    // machine. Changing appId would give the endpoint a new identity. On failure ctx.uuid keeps
    // its earlier content.
    const int r = sd_id128_get_machine_app_specific(appId, &id);
    if (r < 0)
    {
        logLine("Failed to get machine app specific id (error %d: %s)", -r,
                std::strerror(-r));
        return;
    }
    std::memcpy(ctx.uuid.data(), id.bytes, ctx.uuid.size());
    const auto& u = ctx.uuid;
    logLine(
        "UUID: {%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x"
        "%02x%02x}",
        u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10],
        u[11], u[12], u[13], u[14], u[15]);
}

} // namespace busdock
