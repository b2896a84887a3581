#pragma once

// The RetimerSDK objects for outside clients: link-state dump requests at
// /xyz/openbmc_project/RetimerSDK/LTSSM and the library and firmware
// versions at /xyz/openbmc_project/RetimerSDK/Version; and the dump worker
// that carries accepted requests out.

struct sd_bus;

namespace phosphor::retimer
{

inline constexpr int ltssmAllRetimers = 255;

// Registers both objects on bus and announces them with their values; 0
// on success.
int SetupRetimerDbus(sd_bus* bus);

// The dump worker's body: one request per post of ltssmSemaphore.
[[noreturn]] void ltssmWorker();

void dumpRetimerLtssm(int n);
void dumpAllRetimersLtssm();

} // namespace phosphor::retimer
