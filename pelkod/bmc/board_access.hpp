#pragma once

// pelkod's own board operations outside the JTAG device: byte-level I2C
// transfers, the UBB FPGA's OAM status and JTAG multiplexer, and GPIO
// lines by name.

#include <cstdint>
#include <string>

namespace bmc
{

inline constexpr int ubbFpgaBus = 3;
inline constexpr int ubbFpgaAddress = 0x56; // UBB_FPGA_REGS
inline constexpr uint8_t regJtagMux = 0x50;
inline constexpr uint8_t regTulkaSelect = 0x51;
inline constexpr uint8_t regPowerGood = 0x61;
inline constexpr uint8_t regPresence = 0x63;

// 0 success, 1 open, 2 slave address, 3 write, 4 read failed.
int boardI2cTransfer(int bus, int address, int writeCount,
                     const uint8_t* writeBytes, int readCount,
                     uint8_t* readBuffer);
int oamStatusRead(uint8_t& presence, uint8_t& powerGood);
int jtagMuxEnable();

// The line's value, or -1.
int getGPIOValue(const std::string& lineName);
// 1 on success, 0 on failure.
int setGPIOValue(const std::string& lineName, int value);
bool gpioLineExists(const std::string& lineName);

} // namespace bmc
