#pragma once

// The OAMs' power-manager devices (component 0x800), reached through
// fusewarden: the check of their image hashes against the stored image and
// their programming with fusewarden's tool.

#include <string>

struct SecureBootService;

inline constexpr const char* rmToolPath = "/usr/bin/fusewarden";
inline constexpr const char* rmVersionTextName = "RM";

// True when each of the eight devices reports the SHA-256 of the whole
// image file; the devices' function areas are looked up again first.
bool CheckRMHash(const std::string& imagePath);

// Asks fusewarden to find every device's function areas again; failures
// are only logged.
void RefreshRMFunctionAreas();

// Programs every present device with imagePath and the version of the
// boot side's header, which it leaves in the "RM" version text; true when
// fusewarden's tool ended with status 0.
bool UpdateRMC(SecureBootService& service, const std::string& imagePath);
