// Stand-in for bootwright's power status, for tests of its peers that run
// without bootwright: owns "xyz.openbmc_project.Bootwright" with the two
// Power_Status properties, writable so that tests can switch them.
//   bootwright_standin STANDBY BASE      (each "On" or "Off")

#include <sdbus-c++/sdbus-c++.h>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: bootwright_standin STANDBY BASE\n";
        return 2;
    }
    const std::string intf = "xyz.openbmc_project.Bootwright.Power_Status";
    std::string standby = argv[1];
    std::string base = argv[2];

    auto conn = sdbus::createSystemBusConnection();
    auto object = sdbus::createObject(*conn, "/xyz/openbmc_project/Bootwright");
    auto property = [&](const char* name, std::string& value) {
        object->registerProperty(name)
            .onInterface(intf)
            .withGetter([&value] { return value; })
            .withSetter([&, name](const std::string& v) {
                value = v;
                object->emitPropertiesChangedSignal(intf, {name});
            });
    };
    property("StandbyPowerStatus", standby);
    property("BasePowerStatus", base);
    object->finishRegistration();
    conn->requestName("xyz.openbmc_project.Bootwright");
    conn->enterEventLoop();
}
