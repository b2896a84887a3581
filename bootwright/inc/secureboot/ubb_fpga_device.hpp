#pragma once

// The UBB FPGA's configuration flash (partitions A and B): its read-back
// (ReadUBBFPGA, in imagestore/image_store.hpp), the eROT's verification of
// the active partition, and the programming of images staged in the store.

#include <string>

class ImageProcessStrategy;

inline constexpr const char* ubbFpgaBurnScript = "/usr/sbin/gatearray-burn.sh";

// Reads both partitions, hashes the active one into activeHash and has the
// eROT verify it; true when both were read and the eROT accepted.
bool VerifyUBBFPGAImage(ImageProcessStrategy& strategy);

// Programs the images staged at /var/lib/images/{A,B}/ubb-fpga.bin into
// their partitions (A first) with the "UBB_FPGA" BKC text as the version,
// deleting each once programmed; true when all were or none waited.
bool PostUpdateUBBFPGA();
