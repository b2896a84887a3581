#pragma once

// The USB network link to the host (the ping worker and the on-read link
// test) and the worker that carries out the reset requests.

#include <string>

namespace wellnessd
{

void VNICPing_Task();
bool TestVNICLink();
void RecoverVNIC();
void ResetRequest_Task();

// The management controller's hard reboot through the BMC state manager;
// false when the request could not be made.
bool RequestHardReboot();

// Reads /etc/wellnessd/settings into the state; one error line when a
// setting is missing or unusable.
void LoadLinkSettings(const std::string& path = "/etc/wellnessd/settings");

} // namespace wellnessd
