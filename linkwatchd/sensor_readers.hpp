#pragma once

// The read functions behind the sensor names: a function of the retimer
// index (the record's Num) giving a double, NaN for no reading.

#include <functional>
#include <map>
#include <string>

namespace phosphor::retimer
{

using SensorReader = std::function<double(int)>;

// RETIMER_<n>_TEMP, RETIMER_MAX_TEMP, RETIMER_MAX_VR_TEMP.
const std::map<std::string, SensorReader>& tempSensorReaders();
// RETIMER_<n>_LINK_STATE | _RATE | _WIDTH | _MIN_FOM | _RECOVERY_COUNT.
const std::map<std::string, SensorReader>& linkSensorReaders();

// The link record's fields, as fresh as the last LINK_STATE poll; rate
// and width hold their normal value for three deviating polls.
double readLinkRate(int n);
double readLinkWidth(int n);
double readLinkMinFom(int n);
double readLinkRecoveryCount(int n);

} // namespace phosphor::retimer
