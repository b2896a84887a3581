#pragma once

// The boot's outcome event, written once the persistent log partition can
// be used, on a thread of its own.

#include <string>

struct SecureBootService;

inline constexpr const char* logNvPath = "/run/initramfs/log_nv";

// Waits (without bound) for the log partition, then writes "BootSuccess"
// with the outcome text, or "BootFailure" when the partition cannot be
// listed, and the time the first access took.  A thread body.
void CheckLogNvAccess(std::string outcome);

// Starts CheckLogNvAccess with a copy of the text on a detached thread.
void StartLogNvCheck(SecureBootService& service, const std::string& outcome);
