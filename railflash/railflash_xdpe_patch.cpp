/*
 * Checks an Infineon device and a patch file against each other, then moves the patch through the
 * controller's scratchpad. Commands follow one pattern: an argument, where there is one, goes to
 * regCommandData, the code goes to regCommand, and an answer is read back from regCommandData.
 * isUpdatable has to run before UpdateFirmware on the same object, because it stores the patch
 * size that the load uses. UpdateFirmware first invalidates a running patch, then loads the blocks
 * and sends the final apply command.
 */
#include "railflash_xdpe_patch.hpp"

#include "hex.hpp"
#include "infineon_common.hpp"
#include "infineon_config.hpp"
#include "log.hpp"
#include "renesas_common.hpp"
#include "time.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace
{

using namespace std::chrono_literals;
using namespace rf::xdpe;
using rf::error;
using rf::hexText;
using rf::info;
using rf::renesas::littleEndian;

constexpr uint8_t acceptedProducts[] = {0x90, 0x8A, 0x8C, 0x95, 0x96, 0x97,
                                        0x98, 0x99, 0x9C, 0x9A, 0x9E, 0x9B};
constexpr uint32_t noPatchFirmware = 0x6192EE1E;
constexpr size_t blockSize = 1024;
constexpr uint8_t cmdFirmwareId = 0x01;
constexpr uint8_t cmdUploadBlock = 0x06;
constexpr uint8_t cmdApply = 0x0E;
constexpr uint8_t cmdFreeSpace = 0x10;
constexpr uint8_t cmdInvalidate = 0x12;
constexpr uint8_t cmdScratchpadAddress = 0x2E;
constexpr int fail = -127;

std::string bytesText(const Dword& bytes)
{
    std::string text;
    for (uint8_t b : bytes)
    {
        text += (text.empty() ? "0x" : " 0x") + hexText(b);
    }
    return text;
}

// The echo flag affects logging alone; the transfer and its error handling are the same either
// way.
bool sendBlock(int fd, uint8_t reg, const Dword& bytes, bool echo = false)
{
    if (echo)
    {
        info() << "Block write : Command = 0x" << hexText(reg)
               << " Data = " << bytesText(bytes);
    }
    if (!blockWrite(fd, reg, bytes))
    {
        error() << "Error: Failed to write data";
        return false;
    }
    return true;
}

bool sendCommand(int fd, uint8_t code, bool echo = false)
{
    if (echo)
    {
        info() << "Write byte : Command = 0x" << hexText(regCommand)
               << " Data = 0x" << hexText(code);
    }
    if (!byteWrite(fd, regCommand, code))
    {
        error() << "Error: Failed to write data";
        return false;
    }
    return true;
}

// The count returned by the read has to reach minimum. The default of 1 refuses an empty answer,
// while 0 refuses just a negative count.
bool readResult(int fd, Block& block, int minimum = 1)
{
    if (blockRead(fd, regCommandData, block) < minimum)
    {
        error() << "Error: Failed to read data";
        return false;
    }
    return true;
}

std::optional<uint32_t> firmwareId(int fd)
{
    Block block{};
    if (!sendCommand(fd, cmdFirmwareId) || !readResult(fd, block))
    {
        return std::nullopt;
    }
    return littleEndian(block.data());
}

// Yields the four address bytes in the order they are sent to regScratchpadAddress. With
// fixedAddress no transfer takes place; otherwise the argument must be written before the command,
// since both the argument and the answer use regCommandData.
std::optional<Dword> scratchpadAddress(int fd, bool fixedAddress)
{
    if (fixedAddress)
    {
        return Dword{0x00, 0xE0, 0x05, 0x20};
    }
    Block block{};
    if (!sendBlock(fd, regCommandData, {0x04, 0x02, 0x00, 0x00}) ||
        !sendCommand(fd, cmdScratchpadAddress, true) ||
        !readResult(fd, block, 0))
    {
        return std::nullopt;
    }
    return Dword{block[0], block[1], block[2], block[3]};
}

// Sends one block of exactly 1024 bytes, so data must have that many left. The address is written
// once and followed by 256 groups of four bytes, which relies on the controller to advance through
// the scratchpad itself.
bool loadBlock(int fd, const Dword& address, const uint8_t* data, bool first)
{
    info() << "Block write: Command code = 0x" << hexText(regScratchpadAddress)
           << " Scratchpad data = " << bytesText(address);
    if (!sendBlock(fd, regScratchpadAddress, address))
    {
        return false;
    }
    for (size_t i = 0; i < blockSize; i += 4)
    {
        Dword group{data[i], data[i + 1], data[i + 2], data[i + 3]};
        info() << "Block write: Command code = 0x" << hexText(regScratchpadData)
               << " " << bytesText(group);
        if (!sendBlock(fd, regScratchpadData, group))
        {
            return false;
        }
    }
    // The third byte tells the controller whether this is the first block: 0x01 for it and 0x00
    // for those that follow.
    Dword upload{0x00, 0x04, static_cast<uint8_t>(first ? 0x01 : 0x00), 0x01};
    if (!sendBlock(fd, regCommandData, upload) ||
        !sendCommand(fd, cmdUploadBlock))
    {
        return false;
    }
    // The next block goes to the same scratchpad address, so the controller gets two seconds to
    // take this one before it is overwritten.
    common::time::sleepFor(2s);
    return true;
}

} // namespace

