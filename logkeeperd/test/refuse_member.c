// Preloaded into logkeeperd to make the D-Bus binding refuse one method
// registration, as it refuses a member name it finds invalid.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

int sd_bus_member_name_is_valid(const char* name)
{
    static int (*real)(const char*);
    const char* refused = getenv("REFUSED_DBUS_MEMBER");
    if (refused != NULL && name != NULL && strcmp(name, refused) == 0)
    {
        return 0;
    }
    if (real == NULL)
    {
        // POSIX's way to turn dlsym's object pointer into a function one.
        void* symbol = dlsym(RTLD_NEXT, "sd_bus_member_name_is_valid");
        memcpy(&real, &symbol, sizeof(real));
    }
    return real(name);
}
