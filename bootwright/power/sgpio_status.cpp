/*
 * Reads one status register of the SMC or UBB FPGA over I2C and clears its fault bits by writing
 * ones to them. The public functions differ in bus, address and whether they initialise or check:
 * initialising writes a one to every fault bit, while checking writes back just what it has read.
 * No state is kept here, so a check that returns 1 has also written the clear, and the next check
 * starts afresh.
 */
#include "power/sgpio_status.hpp"

#include "platform/utils.hpp"
#include "power/power_log.hpp"

#include <cstdint>
#include <string>

namespace
{

constexpr uint8_t sgpioStatusRegister = 0xE0;
// Bits 3 and 7 are left out, so a value of 0x88 counts as no fault while 0x10 counts as one.
constexpr uint8_t sgpioFaultBits = 0x77;

bool readSgpioStatus(int& status, const std::string& fpga, int bus, int address,
                     uint8_t& value)
{
    if (WriteReadWithRetry(&status, 3, bus, address, sgpioStatusRegister, 0,
                           nullptr, 1, &value, true,
                           "Power Monitor: Fail to read " + fpga +
                               " FPGA SGPIO status"))
    {
        return true;
    }
    POWER_CONSOLE(ERR) << "Fail to read " << fpga << " FPGA SGPIO status.";
    return false;
}

bool initSgpioStatus(const std::string& fpga, int bus, int address)
{
    POWER_CONSOLE(INFO) << "Initialize the " << fpga << " FPGA SGPIO status.";
    int status = 0;
    uint8_t value = 0;
    if (!readSgpioStatus(status, fpga, bus, address, value))
    {
        return false;
    }
    POWER_CONSOLE(INFO) << fpga
                        << " FPGA SGPIO status before clear it by writing bit "
                           "by 1. Value: 0x"
                        << hex2(value);
    // The OR puts a one in each fault bit whatever was read, for example 0x08 becomes 0x7F.
    const uint8_t clear = value | sgpioFaultBits;
    if (!WriteReadWithRetry(&status, 3, bus, address, sgpioStatusRegister, 1,
                            &clear, 1, &value, true,
                            "Power Monitor: Fail to write/read " + fpga +
                                " FPGA SGPIO status"))
    {
        POWER_CONSOLE(ERR) << "Fail to write/read " << fpga
                           << " FPGA SGPIO status.";
        return false;
    }
    POWER_CONSOLE(INFO) << "Success to clear the bits of " << fpga
                        << " FPGA SGPIO status. Current status: 0x"
                        << hex2(value);
    return true;
}

// Returns -1 if the read fails, 0 if no fault bit is set, 1 if a fault was found and the clear was
// written, and 2 if that write failed.
int checkSgpioFault(const std::string& fpga, int bus, int address)
{
    int status = 0;
    uint8_t value = 0;
    if (!readSgpioStatus(status, fpga, bus, address, value))
    {
        return -1;
    }
    if (!(value & sgpioFaultBits))
    {
        return 0;
    }
    // Writing back the value just read clears just those bits: 0x11 clears bits 0 and 4. A bit
    // that rises after the read is not in the value, so it stays for the next check.
    if (!WriteReadWithRetry(&status, 3, bus, address, sgpioStatusRegister, 1,
                            &value, 0, nullptr, true,
                            "Power Monitor: Fail to clear the fault code in " +
                                fpga + " FPGA SGPIO status"))
    {
        POWER_CONSOLE(ERR) << "Fail to clear the fault code in " << fpga
                           << " FPGA SGPIO status.";
        return 2;
    }
    return 1;
}

} // namespace

bool CheckUBBFPGASgpioFault()
{
    // Only result 0 gives true, so a failed read counts as false just as a found fault does.
    return checkSgpioFault("UBB", 3, 0x56) == 0;
}

int CheckSMCFPGASgpioFault()
{
    return checkSgpioFault("SMC", 12, 0x23);
}

bool InitSMCFPGASgpioStatus()
{
    return initSgpioStatus("SMC", 12, 0x23);
}

bool InitUBBFPGASgpioStatus()
{
    return initSgpioStatus("UBB", 3, 0x56);
}
