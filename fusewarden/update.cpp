/*
 * Drives an RM through a firmware update over its register window. The order is fixed: unlock with
 * the password, erase, send the image block by block, authenticate, then send the
 * post-authentication command. Each step notes its own error and returns false, and
 * programRemoteUpdate stops at the first false, so one failure gives one error note. All register
 * access goes through Window, which adds the base, and the waits for the device share one polling
 * loop with a time limit.
 */
#include "update.hpp"

#include "crc16.hpp"
#include "time.hpp"

namespace fusewarden
{

namespace
{

using namespace remote;

// A failed read and a timeout are kept apart so that ready() can give each its own message.
enum class Busy
{
    clear,
    readFailed,
    timedOut,
};

// Holds a reference to the register space, which must outlive it.
class Window
{
  public:
    Window(RegisterSpace& space, uint16_t base) : space(space), base(base) {}

    bool write(uint16_t offset, std::span<const uint8_t> data)
    {
        return space.write(at(offset), data);
    }
    bool writeByte(uint16_t offset, uint8_t value)
    {
        return space.writeByte(at(offset), value);
    }
    bool readByte(uint16_t offset, uint8_t& value)
    {
        return space.readByte(at(offset), value);
    }

    // Waits, with a short pause between reads, until the busy bit clears.
    Busy waitWhileBusy(const BusyLimit& limit)
    {
        // Stays timedOut unless the polling function below sees a clear bit or a failed read.
        Busy result = Busy::timedOut;
        common::time::waitUntil(
            [&] {
                uint8_t status = 0;
                if (!readByte(REG_BUSY, status))
                {
                    result = Busy::readFailed;
                    // True ends the wait, not the update: after a failed read there is no point in
                    // polling until the limit.
                    return true;
                }
                if ((status & 0x01) == 0)
                {
                    result = Busy::clear;
                    return true;
                }
                return false;
            },
            limit.timeout, limit.poll);
        return result;
    }

  private:
    uint16_t at(uint16_t offset) const
    {
        // The sum is made in int and cut back to 16 bits, so offsets wrap at 64 KiB: 0xFFF0 + 0x20
        // becomes 0x0010.
        return static_cast<uint16_t>(base + offset);
    }

    RegisterSpace& space;
    uint16_t base;
};

// Logs the failure of a busy wait; true when the device is ready.
bool ready(Busy busy, const char* readError, const char* stuck,
           const Note& note)
{
    if (busy == Busy::readFailed)
    {
        note(level::error, readError);
    }
    else if (busy == Busy::timedOut)
    {
        note(level::error, stuck);
    }
    return busy == Busy::clear;
}

bool unlockUpdate(Window& window, const Password& password, const Note& note)
{
    note(level::info, "Write the password");
    if (!window.write(REG_PASSWORD, password))
    {
        note(level::error, "Fail to write the password");
        return false;
    }
    note(level::info, "Check password");
    uint8_t status = 0;
    if (!window.readByte(REG_PASSWORD_STATUS, status))
    {
        note(level::error, "Fail to read Password Check address");
        return false;
    }
    // A write that succeeds says only that the bytes went out; bit 0 of the status tells whether
    // the RM took the password.
    if ((status & 0x01) == 0)
    {
        note(level::error, "Password incorrect");
        return false;
    }
    return true;
}

bool erase(Window& window, const BusyLimit& limit, const Note& note)
{
    note(level::info, "Erase Setor");
    // The busy bit tells whether the erase started.
    window.writeByte(REG_COMMAND, CMD_ERASE);
    return ready(window.waitWhileBusy(limit), "Erase fail",
                 "Erase fail: the RM stays busy", note);
}

// Sends one block in the order data, CRC, commit, and then reads the error log for the RM's
// verdict. The wait comes first, so that data is not written while the device is still busy with
// earlier work.
bool sendBlock(Window& window, std::span<const uint8_t> block,
               const BusyLimit& limit, const Note& note)
{
    if (!ready(window.waitWhileBusy(limit), "Fail to read Status",
               "The RM stays busy before the next block", note))
    {
        return false;
    }
    if (!window.write(REG_DATA, block))
    {
        note(level::error, "The part of Image Write fail.");
        return false;
    }
    const uint16_t crc = blockCrc(block);
    // The CRC goes out low byte first: 0x1234 is sent as 0x34, 0x12.
    const std::array<uint8_t, 2> crcBytes{static_cast<uint8_t>(crc & 0xFF),
                                          static_cast<uint8_t>(crc >> 8)};
    if (!window.write(REG_DATA_CRC, crcBytes))
    {
        note(level::error, "Write CRC fail.");
        return false;
    }
    if (!window.writeByte(REG_COMMIT, 0x01))
    {
        note(level::error, "Fail to execute commit command.");
        return false;
    }
    uint8_t code = 0;
    if (!window.readByte(REG_ERROR_LOG, code))
    {
        note(level::error, "Fail to read error log.");
        return false;
    }
    if (code != 0)
    {
        // A rejected block leaves a broken image: go no further.
        note(level::error, "Error Code: 0x" + hex(code));
        return false;
    }
    return true;
}

bool authenticate(Window& window, const BusyLimit& limit, const Note& note)
{
    if (!window.writeByte(REG_COMMAND, CMD_AUTHENTICATE))
    {
        note(level::error, "Fail to execute authentication command.");
        return false;
    }
    if (!ready(window.waitWhileBusy(limit), "Fail to read status.",
               "The RM stays busy while authenticating", note))
    {
        return false;
    }
    uint8_t status = 0;
    if (!window.readByte(REG_AUTH_STATUS, status))
    {
        note(level::error, "Fail to read authentication status.");
        return false;
    }
    // Zero is the only status that passes, and the post-authentication command below is sent only
    // then.
    if (status != 0)
    {
        note(level::error,
             "The RM rejected the image: authentication status 0x" +
                 hex(status));
        return false;
    }
    if (!window.writeByte(REG_COMMAND, CMD_POST_AUTH))
    {
        note(level::error, "Fail to execute post-authentication command.");
        return false;
    }
    return true;
}

} // namespace

bool programRemoteUpdate(RegisterSpace& space, uint16_t base,
                         const Password& password,
                         std::span<const uint8_t> image, const Note& note,
                         const BusyLimit& limit)
{
    Window window(space, base);
    // The short circuit matters: without a successful unlock the erase is never sent and the
    // device keeps its contents. Any failure after the erase returns with the old image gone, as
    // nothing here restores it.
    if (!unlockUpdate(window, password, note) || !erase(window, limit, note))
    {
        return false;
    }
    note(level::info, "RM firmware Update");
    // Whole blocks only: with 256-byte blocks, 1000 bytes give three and the last 232 are not
    // sent. An image shorter than one block sends no data, yet the erase and the authentication
    // still run.
    const size_t blocks = image.size() / blockSize;
    for (size_t k = 0; k < blocks; ++k)
    {
        if (!sendBlock(window, image.subspan(k * blockSize, blockSize), limit,
                       note))
        {
            return false;
        }
    }
    if (!authenticate(window, limit, note))
    {
        return false;
    }
    note(level::info, "RM firmware Update completed.");
    return true;
}

} // namespace fusewarden
