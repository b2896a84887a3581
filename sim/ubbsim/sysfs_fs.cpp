// Serves a small imitation of sysfs through FUSE, covering I2C slave creation, message queues, the
// FRU EEPROM, and SPI driver and MTD files. The tree is not stored: files() rebuilds it from the
// board and the SlaveHub, and resolve() looks paths up in it. doOpen keeps the resulting Node in
// the file handle, and read, write and poll act on that Node. Messages arriving in the hub wake
// pollers through a listener that start installs and stop removes. FUSE_USE_VERSION selects the
// libfuse API, so it must be defined before fuse.h is included.
#define FUSE_USE_VERSION 35

#include "sysfs_fs.hpp"

#include "i2c_dev.hpp"
#include "models/smc_flash.hpp"
#include "models/ubb_spi.hpp"
#include "slave_hub.hpp"

#include <fuse.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace ubbsim
{

// Shared by the FUSE handlers, which get it as private_data, and by the hub's listener. The board
// and its lock are borrowed and must outlive the server. pollLock guards polls alone.
struct SysfsServer::State
{
    Board* board;
    std::mutex* boardLock;
    std::mutex pollLock;
    // Kernel poll handles waiting for a message, per (bus, address).
    std::map<std::pair<int, unsigned>, std::vector<fuse_pollhandle*>> polls;
};

namespace
{

constexpr const char* devices = "/bus/i2c/devices";
constexpr const char* controllers =
    "/devices/platform/ahb/ahb:apb/ahb:apb:bus@1e78a000";
constexpr const char* queueName = "slave-mqueue";
// Marks an address as the controller's own slave address: 0x1057 is the slave at 0x57.
constexpr unsigned slaveFlag = 0x1000;
// Bus 14 0x50: the FRU EEPROM the board's device tree declares.
constexpr int eepromBus = 14;
constexpr unsigned eepromAddress = 0x50;

enum class Kind
{
    none,
    dir,
    newDevice,
    deleteDevice,
    queue,
    eeprom,
    i2cctrl,
    spiBind, // the aspeed-smc driver's bind and unbind files
    spiUnbind,
    spiBound,   // the driver's entry of the bound controller
    mtdName,    // the UBB flash's MTD name file
    smcMtdName, // an SMC boot flash device's name file (address: its index)
};

// What a path stands for. bus stays -1 where no bus is involved, and for smcMtdName address
// carries the MTD index instead of an I2C address.
struct Node
{
    Kind kind = Kind::none;
    int bus = -1;
    unsigned address = 0;
};

// Works only inside a FUSE handler, since the context belongs to the request being served. wake
// runs on other threads and therefore gets the State as a parameter.
SysfsServer::State& state()
{
    return *static_cast<SysfsServer::State*>(fuse_get_context()->private_data);
}

std::string text(const char* fmt, auto... args)
{
    // Longer results are cut to 159 characters.
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}

std::string controllerDir(int bus)
{
    // Controllers lie 0x80 apart: bus 0 gives 1e78a080.i2c-bus and bus 3 gives 1e78a200.i2c-bus.
    return text("%s/%08x.i2c-bus", controllers,
                0x1E78A080U + 0x80U * static_cast<unsigned>(bus));
}

// Every file of the tree with what it is; directories follow from paths.
std::map<std::string, Node> files(const Board& board)
{
    // Built afresh on each call, so slaves created or removed in the hub show up at the next
    // lookup. The callers hold the board lock, as the board is read throughout.
    std::map<std::string, Node> out;
    for (int bus : board.buses())
    {
        const auto adapter = text("%s/i2c-%d", devices, bus);
        out[adapter + "/new_device"] = {Kind::newDevice, bus};
        out[adapter + "/delete_device"] = {Kind::deleteDevice, bus};
        out[controllerDir(bus) + "/i2cctrl"] = {Kind::i2cctrl, bus};
        for (unsigned a = 0; a < 0x80; ++a)
        {
            if (SlaveHub::instance().exists(bus, a))
            {
                // The folder name includes the slave flag: address 0x10 on bus 3 becomes 3-1010.
                out[text("%s/%d-%04x/%s", devices, bus, slaveFlag + a,
                         queueName)] = {Kind::queue, bus, a};
            }
        }
    }
    out[text("%s/%d-%04x/eeprom", devices, eepromBus, eepromAddress)] = {
        Kind::eeprom, eepromBus, eepromAddress};
    if (const auto* spi = board.findFirst<UbbSpiPath>())
    {
        const std::string driver = "/bus/platform/drivers/aspeed-smc";
        out[driver + "/bind"] = {Kind::spiBind};
        out[driver + "/unbind"] = {Kind::spiUnbind};
        if (spi->bound())
        {
            out[driver + "/" + UbbSpiPath::controllerName] = {Kind::spiBound};
        }
        if (spi->mtdPresent())
        {
            out[text("/devices/platform/ahb/%s/mtd/mtd%u/name",
                     UbbSpiPath::controllerName, spi->mtdIndex())] = {
                Kind::mtdName};
        }
    }
    // The SMC boot flash: every device and its read-only view.
    for (const SmcFlash* flash : board.findAll<SmcFlash>())
    {
        // Both views, such as mtd0 and mtd0ro, lead to the same index and so to the same name.
        for (const char* view : {"", "ro"})
        {
            out[text("/devices/platform/ahb/%s/mtd/mtd%u%s/name",
                     SmcFlash::controllerName, flash->mtdIndex(), view)] = {
                Kind::smcMtdName, -1, flash->mtdIndex()};
        }
    }
    return out;
}

// The name file of SMC boot flash device index, with its line feed.
std::string smcMtdName(unsigned index)
{
    // Takes the board lock itself; a caller already holding it would deadlock, as std::mutex is
    // not recursive.
    std::lock_guard guard(*state().boardLock);
    for (const SmcFlash* flash : state().board->findAll<SmcFlash>())
    {
        if (flash->mtdIndex() == index)
        {
            return flash->partitionName() + "\n";
        }
    }
    // No flash has this index; doRead then reports end of file.
    return "";
}

// Finds what a path is. An exact match gives the file's node; a path with files below it is a
// directory, and if children is given it receives the next path component of each. "/bus/i2c"
// matches "/bus/i2c/devices/i2c-3/new_device" and yields "devices"; the set merges repeats. The
// board lock is held inside and released on return.
Node resolve(const std::string& path, std::set<std::string>* children)
{
    std::lock_guard guard(*state().boardLock);
    Node found;
    // The closing slash keeps "i2c-1" from matching files under "i2c-14".
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const auto& [file, node] : files(*state().board))
    {
        if (file == path)
        {
            found = node;
        }
        else if (file.starts_with(prefix))
        {
            found.kind = Kind::dir;
            if (children != nullptr)
            {
                const auto rest = file.substr(prefix.size());
                children->insert(rest.substr(0, rest.find('/')));
            }
        }
    }
    return found;
}

// Size and word-address width of the EEPROM model (caller holds the board
// lock); 24C02 geometry when the model is not a register file.
std::pair<size_t, unsigned> eepromGeometry(const Node& node)
{
    // The cast also gives null when locate returns null, so an absent device gets the default
    // geometry too.
    auto* regs = dynamic_cast<RegisterDevice*>(
        state().board->locate(node.bus, node.address, -1));
    if (regs == nullptr)
    {
        return {256, 1};
    }
    return {regs->registerCount(), regs->addressBytes()};
}

int doGetattr(const char* path, struct stat* st, fuse_file_info* /*fi*/)
{
    std::memset(st, 0, sizeof *st);
    const Node node = resolve(path, nullptr);
    st->st_nlink = 1;
    switch (node.kind)
    {
        case Kind::none:
            return -ENOENT;
        case Kind::dir:
        // The bound controller's entry is shown as a directory, although no files lie below it.
        case Kind::spiBound:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        case Kind::newDevice:
        case Kind::deleteDevice:
        case Kind::spiBind:
        case Kind::spiUnbind:
            st->st_mode = S_IFREG | 0200;
            break;
        case Kind::mtdName:
        case Kind::smcMtdName:
            st->st_mode = S_IFREG | 0444;
            break;
        case Kind::queue:
            st->st_mode = S_IFREG | 0600;
            break;
        case Kind::eeprom:
        {
            st->st_mode = S_IFREG | 0600;
            // resolve has already released this lock; holding it across that call would deadlock.
            std::lock_guard guard(*state().boardLock);
            st->st_size = static_cast<off_t>(
                eepromGeometry(Node{Kind::eeprom, eepromBus, eepromAddress})
                    .first);
            return 0;
        }
        case Kind::i2cctrl:
            st->st_mode = S_IFREG | 0600;
            break;
    }
    // A nominal size for files whose real length is known only when they are read.
    st->st_size = 4096;
    return 0;
}

int doReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*off*/,
              fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/)
{
    std::set<std::string> children;
    const Kind kind = resolve(path, &children).kind;
    if (kind != Kind::dir && kind != Kind::spiBound)
    {
        return -ENOTDIR;
    }
    // Offset 0 tells libfuse that the whole listing is handed over in one call, so the handler can
    // ignore its own offset.
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const auto& child : children)
    {
        fill(buf, child.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    }
    return 0;
}

