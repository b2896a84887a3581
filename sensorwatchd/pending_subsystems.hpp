#pragma once

// The least forms of what the VR telemetry and the UBB polling will be:
// enough for start-up and the OAM polling to run.

namespace sensorwatchd
{

void initVrTelemetry();
// The UBB polling thread's loop head: follows base power and clears
// basePowerSettling 10 s after each power-on.
void* UBB_Task(void* unused);

} // namespace sensorwatchd