// writeCyclesLeft must not be null here. It receives the free bytes of the partition rather than a
// number of cycles, or -127 when the device, the file or the size query fails.
int railflash_xdpe_patch::isUpdatable(int* writeCyclesLeft,
                                      bool /*addressCheckWaived*/,
                                      bool isOnlyReadWriteCycles)
{
    Block block{};
    int count = blockRead(fd, regDeviceId, block);
    info() << "Product ID from the device = 0x" << hexText(block[1]);
    if (count < 1)
    {
        error() << "Error: Read failed";
        *writeCyclesLeft = fail;
        return -1;
    }
    if (std::ranges::find(acceptedProducts, block[1]) ==
        std::end(acceptedProducts))
    {
        error() << "Infineon device not detected";
        *writeCyclesLeft = fail;
        return -1;
    }
    productId = block[1];
    info() << "Infineon device detected";
    // Runs for a cycles-only query as well, so an unreadable or invalid patch file fails that
    // query too. On success it fills patchSize for the comparison below and for UpdateFirmware.
    if (readPatchHeader() != 0)
    {
        *writeCyclesLeft = fail;
        return -1;
    }
    if (!sendBlock(fd, regCommandData, {0x00, 0x00, 0x00, 0x01}) ||
        !sendCommand(fd, cmdFreeSpace) || !readResult(fd, block))
    {
        *writeCyclesLeft = fail;
        return -1;
    }
    // Two bytes, low one first: 0x00 and 0x04 give 0 + 256 * 4 = 1024 free bytes.
    unsigned freeBytes = block[0] + 256U * block[1];
    *writeCyclesLeft = static_cast<int>(freeBytes);
    info() << "Available size (bytes): 0x" << hexText(freeBytes);
    // A full partition gets its own result, -2, even for a cycles-only query, so callers can tell
    // it from the other refusals.
    if (freeBytes == 0)
    {
        *writeCyclesLeft = 0;
        return -2;
    }
    // On this refusal writeCyclesLeft keeps the real free size instead of -127. A patch exactly as
    // large as the free space is accepted.
    if (!isOnlyReadWriteCycles && freeBytes < patchSize)
    {
        error() << "Not enough space to update the patch to the partition";
        return -1;
    }
    return 0;
}