int doOpen(const char* path, fuse_file_info* fi)
{
    const Node node = resolve(path, nullptr);
    if (node.kind == Kind::none || node.kind == Kind::dir)
    {
        return -ENOENT;
    }
    if (node.kind == Kind::spiBound)
    {
        return -EISDIR;
    }
    // Bypasses the page cache, so reads reach doRead and are not cut at the nominal size from
    // doGetattr. A queue depends on this, as reading it removes a message.
    fi->direct_io = 1;
    // The copy belongs to the open file until doRelease deletes it. It keeps its bus and address
    // even if the slave is removed meanwhile.
    fi->fh = reinterpret_cast<uint64_t>(new Node(node));
    return 0;
}

int doRelease(const char* /*path*/, fuse_file_info* fi)
{
    delete reinterpret_cast<Node*>(fi->fh);
    return 0;
}

const Node& nodeOf(fuse_file_info* fi)
{
    return *reinterpret_cast<Node*>(fi->fh);
}

// Reads through an I2C transfer on the simulated bus rather than from the model directly. Takes
// the board lock, which eepromGeometry and the transfer need.
int readEeprom(const Node& node, char* buf, size_t size, off_t off)
{
    std::lock_guard guard(*state().boardLock);
    const auto [total, width] = eepromGeometry(node);
    if (off < 0 || static_cast<size_t>(off) >= total)
    {
        return 0;
    }
    // Cuts the read at the end of the device: with 256 bytes in total, 4096 asked for at offset
    // 250 becomes 6.
    size = std::min<size_t>(size, total - static_cast<size_t>(off));
    // As at24 does: set the word address, then read.
    Bytes word{static_cast<uint8_t>(off)};
    // Wide parts take the high byte first: offset 0x0123 is sent as 0x01, 0x23.
    if (width == 2)
    {
        word.insert(word.begin(), static_cast<uint8_t>(off >> 8));
    }
    std::vector<RdwrMsg> msgs{
        RdwrMsg{static_cast<uint16_t>(node.address), 0, word},
        RdwrMsg{static_cast<uint16_t>(node.address), I2C_M_RD, Bytes(size)}};
    I2cDev dev(*state().board, node.bus);
    if (dev.rdwr(msgs) < 0)
    {
        return -EIO;
    }
    std::memcpy(buf, msgs[1].data.data(), size);
    return static_cast<int>(size);
}

