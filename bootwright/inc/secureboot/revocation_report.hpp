#pragma once

// The key and SVN revocation states of the active images, and the check
// of the eROT's backup copy of the SMC FPGA image, as events.

struct SecureBootService;
struct BootSectionHandle;

// Reads the component information afresh into the service, refreshes the
// published information of every active component and writes its key and
// SVN revocation events.  An unreadable list halts the boot.
void ReportRevocationState(SecureBootService& service);
// The same through another handle; false (after "Get_Component_Info
// fail.") when the list could not be read and the handle does not halt.
bool ReportRevocationState(SecureBootService& service,
                           const BootSectionHandle& handle);

// After the boot is over: the revocation report, then one non-fatal error
// event for a missing backup copy of the SMC FPGA image and one for each
// backup copy whose payload hash the eROT did not confirm.  An unreadable
// list only skips the report: the boot it follows stays as it ended.
void ReportErotNonFatalErrors(SecureBootService& service);
