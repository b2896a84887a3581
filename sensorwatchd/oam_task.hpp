#pragma once

namespace sensorwatchd
{

// The OAM polling thread's body (never returns).
void* OAM_Task(void* unused);
// The telemetry readiness value the task last published; the fallback
// timer sets it too.
void setTelemetryReadyProperty(bool value);

} // namespace sensorwatchd
