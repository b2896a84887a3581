// Owns bootwright's bus name with only the VR folders reportseed reads, in
// the shape a test asks for:
//   bootwright-double folders OAM_DIR UBB_DIR   VR_CONFIG_DIR as strings
//   bootwright-double absent                    no VR_CONFIG_DIR property
//   bootwright-double number                    VR_CONFIG_DIR an int32
//   bootwright-double error                     reading it fails

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try
    {
        auto bus = sdbus::createSystemBusConnection();
        auto vrInfo = sdbus::createObject(
            *bus, "/xyz/openbmc_project/Bootwright/VR_Info");
        const std::string prefix = "xyz.openbmc_project.Bootwright.VR_Info.";
        // Walks the folder arguments along with the boards: argv[2] is for OAM_0 and argv[3] for
        // UBB. One left out becomes an empty string.
        int n = 2;
        for (const std::string board : {"OAM_0", "UBB"})
        {
            const std::string interface = prefix + board;
            const std::string folder = argc > n ? argv[n] : "";
            ++n;
            if (mode == "folders")
            {
                // The getter runs later, inside the event loop, so it must hold its own copy of
                // folder, which ends with this iteration.
                vrInfo->registerProperty("VR_CONFIG_DIR")
                    .onInterface(interface)
                    .withGetter([folder] { return folder; });
            }
            else if (mode == "number")
            {
                vrInfo->registerProperty("VR_CONFIG_DIR")
                    .onInterface(interface)
                    .withGetter([] { return int32_t{7}; });
            }
            else if (mode == "error")
            {
                vrInfo->registerProperty("VR_CONFIG_DIR")
                    .onInterface(interface)
                    .withGetter([]() -> std::string {
                        // sdbus-c++ sends an error thrown by a getter back to the reader as a
                        // D-Bus error reply.
                        throw sdbus::Error(
                            "org.freedesktop.DBus.Error.AccessDenied",
                            "not now");
                    });
            }
            else
            {
                // Any other mode, absent included, still registers a property, so that the
                // interface exists and just VR_CONFIG_DIR is missing from it.
                vrInfo->registerProperty("HW_DESIGN")
                    .onInterface(interface)
                    .withGetter([] { return std::string("X"); });
            }
        }
        // The object is published once all properties are registered, and the name is requested
        // last, so a client that sees the name finds the object in place.
        vrInfo->finishRegistration();
        bus->requestName("xyz.openbmc_project.Bootwright");
        // Blocks while the double serves requests; the process normally stays here until it is
        // ended from outside.
        bus->enterEventLoop();
    }
    catch (const sdbus::Error& e)
    {
        std::fprintf(stderr, "bootwright-double: %s\n", e.what());
        return 1;
    }
    return 0;
}
