/*
 * Fills registers from the JSON options and adds write-one-to-clear behaviour on top of the base
 * register store. A register in the set loses the bits written as 1; others take the value as is.
 */
#include "regfile.hpp"

#include "../options.hpp"

#include <stdexcept>

namespace ubbsim
{

void loadInit(RegisterDevice& dev, const ModelOptions& options)
{
    Options opts(options);
    auto it = opts.json().find("init");
    if (it == opts.json().end())
    {
        return;
    }
    for (const auto& [reg, value] : it->items())
    {
        // The first refused register aborts construction, naming its key.
        if (!dev.poke(toNumber(nlohmann::json(reg)), toNumber(value)))
        {
            throw std::runtime_error("bad init register " + reg);
        }
    }
}

RegisterFile::RegisterFile(const ModelOptions& options) :
    RegisterDevice(Options(options).number("address_bytes", 1))
{
    // Runs while the write-one-to-clear set is still empty, so initial values meet no such
    // register.
    loadInit(*this, options);
    Options opts(options);
    auto it = opts.json().find("w1c");
    if (it != opts.json().end())
    {
        for (const auto& reg : *it)
        {
            writeOneToClear_.insert(toNumber(reg));
        }
    }
}

void RegisterFile::writeReg(unsigned reg, uint8_t value)
{
    if (writeOneToClear_.contains(reg))
    {
        // Stored 0x0F with 0x05 written leaves 0x0A; writing 0 changes nothing.
        store(reg, stored(reg) & static_cast<uint8_t>(~value));
        return;
    }
    store(reg, value);
}

UBBSIM_MODEL("regfile", RegisterFile);

} // namespace ubbsim
