#pragma once

// The fuzz targets' transport: ErotMctpSendRecv hands out replies taken
// from the fuzz input, each a 2-byte little-endian length and that many
// bytes.

#include <cstddef>
#include <cstdint>

void setFuzzReplies(const uint8_t* data, size_t size);
