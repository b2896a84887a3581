/*
 * Applies a patch in three stages: an identity check, a halt-write-commit sequence, and polling
 * for the result. UpdateFirmware returns 1 once the commit command is accepted, which does not yet
 * prove that the patch was stored. ValidateFirmware supplies that answer and therefore belongs
 * after it.
 */
#include "railflash_renesas_patch.hpp"

#include "log.hpp"
#include "time.hpp"

#include <chrono>

extern "C"
{
#include <i2c/smbus.h>
}

namespace
{

using namespace std::chrono_literals;
using namespace rf::renesas;
using rf::error;
using rf::info;

constexpr uint16_t dmaIdentification = 0x0030;
constexpr uint16_t dmaPatchStatus = 0x004E;
constexpr uint8_t cmdPatchControl = 0xE6;
constexpr uint16_t patchHalt = 0x0002;
constexpr uint16_t patchCommit = 0x000F;
constexpr uint32_t patchableIdentification = 0x02000002;
constexpr uint8_t statusFinished = 0x10;
constexpr uint8_t statusSuccess = 0x80;
constexpr uint8_t statusFailure = 0x40;
constexpr int statusPolls = 10;

} // namespace

int railflash_renesas_patch::isUpdatable(int* writeCyclesLeft,
                                         bool /*addressCheckWaived*/,
                                         bool isOnlyReadWriteCycles)
{
    // Set ahead of every return, so a query for the cycles alone gets -1 too. A null pointer is
    // accepted.
    if (writeCyclesLeft != nullptr)
    {
        *writeCyclesLeft = -1;
    }
    if (isOnlyReadWriteCycles)
    {
        return 0;
    }
    auto word = readDmaRegister(fd, dmaIdentification);
    if (!word)
    {
        return -1;
    }
    uint32_t identification = littleEndian(word->data());
    info() << "Device Id from VR devcie = 0x" << std::hex << identification;
    // The whole 32-bit word has to match, not a range or a masked part: bytes 0x02, 0x00, 0x00,
    // 0x02 pass, and a change in one of them refuses the patch.
    if (identification != patchableIdentification)
    {
        error() << "Patch update is not allowed for this device. Aborting the "
                   "update";
        return -1;
    }
    info() << "Patch update is allowed for this device. Updating the patch";
    return 0;
}

int railflash_renesas_patch::UpdateFirmware()
{
    // The file is read and checked before the halt, so a file that cannot
    // be applied never leaves the controller's firmware halted.
    auto text = readTextFile(configPath);
    if (!text)
    {
        error() << "Opening config file failed";
        return 0;
    }
    auto patch = rf::parsePatchFile(*text);
    if (patch.error)
    {
        logMalformed(configPath, *patch.error);
        return 0;
    }
    if (i2c_smbus_write_word_data(fd, cmdPatchControl, patchHalt) < 0)
    {
        error() << "halt device fw:Setting DMA register failed";
        return 0;
    }
    common::time::sleepFor(1ms);
    // The words go out in file order, and the commit below is reached only after each write has
    // succeeded, so an incomplete patch is not committed.
    for (const auto& write : patch.writes)
    {
        if (i2c_smbus_write_word_data(fd, write.command, write.word) < 0)
        {
            error() << "Writing word data to the device failed";
            return 0;
        }
    }
    if (i2c_smbus_write_word_data(fd, cmdPatchControl, patchCommit) < 0)
    {
        error() << "Commit patch to NVM : Setting DMA register failed";
        return 0;
    }
    error() << "Patch committed to NVM";
    return 1;
}

// Gives the commit one second, then polls up to ten times with 1 ms before each read. A failed
// transfer ends the polling at once as a failure.
int railflash_renesas_patch::ValidateFirmware()
{
    common::time::sleepFor(1s);
    for (int poll = 0; poll < statusPolls; ++poll)
    {
        common::time::sleepFor(1ms);
        auto word = readDma(fd, dmaPatchStatus,
                            "Poll programmer status register: Setting DMA "
                            "register address failed",
                            "Poll programmer status register: Read DMA "
                            "register failed");
        if (!word)
        {
            return 0;
        }
        // The flags sit in the last byte of the word, and the result bits count only once 0x10 is
        // set. So 0x90 is success, 0x50 is failure, and 0x80 alone means polling goes on.
        uint8_t status = (*word)[3];
        if ((status & statusFinished) == 0)
        {
            continue;
        }
        if ((status & statusSuccess) != 0)
        {
            error() << "Patch update Succeeded. Please do AC cycle";
            info() << "Patch update success";
            return 1;
        }
        if ((status & statusFailure) != 0)
        {
            error() << "Patch update failed";
            return 0;
        }
    }
    // Reached when ten polls brought no verdict, either because the finished bit stayed clear or
    // because it came without a success or failure bit. Both count as failure.
    error() << "Patch update failed";
    return 0;
}
