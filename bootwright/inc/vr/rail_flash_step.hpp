#pragma once

// The VR update switch of a boot and the UBB regulator step of the
// start-up.  UBBRailFlashProcess itself is declared with the secure-boot
// service (secure_boot.hpp).

struct SecureBootService;

// Sets the update-enabled switch of both VR jobs from the flag files in
// /var/lib/bootwright; true when the force file forced the update or the
// enable file was read.
bool CheckRailFlashEnabled(SecureBootService& service);
