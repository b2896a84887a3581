#pragma once

// The eROT's anti-rollback commit and its automatic-commit setting, as the
// D-Bus methods of the eROT's secure-image interface run them.  Results are
// the eROT's status (255: the command was not carried out); the wrappers
// report every failure.

#include "secureboot/boot_section.hpp"

// Commits, then on status 0 writes the SVN revocation events.
int CommitAntiRollback(const BootSectionHandle& handle);
// Any non-zero enable counts as on.
int ApplyAutoARBCommit(const BootSectionHandle& handle, bool enable);

struct AutoArbSetting
{
    int status = 0;
    bool enabled = false; // false whenever status is not 0
};
AutoArbSetting ReadAutoARBCommit(const BootSectionHandle& handle);
