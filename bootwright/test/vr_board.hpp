#pragma once

// The board as the VR service tests see it: the FRU EEPROMs' contents, the
// FRU inventory's rescans, the VR_Info properties, runs that end in a
// boot halt, and railflash at its real path.

#include "vr/vr_service.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vr_board
{

// FRU EEPROM bus of OAM n; the UBB's is 14.
unsigned oamFruBus(int n);
inline constexpr unsigned ubbFruBus = 14;

// One field of the FRU EEPROM at 0x50 of bus ("" leaves a MultiRecord
// field out).
void setFru(unsigned bus, const std::string& field, const std::string& text);
// Every FRU as the board description has it (VR design 1, thermal model
// or airflow 1), faults cleared; then a full rescan.
void defaultFrus();
// Designs for all eight OAMs and the UBB; then a full rescan.
void designedFrus(const std::string& oamDesign, const std::string& ubbDesign);
void rescanAll();

// A property of a VR_Info board interface ("OAM_3", "UBB").
std::string vrInfo(const std::string& board, const std::string& property);
// A property of SecureImageInfo.VR.
std::string vrImage(const std::string& property);

// What a run that ends in BootFailure left: whether the boot critical
// section was posted (once) and the console texts (without prefixes).
struct Halt
{
    bool posted = false;
    std::vector<std::string> console;
};
// Runs fn with a fresh semaphore (value 0) on a thread of its own, which
// is expected to park there for good.
Halt runUntilHalt(const std::function<void(sem_t*)>& fn);

// The journal's BootFailure entries so far.
size_t bootFailureEntries();

// /usr/sbin/railflash is the built railflash, through an overlay of
// /usr/sbin in the test's mount namespace.
void installRailflash();

// A scratch copy of a railflash fixture folder.
std::string railflashFixture(const std::string& name);

} // namespace vr_board
