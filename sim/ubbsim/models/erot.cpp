/*
 * Simulates a device that speaks MCTP over SMBus, from packets on the wire to answered messages.
 * Bytes written by the bus master are checked and joined into messages, a whole request is
 * answered by its type and opcode, and the reply is cut into packets and queued. A thread of the
 * object's own hands the queued packets to the slave hub when they are due. The queue and the stop
 * flag are shared with that thread under lock_. Text requests from the control side change timing
 * and faults, or start messages of their own.
 */
#include "erot.hpp"

#include "../board.hpp"
#include "../options.hpp"
#include "../parse.hpp"
#include "../pec.hpp"
#include "../slave_hub.hpp"
#include "atomic_file.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace ubbsim
{

namespace
{

constexpr uint8_t mctpCommand = 0x0F;
constexpr uint8_t controlType = 0x00;
constexpr uint8_t vendorType = 0x7F;
constexpr size_t vendorHeader = 8; // type, IANA (4), 0, 0, opcode
// Bounds both a joined request and the 0xE0 pattern reply.
constexpr size_t maxMessage = 4224;
constexpr uint8_t statusUnknownOpcode = 1;

// Carries the usage or error text of a bad control request; erotRequest lets it pass on to its own
// caller.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Throws when word i is missing, is not a number or exceeds max, so callers can narrow the result
// to the width they passed as max.
unsigned arg(const std::vector<std::string>& a, size_t i, unsigned max)
{
    auto n = i < a.size() ? parseNumber(a[i]) : std::nullopt;
    if (!n || *n > max)
    {
        throw Failure("bad or missing number");
    }
    return *n;
}

std::string hexText(const Bytes& bytes)
{
    std::string out;
    // Room for a space, two digits and the terminating null.
    char b[4];
    for (uint8_t v : bytes)
    {
        std::snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", v);
        out += b;
    }
    return out;
}

Erot::Fault faultNamed(const std::string& name)
{
    static const std::map<std::string, Erot::Fault> names{
        {"bad-pec", Erot::Fault::badPec},
        {"out-of-order", Erot::Fault::outOfOrder},
        {"truncated", Erot::Fault::truncated},
        {"lost-middle", Erot::Fault::lostMiddle},
    };
    auto it = names.find(name);
    if (it == names.end())
    {
        throw Failure("fault bad-pec|out-of-order|truncated|lost-middle [N]"
                      " | clear");
    }
    return it->second;
}

} // namespace

Erot::Erot(const ModelOptions& options)
{
    Options opts(options);
    bus_ = static_cast<int>(opts.number("bus", 15));
    address_ = static_cast<uint8_t>(opts.number("address", 0x64));
    eid_ = static_cast<uint8_t>(opts.number("eid", 0x94));
    // A payload of 0 would keep packets() from ever advancing, hence the lower limit of 1.
    chunk_ = std::clamp<size_t>(opts.number("packet_payload", 64), 1, 64);
    statePath_ = opts.text("state", "/var/lib/ubbsim/erot.json");
    // What a killed simulator's writes left half-done beside its files.
    common::removeLeftoverTemporaries(statePath_);
    // The saved state is loaded first because its health is the default for the option on the next
    // line; a configured health wins over the saved one.
    state_ = loadErotState(statePath_);
    state_.health = static_cast<uint8_t>(opts.number("health", state_.health));
    resetGuard_ = opts.number("reset_guard", 0x5A5AA5A5);
    componentPage_ = opts.number("component_page", 10);
    tracePage_ = opts.number("trace_page", 190);
    certPortion_ = opts.number("cert_portion", 1024);
    smcResetNotice_ = opts.text("smc_reset_notice", "/run/ubbsim/smc-resets");
    common::removeLeftoverTemporaries(smcResetNotice_);

    // Root-of-trust opcodes: reply data after the status byte.
    addRotCommands();
    // Simulator only: bytes 8-9 (little-endian) ask for that many bytes
    // of pattern, for transfers of any size.
    vendorCommands_[0xE0] = [](const Bytes& request) {
        // A request too short to hold the count asks for 0 bytes. Bytes 00 01 ask for 256.
        size_t n = request.size() >= 10 ? request[8] | request[9] << 8 : 0;
        // Leaves room for the header and the status byte: at most 4224 - 8 - 1 = 4215 pattern
        // bytes.
        n = std::min(n, maxMessage - vendorHeader - 1);
        Bytes data{0};
        for (size_t i = 0; i < n; ++i)
        {
            data.push_back(static_cast<uint8_t>(i));
        }
        return data;
    };
    // MCTP control: Get Endpoint ID.
    controlCommands_[0x02] = [this](const Bytes&) {
        // eid_ is read when the request arrives, so a value set by poke shows up in the next
        // answer.
        return Bytes{0x00, eid_, 0x00, 0x00};
    };
    // Started last, since run() uses the bus number, the queue and the lock at once.
    thread_ = std::thread([this] { run(); });
}

Erot::~Erot()
{
    {
        // Setting the flag under the lock keeps run() from missing the wake-up between its test of
        // stopping_ and its wait. Packets still queued are not delivered.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int Erot::transfer(std::span<Msg> msgs)
{
    // Looks for reads before taking any packet, so a refused transfer leaves no partial message
    // behind.
    for (const Msg& m : msgs)
    {
        if (m.read)
        {
            return -EIO; // MCTP over SMBus only writes
        }
    }
    for (const Msg& m : msgs)
    {
        takePacket(m.data);
    }
    return 0;
}

std::optional<unsigned> Erot::peek(unsigned reg)
{
    // Register 0 stands for the endpoint ID, here and in poke; there are no others.
    return reg == 0 ? std::optional<unsigned>(eid_) : std::nullopt;
}

bool Erot::poke(unsigned reg, unsigned value)
{
    if (reg != 0)
    {
        return false;
    }
    eid_ = static_cast<uint8_t>(value);
    return true;
}

// bytes: command code .. PEC, as the controller received them.
void Erot::takePacket(const Bytes& bytes)
{
    // The PEC also covers the address byte, which the received data lacks, so it is put back in
    // front: address 0x64 becomes 0xC8.
    Bytes wire{static_cast<uint8_t>(address_ << 1)};
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    wireBytesIn_ += wire.size();
    // The shortest packet has 9 bytes: address, command, count, source, four MCTP header bytes and
    // the PEC. The count leaves out address, command, itself and the PEC, hence the + 4. The
    // length test must come first, as the later ones index into the packet. Destination 0 is
    // accepted besides the device's own EID. A packet that fails is counted and dropped without an
    // answer.
    if (wire.size() < 9 || wire[1] != mctpCommand ||
        wire.size() != static_cast<size_t>(wire[2]) + 4 ||
        crc8(0, std::span(wire).first(wire.size() - 1)) != wire.back() ||
        (wire[5] != 0 && wire[5] != eid_))
    {
        ++dropped_;
        return;
    }
    const uint8_t src = wire[3] >> 1;
    const uint8_t flags = wire[7];
    // Flags 0xC8, for example, mean first and last packet in one, sequence 0, tag owner set, tag
    // 0.
    const bool som = flags & 0x80;
    const bool eom = flags & 0x40;
    const uint8_t seq = (flags >> 4) & 3;
    const bool to = flags & 0x08;
    const uint8_t tag = flags & 7;
    // Messages from different sources or with different tags can interleave, each joined under its
    // own key. Source 0x10 with the owner bit and tag 2 gives 0x10A.
    const unsigned key = src << 4 | to << 3 | tag;
    const Bytes chunk(wire.begin() + 8, wire.end() - 1);
    auto it = partials_.find(key);
    if (som)
    {
        // A first packet may carry any sequence number, and it replaces an unfinished message
        // under the same key.
        it = partials_.insert_or_assign(key, Partial{seq, chunk}).first;
    }
    else if (it == partials_.end() || ((it->second.sequence + 1) & 3) != seq ||
             it->second.message.size() + chunk.size() > maxMessage)
    {
        // The sequence counts modulo 4, so 3 is followed by 0. A gap or an oversized message
        // discards what was gathered, and the rest of that message is then dropped too, until a
        // new first packet comes.
        ++dropped_;
        if (it != partials_.end())
        {
            partials_.erase(it);
        }
        return;
    }
    else
    {
        it->second.sequence = seq;
        it->second.message.insert(it->second.message.end(), chunk.begin(),
                                  chunk.end());
    }
    if (eom)
    {
        // The message is moved out before the erase, which would destroy it.
        Bytes message = std::move(it->second.message);
        partials_.erase(it);
        complete(src, wire[6], to, tag, std::move(message));
    }
}

void Erot::complete(uint8_t srcAddress, uint8_t srcEid, bool tagOwner,
                    uint8_t tag, Bytes message)
{
    // Without the owner bit this is a response to a message sent from here. It is kept for
    // "last-response" and never answered.
    if (!tagOwner)
    {
        lastResponse_ = std::move(message);
        return;
    }
    ++requests_;
    // An SMC being reset hears nothing, its reset's answer included.
    if (smcHeld_)
    {
        ++dropped_;
        return;
    }
    // The request is carried out even when silent_ holds back the reply, so opcode counts and
    // queued canned replies still move on. smcHeld_ is tested again in case it was set while the
    // answer was made.
    Bytes reply = answer(message);
    if (!silent_ && !smcHeld_ && !reply.empty())
    {
        send(srcAddress, srcEid, false, tag, reply);
    }
}

// An empty result means that nothing is sent back, as for an unknown message type.
Bytes Erot::answer(const Bytes& request)
{
    if (request.empty())
    {
        return {};
    }
    if (request[0] == vendorType)
    {
        return vendorAnswer(request);
    }
    if (request[0] == controlType)
    {
        return controlAnswer(request);
    }
    return {};
}

Bytes Erot::vendorAnswer(const Bytes& request)
{
    static const Bytes iana{0x00, 0x00, 0x7A, 0x31};
    if (request.size() < vendorHeader ||
        !std::equal(iana.begin(), iana.end(), request.begin() + 1))
    {
        return {};
    }
    // The reply repeats the request's eight header bytes, opcode included; the data that follows
    // begins with the status.
    Bytes reply(request.begin(), request.begin() + vendorHeader);
    const uint8_t opcode = request[7];
    ++counts_[opcode];
    Bytes data;
    std::optional<Bytes> canned;
    // A canned reply is used once and takes the place of the command, whose handler then does not
    // run. When the queue is empty the real command answers again.
    if (auto c = canned_.find(opcode); c != canned_.end() && !c->second.empty())
    {
        canned = std::move(c->second.front());
        c->second.pop_front();
    }
    if (canned)
    {
        data = std::move(*canned);
    }
    else if (auto it = vendorCommands_.find(opcode);
             it != vendorCommands_.end())
    {
        data = it->second(request);
    }
    else
    {
        data = Bytes{statusUnknownOpcode};
    }
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

Bytes Erot::controlAnswer(const Bytes& request)
{
    // The top bit marks a request; a message without it gets no answer.
    if (request.size() < 3 || !(request[1] & 0x80))
    {
        return {};
    }
    // Keeps the instance number and clears the request bit, so 0x85 is answered with 0x05.
    Bytes reply{controlType, static_cast<uint8_t>(request[1] & 0x1F),
                request[2]};
    auto it = controlCommands_.find(request[2]);
    // An unknown command gets the single completion code 0x05, unsupported command.
    const Bytes data =
        it != controlCommands_.end() ? it->second(request) : Bytes{0x05};
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

// Cuts a message into pieces of chunk_ bytes. With 64, a 150-byte message gives 64, 64 and 22,
// with flags 0x80, 0x10 and 0x60 when owner bit and tag are 0. An empty message gives no packets.
std::vector<Bytes> Erot::packets(unsigned address, uint8_t destEid,
                                 bool tagOwner, uint8_t tag,
                                 const Bytes& message) const
{
    std::vector<Bytes> out;
    for (size_t off = 0, i = 0; off < message.size(); off += chunk_, ++i)
    {
        const size_t n = std::min(chunk_, message.size() - off);
        const uint8_t flags = (off == 0 ? 0x80 : 0) |
                              (off + n == message.size() ? 0x40 : 0) |
                              (i & 3) << 4 | (tagOwner ? 0x08 : 0) | (tag & 7);
        // The count byte covers the source address, four MCTP header bytes and the payload, so a
        // full 64-byte piece has 69.
        Bytes p{static_cast<uint8_t>(address << 1),
                mctpCommand,
                static_cast<uint8_t>(n + 5),
                static_cast<uint8_t>(address_ << 1 | 1),
                0x01,
                destEid,
                eid_,
                flags};
        p.insert(p.end(), message.begin() + off, message.begin() + off + n);
        // Taken over the bytes so far, the destination address included, as takePacket checks it.
        p.push_back(crc8(0, p));
        out.push_back(std::move(p));
    }
    return out;
}

void Erot::spoil(std::vector<Bytes>& ps)
{
    if (faultCount_ == 0 || ps.empty())
    {
        return;
    }
    // One count is used per message, even if it has too few packets for the fault to show.
    --faultCount_;
    switch (fault_)
    {
        case Fault::badPec:
            // Only the last packet is damaged; those before it arrive intact.
            ps.back().back() ^= 0xFF;
            break;
        case Fault::outOfOrder:
            if (ps.size() > 1)
            {
                std::swap(ps[0], ps[1]);
            }
            break;
        case Fault::truncated:
            // Removes the PEC byte, leaving the count and payload as they were.
            ps.back().pop_back();
            break;
        case Fault::lostMiddle:
            // Needs three packets, so that the first and the last still arrive around the gap.
            if (ps.size() > 2)
            {
                ps.erase(ps.begin() + 1);
            }
            break;
        case Fault::none:
            break;
    }
}

void Erot::send(unsigned address, uint8_t destEid, bool tagOwner, uint8_t tag,
                const Bytes& message)
{
    auto ps = packets(address, destEid, tagOwner, tag, message);
    spoil(ps);
    // Counted after spoil(), so a lost packet or a cut byte is not included.
    for (const auto& p : ps)
    {
        wireBytesOut_ += p.size();
    }
    // Real time, like the requester's time-outs: the MCTP exchange is not
    // a board timing that UBB_TIME_SCALE shortens.
    auto due =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_);
    const auto gap = std::chrono::milliseconds(gapMs_);
    {
        // The first packet waits for the delay alone and the gap is added after it: delay 100 and
        // gap 5 give 100, 105 and 110 ms. The lock keeps the packets of one message together in
        // the queue.
        std::lock_guard guard(lock_);
        for (auto& p : ps)
        {
            outgoing_.push_back(Outgoing{due, address, std::move(p)});
            due += gap;
        }
    }
    wake_.notify_all();
}

// Delivers queued packets when due, in order.
void Erot::run()
{
    std::unique_lock guard(lock_);
    while (!stopping_)
    {
        if (outgoing_.empty())
        {
            // The wait has no condition of its own; the loop tests the stop flag and the queue
            // again after any wake-up.
            wake_.wait(guard);
            continue;
        }
        // Only the front packet's time counts, so a later message that is due sooner still waits
        // behind it.
        if (std::chrono::steady_clock::now() < outgoing_.front().due)
        {
            wake_.wait_until(guard, outgoing_.front().due);
            continue;
        }
        SlaveHub& hub = SlaveHub::instance();
        // While the hub's queue for this address is full, the packet stays at the front and is
        // tried again after 200 microseconds, or sooner if woken.
        if (hub.queued(bus_, outgoing_.front().address) >= hub.queueDepth)
        {
            wake_.wait_for(guard, std::chrono::microseconds(200));
            continue;
        }
        Outgoing next = std::move(outgoing_.front());
        outgoing_.erase(outgoing_.begin());
        // Delivery runs without the lock, so send() can queue more meanwhile. The packet was
        // already taken off the queue, which keeps the front entry from being used after the
        // unlock.
        guard.unlock();
        SlaveHub::instance().deliver(bus_, next.address,
                                     std::move(next.packet));
        guard.lock();
    }
}

std::string Erot::control(const std::vector<std::string>& a)
{
    // Word 1 picks the operation and its arguments start at word 2. Requests that only change
    // something return an empty string.
    const std::string op = a.size() > 1 ? a[1] : "";
    if (op == "silent")
        silent_ = arg(a, 2, 1) != 0;
    else if (op == "delay")
        delayMs_ = arg(a, 2, 600000);
    else if (op == "gap")
        gapMs_ = arg(a, 2, 600000);
    else if (op == "packet-payload")
        chunk_ = arg(a, 2, 64) == 0 ? 64 : arg(a, 2, 64);
    else if (op == "health")
    {
        state_.health = static_cast<uint8_t>(arg(a, 2, 0xFF));
        saveState();
    }
    else if (op == "fault" && a.size() > 2 && a[2] == "clear")
        faultCount_ = 0;
    else if (op == "fault")
    {
        fault_ = faultNamed(a.size() > 2 ? a[2] : "");
        // The fault applies to the next N messages sent, one if N is left out.
        faultCount_ = a.size() > 3 ? arg(a, 3, 1000) : 1;
    }
    else if (op == "set-eid" || op == "send")
    {
        // The target is the first slave registered on the bus, looked up anew for each request.
        auto slave = SlaveHub::instance().firstSlave(bus_);
        if (!slave)
        {
            throw Failure("no slave device on the bus");
        }
        if (op == "set-eid")
        {
            // As bus owner: Set Endpoint ID, operation (default 0 = set).
            const auto eid = static_cast<uint8_t>(arg(a, 2, 0xFF));
            const auto operation =
                static_cast<uint8_t>(a.size() > 3 ? arg(a, 3, 0xFF) : 0);
            // The tag runs from 0 to 7 and around again. The old response is cleared first, so
            // "last-response" cannot show an earlier answer as the one to this request.
            ownerTag_ = (ownerTag_ + 1) & 7;
            lastResponse_.clear();
            // 0x80 marks a request and 0x01 is Set Endpoint ID. It goes to EID 0, since the slave
            // may not have an ID yet.
            send(*slave, 0, true, ownerTag_,
                 Bytes{controlType, 0x80, 0x01, operation, eid});
        }
        else
        {
            // send EID TO TAG BYTE...: an unprompted message to the slave.
            Bytes message;
            // With no bytes after the tag the message is empty and nothing is queued.
            for (size_t i = 5; i < a.size(); ++i)
            {
                message.push_back(static_cast<uint8_t>(arg(a, i, 0xFF)));
            }
            send(*slave, static_cast<uint8_t>(arg(a, 2, 0xFF)),
                 arg(a, 3, 1) != 0, static_cast<uint8_t>(arg(a, 4, 7)),
                 message);
        }
    }
    else if (op == "last-response")
        return hexText(lastResponse_);
    else if (op == "stats")
        return "requests " + std::to_string(requests_) + " dropped " +
               std::to_string(dropped_) + " wire-in " +
               std::to_string(wireBytesIn_) + " wire-out " +
               std::to_string(wireBytesOut_);
    else if (op == "resets")
        return std::to_string(SlaveHub::instance().resets(bus_));
    else if (auto value = rotControl(a))
        return *value;
    else if (auto value = smcResetControl(a))
        return *value;
    else
        throw Failure(
            "erot silent 0|1 | delay MS | gap MS | packet-payload N"
            " | health V | fault KIND [N] | set-eid EID [OP] |"
            " send EID TO TAG BYTE... | last-response | stats | resets |"
            " state [get|reset|set KEY JSON] | certs FILE|clear |"
            " tracelog N [SEV] [OVERFLOW] | reply OPCODE BYTE...|clear |"
            " count OPCODE | page components|trace|certs N |"
            " smc-reset [restart|return|now|done]");
    return "";
}

std::string erotRequest(Board& board, const std::vector<std::string>& args)
{
    // Only the first such device on the board can be reached by control requests.
    Erot* erot = board.findFirst<Erot>();
    if (erot == nullptr)
    {
        return "error no erot on this board";
    }
    const std::string value = erot->control(args);
    return value.empty() ? "ok" : "ok " + value;
}

void Erot::inEffect(const std::string& /*where*/, const std::string& /*id*/,
                    std::vector<std::string>& out) const
{
    // Has no entry for Fault::none, so the test before names.at() is needed to keep it from
    // throwing.
    static const std::map<Fault, const char*> names{
        {Fault::badPec, "bad-pec"},
        {Fault::outOfOrder, "out-of-order"},
        {Fault::truncated, "truncated"},
        {Fault::lostMiddle, "lost-middle"},
    };
    if (silent_)
        out.push_back("erot silent 1");
    if (delayMs_ != 0)
        out.push_back("erot delay " + std::to_string(delayMs_));
    if (gapMs_ != 0)
        out.push_back("erot gap " + std::to_string(gapMs_));
    if (faultCount_ != 0 && fault_ != Fault::none)
        out.push_back(std::string("erot fault ") + names.at(fault_) + " " +
                      std::to_string(faultCount_));
    for (const auto& [opcode, replies] : canned_)
    {
        // An opcode whose canned replies are used up keeps its empty entry, which is not reported.
        if (!replies.empty())
            out.push_back("erot reply " + controlHex(opcode) + " (" +
                          std::to_string(replies.size()) + " queued)");
    }
}

UBBSIM_MODEL("erot", Erot);

} // namespace ubbsim