int doRead(const char* /*path*/, char* buf, size_t size, off_t off,
           fuse_file_info* fi)
{
    const Node& node = nodeOf(fi);
    if (node.kind == Kind::eeprom)
    {
        return readEeprom(node, buf, size, off);
    }
    if (node.kind == Kind::mtdName || node.kind == Kind::smcMtdName)
    {
        const std::string name = node.kind == Kind::mtdName
                                     ? std::string(UbbSpiPath::flashName) + "\n"
                                     : smcMtdName(node.address);
        if (off < 0 || static_cast<size_t>(off) >= name.size())
        {
            return 0;
        }
        const size_t n = std::min(size, name.size() - static_cast<size_t>(off));
        std::memcpy(buf, name.data() + off, n);
        return static_cast<int>(n);
    }
    // Of the kinds that doOpen lets through, those left here are control files, which can be
    // written but not read.
    if (node.kind != Kind::queue)
    {
        return -EACCES;
    }
    // One read takes one message and ignores the offset. An empty queue reads as end of file, so
    // readers wait with poll.
    auto message = SlaveHub::instance().take(node.bus, node.address);
    if (!message)
    {
        return 0;
    }
    // The message has already left the queue, so whatever does not fit in the buffer is gone.
    const size_t n = std::min(size, message->size());
    std::memcpy(buf, message->data(), n);
    return static_cast<int>(n);
}

