/*
 * Gives register-style device models their bus behaviour: a pointer that steps through a byte
 * array, with forced bits laid over what a read returns. transfer() moves the pointer and goes
 * through the virtual readReg and writeReg, so a subclass can compute a register or act on a
 * write. Bus reads and peek() both pass through busRead, where applyForce overlays forces_. poke()
 * writes the stored bits and adds a force where the model computes something else.
 */
#include "device.hpp"

#include "parse.hpp"

#include <cerrno>

namespace ubbsim
{

bool Device::force(unsigned /*reg*/, uint8_t /*mask*/, uint8_t /*value*/)
{
    return false;
}

bool Device::release(unsigned /*reg*/)
{
    return false;
}

// Any width other than 2 counts as 1. regs_ is sized from addressBytes_, which must stay declared
// before it.
RegisterDevice::RegisterDevice(unsigned addressBytes) :
    addressBytes_(addressBytes == 2 ? 2 : 1),
    regs_(addressBytes_ == 2 ? 0x10000 : 0x100, 0)
{}

int RegisterDevice::transfer(std::span<Msg> msgs)
{
    for (auto& msg : msgs)
    {
        if (msg.read)
        {
            size_t n = msg.data.size();
            size_t at = 0;
            if (msg.recvLen)
            {
                // The count byte goes in front and uses up no register, so a count of 32 yields 33
                // bytes and moves the pointer by 32.
                n = blockLength(pointer_);
                msg.data.assign(n + 1, 0);
                msg.data[0] = static_cast<uint8_t>(n);
                at = 1;
            }
            for (size_t i = 0; i < n; ++i)
            {
                msg.data[at + i] = busRead(pointer_);
                pointer_ = (pointer_ + 1) % regs_.size();
            }
            continue;
        }
        if (msg.data.size() < addressBytes_)
        {
            continue; // a lone partial pointer byte: nothing to do
        }
        // The pointer outlasts both the message and the transfer, so a write of just the pointer
        // bytes sets where a following read starts.
        pointer_ = msg.data[0];
        if (addressBytes_ == 2)
        {
            pointer_ = (pointer_ << 8) | msg.data[1];
        }
        for (size_t i = addressBytes_; i < msg.data.size(); ++i)
        {
            writeReg(pointer_, msg.data[i]);
            pointer_ = (pointer_ + 1) % regs_.size();
        }
    }
    return 0;
}

uint8_t RegisterDevice::readReg(unsigned reg)
{
    return stored(reg);
}

void RegisterDevice::writeReg(unsigned reg, uint8_t value)
{
    store(reg, value);
}

uint8_t RegisterDevice::busRead(unsigned reg)
{
    return applyForce(reg, readReg(reg));
}

uint8_t RegisterDevice::applyForce(unsigned reg, uint8_t raw)
{
    auto it = forces_.find(reg);
    if (it == forces_.end())
    {
        return raw;
    }
    Force& f = it->second;
    if (!f.sticky)
    {
        // A bit that differs from the last raw value was moved by the model and loses its force:
        // mask 0x06, seen 0x02 and raw 0x06 leave mask 0x02.
        f.mask &= static_cast<uint8_t>(~(raw ^ f.seen));
        f.seen = raw;
    }
    const uint8_t out =
        static_cast<uint8_t>((raw & ~f.mask) | (f.value & f.mask));
    // out is computed by now, which matters because f refers into the erased entry.
    if (f.mask == 0)
    {
        forces_.erase(it);
    }
    return out;
}

std::optional<unsigned> RegisterDevice::peek(unsigned reg)
{
    if (reg >= regs_.size())
    {
        return std::nullopt;
    }
    return busRead(reg);
}

bool RegisterDevice::poke(unsigned reg, unsigned value)
{
    if (reg >= regs_.size() || value > 0xFF)
    {
        return false;
    }
    const uint8_t v = static_cast<uint8_t>(value);
    const uint8_t computed = computedMask(reg);
    store(reg,
          static_cast<uint8_t>((stored(reg) & computed) | (v & ~computed)));
    if (computed != 0)
    {
        const uint8_t now = readReg(reg);
        // With computed bits 0x0F, a poke of 0xA5 and a model that reads 0xA3, differ is 0x06, and
        // the forced read gives 0xA5.
        const uint8_t differ = static_cast<uint8_t>((now ^ v) & computed);
        forces_.erase(reg);
        if (differ != 0)
        {
            forces_[reg] = Force{differ, v, now, false};
        }
    }
    return true;
}

bool RegisterDevice::force(unsigned reg, uint8_t mask, uint8_t value)
{
    if (reg >= regs_.size())
    {
        return false;
    }
    forces_[reg] = Force{mask, value, 0, true};
    return true;
}

bool RegisterDevice::release(unsigned reg)
{
    if (reg >= regs_.size())
    {
        return false;
    }
    forces_.erase(reg);
    return true;
}

void RegisterDevice::clearForces()
{
    forces_.clear();
}

void RegisterDevice::inEffect(const std::string& where,
                              const std::string& /*id*/,
                              std::vector<std::string>& out) const
{
    for (const auto& [reg, f] : forces_)
    {
        out.push_back("reg force " + where + " " + controlHex(reg) + " " +
                      controlHex(f.mask) + " " + controlHex(f.value) +
                      (f.sticky ? "" : " until the model moves it"));
    }
}

} // namespace ubbsim
