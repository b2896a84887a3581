/*
 * Emulates a paged command store whose command pointer and current page persist between transfers.
 * A write message sets the pointer, and a following read answers from it. Bus traffic acts on the
 * current page, whereas peek and poke take the page from the upper bits of the register number.
 * Construction fills the store through poke().
 */
#include "pmbus.hpp"

#include "../options.hpp"

#include <stdexcept>

namespace ubbsim
{

namespace
{

constexpr uint8_t pageCommand = 0x00;
constexpr uint8_t clearFaultsCommand = 0x03;
constexpr uint8_t firstStatus = 0x78;
constexpr uint8_t lastStatus = 0x80;

} // namespace

PmbusDevice::PmbusDevice(const ModelOptions& options) :
    pages_(Options(options).number("pages", 1))
{
    Options opts(options);
    auto init = opts.json().find("init");
    if (init == opts.json().end())
    {
        return;
    }
    for (const auto& [reg, v] : init->items())
    {
        // Key 0x1D1 means page 1, command 0xD1, so with a single page poke() refuses it and
        // construction fails.
        if (!poke(toNumber(nlohmann::json(reg)), toNumber(v)))
        {
            throw std::runtime_error("bad init command " + reg);
        }
    }
}

void PmbusDevice::clearFaults()
{
    for (unsigned cmd = firstStatus; cmd <= lastStatus; ++cmd)
    {
        auto& v = commands_[page_][static_cast<uint8_t>(cmd)];
        // Zeroes the bytes but keeps the length, so a two-byte status still reads back as two
        // bytes.
        std::fill(v.begin(), v.end(), 0);
    }
}

int PmbusDevice::transfer(std::span<Msg> msgs)
{
    for (auto& msg : msgs)
    {
        if (msg.read)
        {
            // PAGE is answered from page_, because page writes never reach commands_.
            const Bytes stored = command_ == pageCommand
                                     ? Bytes{static_cast<uint8_t>(page_)}
                                     : commands_[page_][command_];
            if (msg.recvLen)
            {
                msg.data.assign(1, static_cast<uint8_t>(stored.size()));
                msg.data.insert(msg.data.end(), stored.begin(), stored.end());
                if (stored.empty())
                {
                    msg.data = {1, 0}; // a block is never empty
                }
                continue;
            }
            for (size_t i = 0; i < msg.data.size(); ++i)
            {
                // The caller's length stands: a longer stored value is cut, a shorter one padded.
                msg.data[i] = i < stored.size() ? stored[i] : 0;
            }
            continue;
        }
        if (msg.data.empty())
        {
            continue;
        }
        // Set before the payload is examined, so the pointer moves even when a page write is then
        // refused.
        command_ = msg.data[0];
        if (command_ == clearFaultsCommand && msg.data.size() == 1)
        {
            clearFaults();
        }
        else if (command_ == pageCommand && msg.data.size() > 1)
        {
            // 0xFF passes the range test and selects page 0. A refusal ends the transfer, but
            // messages already handled keep their effect.
            if (msg.data[1] >= pages_ && msg.data[1] != 0xFF)
            {
                return -EIO; // no such page: the device NACKs the data
            }
            page_ = msg.data[1] == 0xFF ? 0 : msg.data[1];
        }
        else if (msg.data.size() > 1)
        {
            commands_[page_][command_].assign(msg.data.begin() + 1,
                                              msg.data.end());
            // Called after the store, so an override sees the new bytes through value().
            written(command_);
        }
    }
    return 0;
}

std::optional<unsigned> PmbusDevice::peek(unsigned reg)
{
    const unsigned p = reg >> 8;
    if (p >= pages_)
    {
        return std::nullopt;
    }
    const auto cmd = static_cast<uint8_t>(reg & 0xFF);
    if (cmd == pageCommand)
    {
        return page_;
    }
    const Bytes& v = commands_[p][cmd];
    unsigned out = 0;
    // At most four bytes fit the result: stored 0x34, 0x12 gives 0x1234.
    for (size_t i = 0; i < v.size() && i < 4; ++i)
    {
        out |= static_cast<unsigned>(v[i]) << (8 * i);
    }
    return out;
}

bool PmbusDevice::poke(unsigned reg, unsigned value)
{
    const unsigned p = reg >> 8;
    if (p >= pages_)
    {
        return false;
    }
    const auto cmd = static_cast<uint8_t>(reg & 0xFF);
    if (cmd == pageCommand)
    {
        // An out-of-range page leaves the current one in place and returns false.
        page_ = value < pages_ ? value : page_;
        return value < pages_;
    }
    Bytes v;
    // Runs at least once so that 0 stores one byte; high zero bytes are dropped, so 0x0012 also
    // stores one, while 0x0100 stores 0x00, 0x01.
    do
    {
        v.push_back(static_cast<uint8_t>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    commands_[p][cmd] = v;
    return true;
}

UBBSIM_MODEL("pmbus", PmbusDevice);

} // namespace ubbsim
