// bootwright: sequences the UBB's standby and base power, runs its secure
// boot and publishes the power status.

#include "boot_critical_section.hpp"
#include "boot_order.hpp"

int main()
{
    sem_t* section = OpenBootCriticalSection();
    EnterBootCriticalSection(section);
    RunBoot(section);
}
