#pragma once

// The LPC POST-code reader: each FIFO read takes a snapshot of the KCS
// device's record of the codes the host wrote to the POST port.

#include "hal/lpc.hpp"

#include <array>
#include <cstddef>

namespace bmc
{

inline constexpr unsigned long kcsPostCodeRequest = 0x1556;

// The snapshot's layout: a u16 record count, 1024 records of 10 bytes
// (+2 the exclusive end index of its codes, +6 and +8 the time words),
// then the 4096 code bytes.
struct KcsSnapshot
{
    static constexpr size_t size = 14340;
    static constexpr size_t maxRecords = 1024;
    static constexpr size_t recordsAt = 2;
    static constexpr size_t recordSize = 10;
    static constexpr size_t codesAt = 10244;
    static constexpr size_t codeBytes = 4096;
    std::array<uint8_t, size> bytes{};
};

// The entries of a snapshot.  Record counts and end indexes beyond the
// buffer are held to it (one level-1 line); nothing outside it is read.
void snapshotEntries(const KcsSnapshot& s,
                     std::list<pelko::hal::PostCodeEntry>& entries);
// The FIFO count the adapter reports for a snapshot.
int snapshotStatusCount(const KcsSnapshot& s);

class LpcPostCodeHw :
    public pelko::hal::ILpcPostCode,
    public pelko::hal::ILpcPostCode_fifo
{
  public:
    int enableSet(bool enable) override;
    int enableGet(bool& enable) override;
    int postCodeGet(int& code) override;
    int portSet(int port) override;
    int portGet(int& port) override;
    int passiveSet(bool passive) override;
    int passiveGet(bool& passive) override;
    int headerConnectedGet(bool& connected) override;

    int fifoGet(std::list<pelko::hal::PostCodeEntry>& entries) override;
    int fifoClear() override;
    int fifoStatusGet(int& count, bool& overflow, bool& full,
                      bool& empty) override;
    int fifoStatusClear() override;
    int fifoOptionsGet(int& size, bool& circular, bool& discard,
                       bool& autoReset) override;
    int fifoCircularSet(bool circular) override;
    int fifoDiscardSet(bool discard) override;
    int fifoAutoResetSet(bool autoReset) override;

  protected:
    // Fills the snapshot; 0, or 1006 when the device cannot be opened.
    virtual int takeSnapshot(KcsSnapshot& s);

  private:
    bool enabled_ = false;
    int port_ = 0x80;
    bool passive_ = false;
    bool circular_ = true;
    bool discard_ = false;
    bool autoReset_ = false;
};

} // namespace bmc
