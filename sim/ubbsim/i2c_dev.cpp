/*
 * Turns a client's i2c-dev calls into transfers on the board's device models, applying injected
 * faults and PEC on the way. smbus(), rdwr(), read() and write() build Msg lists and pass them to
 * transact(), which ticks the board, counts down scripted failures, finds the device and records
 * the outcome. deviceTransfer() runs the model and shapes its reply. The slave address and PEC
 * flag are kept in OpenFile, so setSlave has to come before the calls that use them; rdwr()
 * carries its own addresses. Errors travel back as negative errno values.
 */
#include "i2c_dev.hpp"

#include "models/gpu.hpp"
#include "pec.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ubbsim
{

namespace
{

// rdwr() refuses a longer message, while read() and write() shorten the request to this.
constexpr size_t maxTransfer = 8192;

// The address as the wire carries it, with the direction in bit 0: a read from 0x48 gives 0x91.
uint8_t addressByte(unsigned address, bool read)
{
    return static_cast<uint8_t>(address << 1 | (read ? 1 : 0));
}

// PEC over every message of a transfer as the wire carries it.
uint8_t transferPec(unsigned address, std::span<const Msg> msgs)
{
    uint8_t crc = 0;
    for (const auto& msg : msgs)
    {
        // Each message brings its own address byte, so a write followed by a read puts the address
        // into the checksum twice.
        const uint8_t a = addressByte(address, msg.read);
        crc = crc8(crc, {&a, 1});
        crc = crc8(crc, msg.data);
    }
    return crc;
}

std::string hexBytes(const Bytes& bytes)
{
    std::string out;
    char buf[4];
    for (uint8_t b : bytes)
    {
        std::snprintf(buf, sizeof buf, " %02x", b);
        out += buf;
    }
    return out;
}

std::string describe(std::span<const Msg> msgs, bool done)
{
    std::string out;
    for (const auto& msg : msgs)
    {
        if (!out.empty())
        {
            out += ", ";
        }
        // After a failure the buffer holds no valid reply, so only its length is shown: "w 10,
        // r[1]" where success would give "w 10, r ab".
        if (msg.read && !done)
        {
            out += "r[";
            out += std::to_string(msg.data.size());
            out += "]";
        }
        else
        {
            out += msg.read ? "r" : "w";
            out += hexBytes(msg.data);
        }
    }
    return out;
}

bool hasRead(std::span<const Msg> msgs)
{
    for (const auto& msg : msgs)
    {
        if (msg.read)
        {
            return true;
        }
    }
    return false;
}

const char* errorName(int rc)
{
    switch (-rc)
    {
        case ENXIO:
            return " !nack";
        case EBADMSG:
            return " !badpec";
        // Covers -EAGAIN from a lost arbitration too.
        default:
            return " !eio";
    }
}

Msg writeMsg(Bytes data)
{
    return Msg{false, false, std::move(data)};
}

Msg readMsg(size_t n, bool recvLen = false)
{
    return Msg{true, recvLen, Bytes(n, 0)};
}

} // namespace

// Ten-bit addressing is left out, in line with setSlave() and rdwr(), which refuse addresses above
// 0x7F.
unsigned long I2cDev::functionality()
{
    return I2C_FUNC_I2C | I2C_FUNC_SMBUS_PEC | I2C_FUNC_SMBUS_QUICK |
           I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
           I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL |
           I2C_FUNC_SMBUS_BLOCK_DATA | I2C_FUNC_SMBUS_BLOCK_PROC_CALL |
           I2C_FUNC_SMBUS_I2C_BLOCK;
}

int I2cDev::setSlave(OpenFile& file, unsigned long address) const
{
    if (address > 0x7F)
    {
        return -EINVAL;
    }
    // A test's "nack" makes even taking the address fail, so the caller's
    // slave-address step is the one that reports it.
    if (auto* f = board_.faultsIfAny(bus_, static_cast<unsigned>(address));
        f != nullptr && f->nack)
    {
        return -ENXIO;
    }
    file.address = static_cast<unsigned>(address);
    return 0;
}

int I2cDev::setPec(OpenFile& file, unsigned long on) const
{
    // The fault is looked up by the address already chosen, so it takes effect only if I2C_SLAVE
    // came first.
    if (auto* f = board_.faultsIfAny(bus_, file.address);
        f != nullptr && f->pecError)
    {
        return -EIO;
    }
    file.pec = on != 0;
    return 0;
}

int I2cDev::transact(unsigned address, std::span<Msg> msgs, bool pec)
{
    board_.tick();
    // The answer when no device responds. It stands for an empty address, a nack fault and a
    // scripted failure alike.
    int rc = -ENXIO;
    std::string note;
    Faults* f = board_.faultsIfAny(bus_, address);
    // Worked out before passFirst drops, or the last transfer meant to pass would fail. With
    // passFirst 2 and failNext 1, two transfers go through, the third fails and the fourth passes.
    const bool failing = f != nullptr && f->failNext > 0 && f->passFirst == 0;
    if (f != nullptr && f->failNext > 0 && f->passFirst > 0)
    {
        --f->passFirst;
    }
    if (failing)
    {
        --f->failNext;
    }
    else if (f == nullptr || !f->nack)
    {
        if (Device* device = board_.resolve(bus_, address))
        {
            rc = vrBusGranted(address)
                     ? deviceTransfer(address, *device, msgs, pec, note)
                     : -EAGAIN; // lost arbitration to the OAM
        }
    }
    // Probing addresses where nothing is placed leaves no trace in the record.
    if (board_.placed(bus_, address))
    {
        board_.record(bus_, address,
                      describe(msgs, rc == 0) + note +
                          (rc == 0 ? "" : errorName(rc)));
    }
    return rc;
}

// The OAMs' VR buses meet the controller's bus 2 behind this mux; channel n
// is OAM n's, which the OAM drives itself until it hands it over.
bool I2cDev::vrBusGranted(unsigned address)
{
    const Placement* where = board_.resolvePlacement(bus_, address);
    if (where == nullptr || where->mux != "oam_mux" || where->channel < 0)
    {
        return true;
    }
    // Channel 3 asks "gpu3"; a board without that GPU grants the bus.
    Gpu* gpu = board_.find<Gpu>("gpu" + std::to_string(where->channel));
    return gpu == nullptr || gpu->vrBusAccess();
}

int I2cDev::deviceTransfer(unsigned address, Device& device,
                           std::span<Msg> msgs, bool pec, std::string& note)
{
    const Faults* f = board_.faultsIfAny(bus_, address);
    // A single read anywhere makes the whole transfer count as a read for faults and PEC.
    const bool reads = hasRead(msgs);
    if (f != nullptr && ((reads && f->readError) || (!reads && f->writeError)))
    {
        return -EIO;
    }
    char buf[16];
    // The device judges the PEC of a write, so it is settled before the transfer and a bad one
    // leaves the model untouched. The host judges that of a read, further down, after the model
    // has acted.
    if (pec && !reads)
    {
        std::snprintf(buf, sizeof buf, " pec %02x", transferPec(address, msgs));
        note = buf;
        if (f != nullptr && f->pecError)
        {
            return -EIO; // the device finds the PEC wrong and NACKs it
        }
    }
    if (int rc = device.transfer(msgs); rc != 0)
    {
        return rc;
    }
    if (f != nullptr && f->shortRead && reads)
    {
        Msg& last = msgs.back();
        if (!last.data.empty())
        {
            last.data.pop_back();
            // Lowering the count byte keeps a shortened block consistent: 03 aa bb cc becomes 02
            // aa bb. The PEC is computed afterwards, so the loss does not show up as a checksum
            // error.
            if (last.recvLen && !last.data.empty() && last.data[0] > 0)
            {
                --last.data[0];
            }
        }
    }
    if (pec && reads)
    {
        uint8_t sent = transferPec(address, msgs);
        if (f != nullptr && f->pecError)
        {
            // Flipping every bit guarantees a mismatch with the checksum computed again below.
            sent ^= 0xFF;
        }
        std::snprintf(buf, sizeof buf, " pec %02x", sent);
        // Set before the check so that transact() records the PEC of a failed read as well.
        note = buf;
        if (sent != transferPec(address, msgs))
        {
            return -EBADMSG; // as i2c_smbus_check_pec
        }
    }
    return 0;
}

// Works in three stages: check the arguments, build the messages for the size, then unpack the
// reply. data is input and output at once, and its contents change only after a successful
// transfer, apart from the block length set for the old block form.
int I2cDev::smbus(const OpenFile& file, uint8_t readWrite, uint8_t command,
                  uint32_t size, i2c_smbus_data* data)
{
    if (readWrite != I2C_SMBUS_READ && readWrite != I2C_SMBUS_WRITE)
    {
        return -EINVAL;
    }
    const bool read = readWrite == I2C_SMBUS_READ;
    // The old form of the block read carries no length, so it gets the maximum. It must be mapped
    // before the switch, which has no case for it.
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN)
    {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (read && data != nullptr)
        {
            data->block[0] = I2C_SMBUS_BLOCK_MAX;
        }
    }
    // Each size that passes has a case below, so msgs holds at least one message when msgs.back()
    // is used.
    if (size > I2C_SMBUS_I2C_BLOCK_DATA)
    {
        return -EINVAL;
    }
    // A byte write carries its byte in command, so it needs no data, and neither does quick.
    if (data == nullptr && size != I2C_SMBUS_QUICK &&
        !(size == I2C_SMBUS_BYTE && !read))
    {
        return -EINVAL;
    }

    std::vector<Msg> msgs;
    switch (size)
    {
        case I2C_SMBUS_QUICK:
            msgs.push_back(Msg{read, false, {}});
            break;
        case I2C_SMBUS_BYTE:
            msgs.push_back(read ? readMsg(1) : writeMsg({command}));
            break;
        case I2C_SMBUS_BYTE_DATA:
            if (read)
            {
                msgs = {writeMsg({command}), readMsg(1)};
            }
            else
            {
                msgs = {writeMsg({command, data->byte})};
            }
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
        {
            Bytes w{command};
            if (!read || size == I2C_SMBUS_PROC_CALL)
            {
                // Low byte first: 0x1234 goes out as 34 12.
                w.push_back(static_cast<uint8_t>(data->word & 0xFF));
                w.push_back(static_cast<uint8_t>(data->word >> 8));
            }
            msgs.push_back(writeMsg(std::move(w)));
            if (read || size == I2C_SMBUS_PROC_CALL)
            {
                msgs.push_back(readMsg(2));
            }
            break;
        }
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
        {
            Bytes w{command};
            if (!read || size == I2C_SMBUS_BLOCK_PROC_CALL)
            {
                const unsigned len = data->block[0];
                if (len == 0 || len > I2C_SMBUS_BLOCK_MAX)
                {
                    return -EINVAL;
                }
                // len + 1 takes in the count byte, which SMBus sends ahead of the data.
                w.insert(w.end(), data->block, data->block + len + 1);
            }
            msgs.push_back(writeMsg(std::move(w)));
            if (read || size == I2C_SMBUS_BLOCK_PROC_CALL)
            {
                // The device decides the length here: it replaces this one byte with the count and
                // the data.
                msgs.push_back(readMsg(1, true));
            }
            break;
        }
        case I2C_SMBUS_I2C_BLOCK_DATA:
        {
            const unsigned len = data->block[0];
            if (len > I2C_SMBUS_BLOCK_MAX)
            {
                return -EINVAL;
            }
            if (read)
            {
                msgs = {writeMsg({command}), readMsg(len)};
            }
            else
            {
                Bytes w{command};
                // Unlike an SMBus block, the count stays off the wire, and a length of 0 is
                // accepted.
                w.insert(w.end(), data->block + 1, data->block + 1 + len);
                msgs = {writeMsg(std::move(w))};
            }
            break;
        }
    }

    // Quick and I2C block transfers go without PEC even when the file has it switched on.
    const bool pec =
        file.pec && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    if (int rc = transact(file.address, msgs, pec); rc != 0)
    {
        return rc;
    }
    if (!msgs.back().read || size == I2C_SMBUS_QUICK)
    {
        return 0;
    }
    const Bytes& in = msgs.back().data;
    switch (size)
    {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
            // A shortRead fault can take away the only byte of the reply.
            if (in.empty())
            {
                return -EIO;
            }
            data->byte = in[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            if (in.size() < 2)
            {
                return -EIO;
            }
            data->word = static_cast<uint16_t>(in[0] | in[1] << 8);
            break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            // The count comes from the device, so it is checked before it serves as a copy length.
            // At 32 the copy is 33 bytes, which fits in block.
            if (in.empty() || in[0] == 0 || in[0] > I2C_SMBUS_BLOCK_MAX)
            {
                return -EPROTO;
            }
            if (in.size() < size_t{in[0]} + 1U)
            {
                return -EIO;
            }
            std::memcpy(data->block, in.data(), in[0] + 1U);
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            // Reports what came back rather than what was asked: 8 bytes under a shortRead fault
            // give 7.
            data->block[0] = static_cast<uint8_t>(in.size());
            std::memcpy(data->block + 1, in.data(), in.size());
            break;
    }
    return 0;
}

int I2cDev::rdwr(std::span<RdwrMsg> msgs)
{
    if (msgs.empty() || msgs.size() > I2C_RDWR_IOCTL_MAX_MSGS)
    {
        return -EINVAL;
    }
    for (const auto& m : msgs)
    {
        if (m.data.size() > maxTransfer || m.address > 0x7F ||
            (m.flags & I2C_M_TEN))
        {
            return -EINVAL;
        }
    }
    // Consecutive messages to one address form one device transfer.
    size_t start = 0;
    // Addresses 0x50, 0x50, 0x51 make two runs. Each is a transact() call with its own tick,
    // faults and record, and an error in the second does not undo the first.
    while (start < msgs.size())
    {
        size_t end = start + 1;
        while (end < msgs.size() && msgs[end].address == msgs[start].address)
        {
            ++end;
        }
        std::vector<Msg> run;
        for (size_t i = start; i < end; ++i)
        {
            const bool rd = msgs[i].flags & I2C_M_RD;
            run.push_back(
                Msg{rd, rd && (msgs[i].flags & I2C_M_RECV_LEN), msgs[i].data});
        }
        // PEC is off because raw messages carry whatever checksum the client put in them.
        if (int rc = transact(msgs[start].address, run, false); rc != 0)
        {
            return rc;
        }
        for (size_t i = start; i < end; ++i)
        {
            Msg& m = run[i - start];
            if (m.read && !m.recvLen && m.data.size() < msgs[i].data.size())
            {
                return -EIO; // an adapter cannot end a read early
            }
            if (m.read)
            {
                msgs[i].data = std::move(m.data);
            }
        }
        start = end;
    }
    return static_cast<int>(msgs.size());
}

ssize_t I2cDev::read(const OpenFile& file, uint8_t* buf, size_t count)
{
    count = std::min(count, maxTransfer);
    Msg msg = readMsg(count);
    if (int rc = transact(file.address, {&msg, 1}, false); rc != 0)
    {
        return rc;
    }
    std::memcpy(buf, msg.data.data(), msg.data.size());
    // A shortened reply gives a smaller count here, where rdwr() would return an error.
    return static_cast<ssize_t>(msg.data.size());
}

ssize_t I2cDev::write(const OpenFile& file, const uint8_t* buf, size_t count)
{
    count = std::min(count, maxTransfer);
    Msg msg = writeMsg(Bytes(buf, buf + count));
    if (int rc = transact(file.address, {&msg, 1}, false); rc != 0)
    {
        return rc;
    }
    // The count after shortening, so the client can tell how much of a long buffer went out.
    return static_cast<ssize_t>(count);
}

} // namespace ubbsim