// "slave-mqueue 0x1057" / "0x1057" as the I2C core parses them.
int parseAddress(const std::string& word, unsigned& address)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(word.c_str(), &end, 0);
    // 0x1057 passes and yields 0x57. 0x57 is refused because the flag is missing, and 0x1080
    // because 0x80 is more than seven bits. Text after the number is ignored.
    if (end == word.c_str() || !(value & slaveFlag) ||
        (value & ~slaveFlag) > 0x7F)
    {
        return EINVAL;
    }
    address = static_cast<unsigned>(value & ~slaveFlag);
    return 0;
}

// Carries out one command written to a control file. Returns 0 or a positive errno value, as the
// hub does; doWrite changes the sign for FUSE.
int writeControl(const Node& node, const std::string& line)
{
    char name[32] = {};
    char number[32] = {};
    unsigned address = 0;
    SlaveHub& hub = SlaveHub::instance();
    switch (node.kind)
    {
        case Kind::newDevice:
            // The width of 31 leaves space for the terminating zero, and %s stops at blanks, so
            // the line feed from echo does no harm.
            if (std::sscanf(line.c_str(), "%31s %31s", name, number) != 2 ||
                std::strcmp(name, queueName) != 0 ||
                parseAddress(number, address) != 0)
            {
                return EINVAL;
            }
            return hub.create(node.bus, address);
        case Kind::deleteDevice:
            if (std::sscanf(line.c_str(), "%31s", number) != 1 ||
                parseAddress(number, address) != 0)
            {
                return EINVAL;
            }
            return hub.remove(node.bus, address);
        case Kind::i2cctrl:
            // Only the start is compared, so "reset" followed by a line feed is accepted.
            if (line.rfind("reset", 0) != 0)
            {
                return EINVAL;
            }
            hub.countReset(node.bus);
            return 0;
        case Kind::spiBind:
        case Kind::spiUnbind:
        {
            // The SPI path is part of the board and needs its lock; the hub cases above rely on
            // the hub's own.
            std::lock_guard guard(*state().boardLock);
            auto* spi = state().board->findFirst<UbbSpiPath>();
            if (spi == nullptr)
            {
                return ENODEV;
            }
            return node.kind == Kind::spiBind ? spi->bind(line)
                                              : spi->unbind(line);
        }
        default:
            return EACCES;
    }
}

int doWrite(const char* /*path*/, const char* buf, size_t size, off_t /*off*/,
            fuse_file_info* fi)
{
    // Each write is taken as one whole command whatever its offset, and on success all of it is
    // reported as consumed.
    const int err = writeControl(nodeOf(fi), std::string(buf, size));
    return err != 0 ? -err : static_cast<int>(size);
}

int doTruncate(const char* /*path*/, off_t /*size*/, fuse_file_info* /*fi*/)
{
    return 0; // "echo >" opens with O_TRUNC; sysfs ignores it too
}

