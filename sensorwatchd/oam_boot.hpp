#pragma once

// Whether an OAM's firmware is up: its security processor's mailbox reads
// 0xBA.  A booted OAM that stops answering has reset; one that never
// answers is given up on 120 s after its wait began and treated as booted.

#include "reading_store.hpp"

#include <atomic>
#include <cstdint>

namespace sensorwatchd
{

extern PerOam<uint8_t> oam_not_booted;
extern PerOam<uint8_t> oam_not_booted_prev;
extern PerOam<bool> oam_boot_continued;
extern PerOam<int64_t> oam_boot_wait_start; // ns of the (scaled) steady clock

int64_t steadyNowNs();
bool checkOamBooted(unsigned oam);

} // namespace sensorwatchd
