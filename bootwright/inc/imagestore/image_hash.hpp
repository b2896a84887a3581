#pragma once

// Digests of image files and byte strings (SHA-384, SHA-256), and the text
// forms in which digests and component identifiers are logged and compared.
// The digest operations leave the caller's buffer as it was when they fail.

#include <cstdint>
#include <sstream>
#include <string>

inline constexpr unsigned sha384Length = 48;

// SHA-384 of the whole file, which must hold at least minimumSize bytes;
// logs the sizes and dumps the digest.
bool CalculateHash(const std::string& path, uint32_t minimumSize,
                   uint8_t* digest);
// SHA-384 of the whole file, quietly.
bool CalculateFileSha384(const std::string& path, uint8_t* digest);
// SHA-256 of bytes as 64 lower-case hexadecimal digits.
bool CalculateSha256Hex(const std::string& bytes, std::string& hex);

std::string BytesToHexString(const uint8_t* bytes, uint32_t count);
// "0x" and at least three lower-case digits: 16 gives "0x010".
std::string ToHexString(int32_t value);
// Replaces the stream's text with the printable bytes up to the first zero
// byte ("." for the others); a null stream is left alone.
void ToPrintableString(const uint8_t* bytes, int32_t count,
                       std::ostringstream* stream);
// "retimer", "retimer-1", "retimer-2"; empty for any other identifier.
std::string RetimerNameFromComponentId(uint32_t componentId);

// The 48-byte hex and character dump of a digest, on standard output.
void DumpDigest(const uint8_t* digest);