// Header code, patch size and firmware code of the patch file; 0 when
// the file holds a whole patch.
int railflash_xdpe_patch::readPatchHeader()
{
    // Suitable for a binary image despite its name, because readTextFile opens the file in binary
    // mode and keeps zero bytes.
    auto image = rf::renesas::readTextFile(configPath);
    if (!image)
    {
        error() << "Couldn't open the patch file";
        return -1;
    }
    auto header = rf::infineon::parseXdpePatchHeader(*image);
    uint8_t code = image->empty() ? 0 : static_cast<uint8_t>((*image)[0]);
    info() << "Header code of the patch file = 0x" << hexText(code);
    // The code is tested before the header's presence, so a file of another kind is reported as
    // not being a patch, and the length message is left for files that start correctly.
    if (code != rf::infineon::xdpePatchHeaderCode)
    {
        error() << "Not a valid patch file";
        return -1;
    }
    if (!header)
    {
        error() << "Patch file " << configPath << " is shorter than its header";
        return -1;
    }
    patchSize = header->patchSize;
    firmwareCode = header->firmwareCode;
    info() << "Patch file size = 0x" << hexText(patchSize);
    info() << "FirmwareCode = 0x" << hexText(firmwareCode);
    // Bytes past the end of the file would be sent as patch data.
    if (image->size() < patchSize)
    {
        error() << "Patch file " << configPath << " holds " << image->size()
                << " bytes, fewer than its patch size " << patchSize;
        return -1;
    }
    return 0;
}

// The register writes and commands depend on their order, and each apply is followed by a
// one-second wait before the controller is addressed again. A failed transfer stops the sequence
// and returns false. The firmware ID read at the end is for the log.
bool railflash_xdpe_patch::invalidateRunningPatch()
{
    info() << "Patch already running in partition 1. Invalidating patch";
    info() << "Invalidating earlier controller revision";
    if (!sendBlock(fd, regScratchpadAddress, {0x18, 0x1F, 0x05, 0x20}, true) ||
        !sendBlock(fd, regScratchpadData, {0x0F, 0x00, 0x00, 0x00}) ||
        !sendCommand(fd, cmdApply))
    {
        return false;
    }
    common::time::sleepFor(1s);
    if (!sendBlock(fd, regCommandData, {0x10, 0x00, 0x00, 0x01}, true) ||
        !sendCommand(fd, cmdInvalidate, true) ||
        !sendBlock(fd, regScratchpadAddress, {0x18, 0x85, 0x05, 0x20}) ||
        !sendBlock(fd, regScratchpadData, {0x03, 0x00, 0x00, 0x00}, true) ||
        !sendCommand(fd, cmdApply, true))
    {
        return false;
    }
    common::time::sleepFor(1s);
    auto after = firmwareId(fd);
    if (!after)
    {
        return false;
    }
    info() << "Device firmware ID after invalidating OTP = 0x"
           << hexText(*after);
    return true;
}

int railflash_xdpe_patch::UpdateFirmware()
{
    auto id = firmwareId(fd);
    if (!id)
    {
        return 0;
    }
    info() << "Device firmware ID = 0x" << hexText(*id);
    // This one ID means there is no patch to remove. With another ID the invalidation has to
    // succeed before anything is loaded.
    if (*id == noPatchFirmware)
    {
        info() << "Device FW ID is 0x6192EE1E.Hence, No existing patch in the "
                  "system";
    }
    else if (!invalidateRunningPatch())
    {
        return 0;
    }
    // The apply command below is sent only if every block was loaded, so a load that stops halfway
    // is not applied.
    if (WriteDataToScratchpad(configPath, patchSize, fd, true) == 0)
    {
        return 0;
    }
    return sendCommand(fd, cmdApply, true) ? 1 : 0;
}

int WriteDataToScratchpad(const std::string& path, uint16_t patchSize, int fd,
                          bool fixedAddress)
{
    auto address = scratchpadAddress(fd, fixedAddress);
    if (!address)
    {
        return 0;
    }
    auto image = rf::renesas::readTextFile(path);
    if (!image)
    {
        error() << "Failed to open file";
        return 0;
    }
    // The file is read afresh here and patchSize comes from the caller, so the size is checked
    // again; otherwise the block pointers could run past the end of the image.
    if (image->size() < patchSize)
    {
        error() << "Patch file " << path << " is shorter than its patch size";
        return 0;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(image->data());
    for (size_t block = 0; (block + 1) * blockSize <= patchSize; ++block)
    {
        // Block n starts at offset n * 1024 of the image, so block 2 starts at 2048. The address
        // is the same for each, and just block 0 is marked as first.
        if (!loadBlock(fd, *address, data + block * blockSize, block == 0))
        {
            return 0;
        }
    }
    return 1;
}
