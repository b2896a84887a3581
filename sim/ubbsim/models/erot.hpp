#pragma once

// The eROT's MCTP endpoint on the SMBus: it takes MCTP-over-SMBus packets
// written to its address, reassembles requests and answers them through
// the requester's slave queue (SlaveHub), packet by packet from a thread
// of its own, so replies arrive while the requester waits.  Commands are
// tables (control messages, vendor opcodes) to be extended with the
// root-of-trust command set.

#include "../device.hpp"
#include "../registry.hpp"
#include "erot_state.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ubbsim
{

class Erot : public Device
{
  public:
    // Ways to spoil the next replies (control "erot fault").
    enum class Fault
    {
        none,
        badPec,     // last packet's PEC wrong
        outOfOrder, // first two packets swapped
        truncated,  // last packet one byte short of its byte count
        lostMiddle, // second packet never sent
    };

    explicit Erot(const ModelOptions& options);
    ~Erot() override;

    int transfer(std::span<Msg> msgs) override;
    std::optional<unsigned> peek(unsigned reg) override;
    void inEffect(const std::string& where, const std::string& id,
                  std::vector<std::string>& out) const override;

    bool poke(unsigned reg, unsigned value) override;

    // Control side; each returns the reply value or throws.
    std::string control(const std::vector<std::string>& args);

  private:
    struct Partial
    {
        uint8_t sequence = 0;
        Bytes message;
    };
    struct Outgoing
    {
        std::chrono::steady_clock::time_point due;
        unsigned address;
        Bytes packet;
    };
    using Handler = std::function<Bytes(const Bytes& request)>;

    void takePacket(const Bytes& bytes);
    void complete(uint8_t srcAddress, uint8_t srcEid, bool tagOwner,
                  uint8_t tag, Bytes message);
    Bytes answer(const Bytes& request);
    Bytes vendorAnswer(const Bytes& request);
    Bytes controlAnswer(const Bytes& request);
    void send(unsigned address, uint8_t destEid, bool tagOwner, uint8_t tag,
              const Bytes& message);
    std::vector<Bytes> packets(unsigned address, uint8_t destEid, bool tagOwner,
                               uint8_t tag, const Bytes& message) const;
    void spoil(std::vector<Bytes>& packets);
    void run();

    // The root-of-trust command set (erot_commands.cpp).
    void addRotCommands();
    void saveState();
    Bytes fixedLength(const Bytes& request, size_t length,
                      const std::function<Bytes()>& then);
    Bytes imageVerify(const Bytes& request);
    Bytes systemReset(const Bytes& request);
    Bytes componentInfo(const Bytes& request, uint8_t format);
    Bytes traceLog(const Bytes& request);
    Bytes certificateChain(const Bytes& request);
    std::optional<std::string> rotControl(const std::vector<std::string>& a);

    // What a system reset does to the SMC (erot_smc_reset.cpp).
    void bootFromSelectedSide();
    bool restartSmcAtReset();
    std::optional<std::string> smcResetControl(
        const std::vector<std::string>& a);
    bool smcRestart_ = false; // control "erot smc-reset restart|return"
    bool smcHeld_ = false;    // reset, not yet restarted: nothing answered
    unsigned smcResets_ = 0;
    std::string smcResetNotice_;

    int bus_;
    uint8_t address_;
    uint8_t eid_;
    size_t chunk_;
    ErotState state_;
    std::string statePath_;
    uint32_t resetGuard_;
    size_t componentPage_;
    size_t tracePage_;
    size_t certPortion_;
    // control "erot reply"; an empty entry ("pass") answers as usual.
    std::map<uint8_t, std::deque<std::optional<Bytes>>> canned_;
    std::map<uint8_t, unsigned> counts_; // requests per opcode
    std::map<uint8_t, Handler> vendorCommands_;
    std::map<uint8_t, Handler> controlCommands_;
    std::map<unsigned, Partial> partials_; // by source address and tag

    bool silent_ = false;
    unsigned delayMs_ = 0;
    unsigned gapMs_ = 0;
    Fault fault_ = Fault::none;
    unsigned faultCount_ = 0;
    uint8_t ownerTag_ = 0;
    Bytes lastResponse_;
    unsigned requests_ = 0;
    unsigned dropped_ = 0;
    // Bytes on the SMBus, address byte included, each way (packets in, and
    // packets out as sent): what a bus-time floor is computed from.
    uint64_t wireBytesIn_ = 0;
    uint64_t wireBytesOut_ = 0;

    std::mutex lock_; // guards the outgoing queue (the thread's share)
    std::condition_variable wake_;
    std::vector<Outgoing> outgoing_;
    bool stopping_ = false;
    std::thread thread_;
};

class Board;
// The control requests "erot ..." (see MODELS.md).
std::string erotRequest(Board& board, const std::vector<std::string>& args);

} // namespace ubbsim
