#pragma once

// The CRC variants the product computes, from Boost.CRC.  The simulator
// keeps its own implementations, so that each side checks the other.

#include <boost/crc.hpp>

#include <cstdint>
#include <span>

namespace common::crc
{

// SMBus packet error code: CRC-8, polynomial 0x07, initial value 0, no
// reflection, no final XOR.
using SmbusPec = boost::crc_optimal<8, 0x07, 0x00, 0x00, false, false>;

// CRC-16/UMTS: polynomial 0x8005, initial value 0, no reflection, no
// final XOR.
using Crc16Umts = boost::crc_optimal<16, 0x8005, 0x0000, 0x0000, false, false>;

// The PEC of data, continuing from the PEC of earlier bytes (0 to start):
// with no reflection and no final XOR a PEC is also the running remainder.
inline uint8_t smbusPec(std::span<const uint8_t> data, uint8_t earlier = 0)
{
    SmbusPec pec(earlier);
    pec.process_bytes(data.data(), data.size());
    return pec.checksum();
}

inline uint16_t crc16Umts(std::span<const uint8_t> data)
{
    Crc16Umts crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

} // namespace common::crc