int doPoll(const char* /*path*/, fuse_file_info* fi, fuse_pollhandle* ph,
           unsigned* revents)
{
    const Node& node = nodeOf(fi);
    auto& st = state();
    // Held across both the pending check and the storing of the handle. deliver queues a message
    // before it calls wake, which takes this lock too, so a message arriving now is either seen as
    // pending or finds the handle stored.
    std::lock_guard guard(st.pollLock);
    const bool ready = node.kind == Kind::queue &&
                       SlaveHub::instance().pending(node.bus, node.address);
    *revents = ready ? POLLPRI : 0;
    if (ph != nullptr)
    {
        // The handle is owned here. It is destroyed at once when there is nothing to wait for;
        // otherwise wake destroys it after notifying.
        if (ready || node.kind != Kind::queue)
        {
            fuse_pollhandle_destroy(ph);
        }
        else
        {
            st.polls[{node.bus, node.address}].push_back(ph);
        }
    }
    return 0;
}

void wake(SysfsServer::State& st, int bus, unsigned address)
{
    std::vector<fuse_pollhandle*> handles;
    {
        std::lock_guard guard(st.pollLock);
        // Takes all waiting handles and leaves an empty list, so each is notified once. The
        // notifications go out after the lock is released, so doPoll is not held up by them.
        handles.swap(st.polls[{bus, address}]);
    }
    for (fuse_pollhandle* ph : handles)
    {
        fuse_notify_poll(ph);
        fuse_pollhandle_destroy(ph);
    }
}

fuse_operations operations()
{
    fuse_operations ops{};
    ops.getattr = doGetattr;
    ops.readdir = doReaddir;
    ops.open = doOpen;
    ops.release = doRelease;
    ops.read = doRead;
    ops.write = doWrite;
    ops.truncate = doTruncate;
    ops.poll = doPoll;
    return ops;
}

} // namespace

SysfsServer::SysfsServer(Board& board, std::mutex& lock,
                         std::string mountpoint) :
    state_(std::make_unique<State>()),
    mountpoint_(std::move(mountpoint))
{
    state_->board = &board;
    state_->boardLock = &lock;
}

SysfsServer::~SysfsServer()
{
    stop();
}

bool SysfsServer::start()
{
    static const fuse_operations ops = operations();
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "ubbsim-sysfs");
    fuse_opt_add_arg(&args, "-o");
    // No caching: slave folders come and go with new_device/delete_device.
    fuse_opt_add_arg(&args, "fsname=ubbsim-sysfs,default_permissions,"
                            "allow_other,entry_timeout=0,attr_timeout=0,"
                            "negative_timeout=0");
    // The State pointer given here is what state() gets back in the handlers.
    fs_ = fuse_new(&args, &ops, sizeof ops, state_.get());
    fuse_opt_free_args(&args);
    // On a failed mount fs_ stays set, so that stop, at the latest from the destructor, destroys
    // it.
    if (fs_ == nullptr || fuse_mount(fs_, mountpoint_.c_str()) != 0)
    {
        return false;
    }
    State* st = state_.get();
    // Runs on whichever thread delivers a message. It holds a plain pointer to the State, which is
    // why stop removes it before the server goes away.
    SlaveHub::instance().setListener(
        [st](int bus, unsigned address) { wake(*st, bus, address); });
    // fuse_loop serves requests one at a time, so a handler waiting for the board lock holds up
    // the whole tree.
    thread_ = std::thread([this] { fuse_loop(fs_); });
    return true;
}

void SysfsServer::stop()
{
    if (fs_ == nullptr)
    {
        return;
    }
    // Removed first, so that messages delivered from now on do not notify a session being taken
    // down.
    SlaveHub::instance().setListener(nullptr);
    fuse_exit(fs_);
    fuse_unmount(fs_); // wakes the loop's read of the session
    // There is no thread when start failed after fuse_new had succeeded.
    if (thread_.joinable())
    {
        thread_.join();
    }
    // The loop uses fs_ until it returns, so this follows the join. Clearing the pointer makes a
    // second stop do nothing.
    fuse_destroy(fs_);
    fs_ = nullptr;
}

} // namespace ubbsim
