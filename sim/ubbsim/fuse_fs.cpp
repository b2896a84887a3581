// Presents the board's device nodes as files in a FUSE mount and turns file calls into calls on
// the board's models. Handlers work out the kind of node from the path on each call. State of an
// open file sits on the heap behind fi->fh, as MtdOpen for MTD nodes and OpenFile for the others,
// so open, flush and release must agree on the kind. The board and its mutex arrive through the
// FUSE context. The mutex is not recursive and isMtd takes it, so handlers test the path before
// they lock.
#define FUSE_USE_VERSION 35

#include "fuse_fs.hpp"

#include "debug_access.hpp"
#include "i2c_dev.hpp"
#include "jtag_model.hpp"
#include "models/mtd_flash.hpp"

#include <fuse.h>
#include <linux/i2c-dev.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ubbsim
{

namespace
{

// Lives on the stack of serveFuse, which destroys the FUSE handle before it returns, so handlers
// can rely on the pointers.
struct Context
{
    Board* board;
    std::mutex* lock;
};

Context& context()
{
    return *static_cast<Context*>(fuse_get_context()->private_data);
}

int busOf(const char* path)
{
    int bus = -1;
    char tail = 0;
    // The extra %c catches trailing text: "/i2c-3" converts one item and passes, "/i2c-3x"
    // converts two and fails.
    if (path == nullptr || std::sscanf(path, "/i2c-%d%c", &bus, &tail) != 1 ||
        !context().board->hasBus(bus))
    {
        return -1;
    }
    return bus;
}

// Copies n bytes out of the calling client's address space, found by the pid of the current
// request, so it works only inside a handler. A partial copy counts as -EFAULT, so a caller does
// not go on with half a structure.
int peerRead(void* dst, const void* src, size_t n)
{
    iovec local{dst, n};
    iovec remote{const_cast<void*>(src), n};
    return process_vm_readv(fuse_get_context()->pid, &local, 1, &remote, 1,
                            0) == static_cast<ssize_t>(n)
               ? 0
               : -EFAULT;
}

// The mirror of peerRead: dst is an address in the client and src is one in this process.
int peerWrite(void* dst, const void* src, size_t n)
{
    iovec local{const_cast<void*>(src), n};
    iovec remote{dst, n};
    return process_vm_writev(fuse_get_context()->pid, &local, 1, &remote, 1,
                             0) == static_cast<ssize_t>(n)
               ? 0
               : -EFAULT;
}

bool isJtag(const char* path)
{
    return path != nullptr && path[0] == '/' &&
           std::strcmp(path + 1, jtagFileName) == 0;
}

bool isKcs(const char* path)
{
    return path != nullptr && path[0] == '/' &&
           std::strcmp(path + 1, kcsFileName) == 0;
}

// "/mtdK": the board's MTD device K (caller holds the board lock).
MtdDevice* mtdOf(const char* path)
{
    unsigned index = 0;
    char tail = 0;
    if (path == nullptr || std::sscanf(path, "/mtd%u%c", &index, &tail) != 1)
    {
        return nullptr;
    }
    for (MtdDevice* mtd : context().board->findAll<MtdDevice>())
    {
        if (mtd->mtdIndex() == index)
        {
            return mtd;
        }
    }
    return nullptr;
}

// Takes and drops the board lock itself, so calling it with the lock held would deadlock. The MTD
// handlers look the device up again under their own lock and check for null once more.
bool isMtd(const char* path)
{
    std::lock_guard guard(*context().lock);
    return mtdOf(path) != nullptr;
}

// An open MTD node: a transfer is in progress until its first flush (the
// client's close(), which FUSE answers before close() returns; the release
// comes later).
struct MtdOpen
{
    bool closed = false;
};

// Runs from both flush and release, and the closed flag lets only the first of them tell the
// device. Release still makes the call for a file that saw no flush.
void closeMtd(const char* path, MtdOpen& open)
{
    std::lock_guard guard(*context().lock);
    MtdDevice* mtd = mtdOf(path);
    if (!open.closed && mtd != nullptr)
    {
        mtd->mtdClosed();
    }
    open.closed = true;
}

int mtdGetattr(const char* path, struct stat* st)
{
    std::lock_guard guard(*context().lock);
    MtdDevice* mtd = mtdOf(path);
    if (mtd == nullptr)
    {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(mtd->mtdSize());
    return 0;
}

int mtdOpen(const char* path, fuse_file_info* fi)
{
    std::lock_guard guard(*context().lock);
    MtdDevice* mtd = mtdOf(path);
    if (mtd == nullptr || !mtd->mtdPresent())
    {
        return -ENOENT;
    }
    mtd->mtdOpened();
    // Bypasses the page cache, so reads and writes reach the flash model instead of being answered
    // from cached pages.
    fi->direct_io = 1;
    // Owned by the open file and deleted in doRelease.
    fi->fh = reinterpret_cast<uint64_t>(new MtdOpen);
    return 0;
}

// The MTD layer's answer to a read or write at off: short at the end of
// the device, 0 past it.
int mtdTransfer(const char* path, char* buf, const char* in, size_t size,
                off_t off)
{
    std::lock_guard guard(*context().lock);
    MtdDevice* mtd = mtdOf(path);
    if (mtd == nullptr || off < 0)
    {
        return -EINVAL;
    }
    const auto offset = static_cast<size_t>(off);
    // A read from here on is end of file, but a write has no room, hence the two answers. This
    // also keeps the subtraction below from wrapping.
    if (offset >= mtd->mtdSize())
    {
        return in != nullptr ? -ENOSPC : 0;
    }
    // On a device of 0x1000 bytes, 0x20 bytes at 0xFF0 become 0x10.
    size = std::min(size, mtd->mtdSize() - offset);
    const int rc =
        in != nullptr
            ? mtd->mtdWrite(offset,
                            {reinterpret_cast<const uint8_t*>(in), size})
            : mtd->mtdRead(offset, {reinterpret_cast<uint8_t*>(buf), size});
    // The model's result serves only as an error code; the count returned is the clipped size.
    return rc < 0 ? rc : static_cast<int>(size);
}

// MTD ioctl numbers encode direction and size, unlike those of i2c-dev, so FUSE copies the
// argument into data and back by itself. That is why plain memcpy is enough here and peerRead is
// not used.
int mtdIoctl(const char* path, unsigned int cmd, void* data)
{
    std::lock_guard guard(*context().lock);
    MtdDevice* mtd = mtdOf(path);
    if (mtd == nullptr)
    {
        return -ENOENT;
    }
    switch (cmd)
    {
        case MEMGETINFO:
        {
            mtd_info_user info{};
            info.type = MTD_NORFLASH;
            info.flags = MTD_CAP_NORFLASH;
            info.size = static_cast<uint32_t>(mtd->mtdSize());
            info.erasesize = static_cast<uint32_t>(mtd->mtdEraseSize());
            // NOR flash can be programmed a byte at a time.
            info.writesize = 1;
            std::memcpy(data, &info, sizeof info);
            return 0;
        }
        case MEMERASE:
        {
            erase_info_user erase{};
            std::memcpy(&erase, data, sizeof erase);
            return mtd->mtdErase(erase.start, erase.length);
        }
        default:
            return -ENOTTY;
    }
}

OpenFile& fileOf(fuse_file_info* fi)
{
    return *reinterpret_cast<OpenFile*>(fi->fh);
}

int doGetattr(const char* path, struct stat* st, fuse_file_info* /*fi*/)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0)
    {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (isMtd(path))
    {
        return mtdGetattr(path, st);
    }
    if (!isJtag(path) && !isKcs(path) && busOf(path) < 0)
    {
        return -ENOENT;
    }
    // The size stays 0 for these nodes. Reads still get through because openDevice sets direct_io,
    // which stops the kernel from ending them at the file size.
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
}

int doReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*off*/,
              fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/)
{
    if (std::strcmp(path, "/") != 0)
    {
        return -ENOENT;
    }
    // Passing offset 0 for each entry selects libfuse's whole-listing mode, in which the library
    // keeps the entries and no position has to be tracked.
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, jtagFileName, nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, kcsFileName, nullptr, 0, fuse_fill_dir_flags{});
    std::lock_guard guard(*context().lock);
    // Presence is not tested for the listing, so a missing flash still shows up and fails only at
    // open.
    for (MtdDevice* mtd : context().board->findAll<MtdDevice>())
    {
        fill(buf, ("mtd" + std::to_string(mtd->mtdIndex())).c_str(), nullptr, 0,
             fuse_fill_dir_flags{});
    }
    for (int bus : context().board->buses())
    {
        fill(buf, ("i2c-" + std::to_string(bus)).c_str(), nullptr, 0,
             fuse_fill_dir_flags{});
    }
    return 0;
}

// A character device's open: no page cache, no file position, and nothing
// to do at close, so the kernel skips the FLUSH request that would make
// every close() wait for a round trip to this process.
void openDevice(fuse_file_info* fi)
{
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fi->noflush = 1;
    // The high-level API passes copies of fuse_file_info: keep the state
    // on the heap.
    fi->fh = reinterpret_cast<uint64_t>(new OpenFile);
}

int doOpen(const char* path, fuse_file_info* fi)
{
    if (isMtd(path))
    {
        return mtdOpen(path, fi);
    }
    // These nodes get an OpenFile just as a bus does, so doRelease can free both in the same way.
    if (isJtag(path) || isKcs(path))
    {
        if (isJtag(path) ? !jtagPresent() : !kcsPresent())
        {
            return -ENOENT;
        }
        openDevice(fi);
        return 0;
    }
    const int bus = busOf(path);
    if (bus < 0)
    {
        return -ENOENT;
    }
    {
        // The inner block ends the lock before openDevice, which touches no board state.
        std::lock_guard guard(*context().lock);
        if (!context().board->busPresent(bus))
        {
            return -ENOENT;
        }
    }
    openDevice(fi);
    return 0;
}

int doRelease(const char* path, fuse_file_info* fi)
{
    if (isMtd(path))
    {
        // fh has to be cast back to the type that open stored, since delete depends on it.
        // closeMtd comes first because it still uses the object.
        auto* open = reinterpret_cast<MtdOpen*>(fi->fh);
        closeMtd(path, *open);
        delete open;
        return 0;
    }
    delete reinterpret_cast<OpenFile*>(fi->fh);
    return 0;
}

// Only MTD nodes have work to do here, as the end of a flash transfer must be known before close()
// returns.
int doFlush(const char* path, fuse_file_info* fi)
{
    if (isMtd(path))
    {
        closeMtd(path, *reinterpret_cast<MtdOpen*>(fi->fh));
    }
    return 0;
}

int doRead(const char* path, char* buf, size_t size, off_t off,
           fuse_file_info* fi)
{
    if (isMtd(path))
    {
        return mtdTransfer(path, buf, nullptr, size, off);
    }
    const int bus = busOf(path);
    // The JTAG and KCS nodes end up here as well: they are driven by ioctls, so a plain read gives
    // -EIO.
    if (bus < 0)
    {
        return -EIO;
    }
    std::lock_guard guard(*context().lock);
    // Built anew for each call. What must survive between calls, the slave address and the PEC
    // choice, is in the OpenFile.
    I2cDev dev(*context().board, bus);
    return static_cast<int>(
        dev.read(fileOf(fi), reinterpret_cast<uint8_t*>(buf), size));
}

int doWrite(const char* path, const char* buf, size_t size, off_t off,
            fuse_file_info* fi)
{
    if (isMtd(path))
    {
        return mtdTransfer(path, nullptr, buf, size, off);
    }
    const int bus = busOf(path);
    if (bus < 0)
    {
        return -EIO;
    }
    std::lock_guard guard(*context().lock);
    I2cDev dev(*context().board, bus);
    return static_cast<int>(
        dev.write(fileOf(fi), reinterpret_cast<const uint8_t*>(buf), size));
}

// Copies in two steps, first the ioctl structure and then the data union it points to, and runs
// the transaction on the local copies. A null data pointer is passed on as null, because quick and
// byte-write calls need no data and smbus() refuses the rest.
int smbusIoctl(I2cDev& dev, OpenFile& file, void* arg)
{
    i2c_smbus_ioctl_data io{};
    if (int rc = peerRead(&io, arg, sizeof io); rc != 0)
    {
        return rc;
    }
    i2c_smbus_data data{};
    const bool hasData = io.data != nullptr;
    if (hasData)
    {
        if (int rc = peerRead(&data, io.data, sizeof data); rc != 0)
        {
            return rc;
        }
    }
    int rc = dev.smbus(file, io.read_write, io.command, io.size,
                       hasData ? &data : nullptr);
    // Process calls bring back a reply whichever direction the client names, so they are listed by
    // size.
    const bool copyOut = io.read_write == I2C_SMBUS_READ ||
                         io.size == I2C_SMBUS_PROC_CALL ||
                         io.size == I2C_SMBUS_BLOCK_PROC_CALL;
    if (rc == 0 && hasData && copyOut && io.size != I2C_SMBUS_QUICK)
    {
        // Only the member in use goes back: one byte, two bytes or the whole block. A byte read
        // thus leaves the rest of the client's union alone.
        size_t n = sizeof data.block;
        if (io.size == I2C_SMBUS_BYTE || io.size == I2C_SMBUS_BYTE_DATA)
        {
            n = sizeof data.byte;
        }
        else if (io.size == I2C_SMBUS_WORD_DATA ||
                 io.size == I2C_SMBUS_PROC_CALL)
        {
            n = sizeof data.word;
        }
        rc = peerWrite(io.data, &data, n);
    }
    return rc;
}

// Rebuilds the client's message list in this process: the array first, then the payload of each
// write. Read buffers start zeroed at the length asked for and are filled by rdwr(). On success
// the result is the message count, as I2C_RDWR returns it.
int rdwrIoctl(I2cDev& dev, void* arg)
{
    i2c_rdwr_ioctl_data rw{};
    if (int rc = peerRead(&rw, arg, sizeof rw); rc != 0)
    {
        return rc;
    }
    // Checked before the count sizes an allocation and a copy.
    if (rw.nmsgs == 0 || rw.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
    {
        return -EINVAL;
    }
    std::vector<i2c_msg> raw(rw.nmsgs);
    if (int rc = peerRead(raw.data(), rw.msgs, raw.size() * sizeof raw[0]);
        rc != 0)
    {
        return rc;
    }
    std::vector<RdwrMsg> msgs(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i].len > 8192)
        {
            return -EINVAL;
        }
        msgs[i] = RdwrMsg{raw[i].addr, raw[i].flags, Bytes(raw[i].len)};
        if (!(raw[i].flags & I2C_M_RD) && raw[i].len > 0)
        {
            if (int rc = peerRead(msgs[i].data.data(), raw[i].buf, raw[i].len);
                rc != 0)
            {
                return rc;
            }
        }
    }
    const int rc = dev.rdwr(msgs);
    if (rc < 0)
    {
        return rc;
    }
    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (!(raw[i].flags & I2C_M_RD))
        {
            continue;
        }
        // A device resizes the reply to a RECV_LEN message and can make it longer than the
        // client's buffer, so the copy is cut to the length the client gave.
        const size_t n = std::min<size_t>(msgs[i].data.size(), raw[i].len);
        if (int e = peerWrite(raw[i].buf, msgs[i].data.data(), n); e != 0)
        {
            return e;
        }
    }
    return rc;
}

int doIoctl(const char* path, unsigned int cmd, void* arg, fuse_file_info* fi,
            unsigned int /*flags*/, void* data)
{
    // Gives the JTAG and KCS handlers the same access to client memory. Both are called without
    // the board lock.
    static constexpr PeerMemory peer{peerRead, peerWrite};
    if (isMtd(path))
    {
        return mtdIoctl(path, cmd, data);
    }
    if (isJtag(path))
    {
        return jtagIoctl(cmd, arg, data, peer);
    }
    if (isKcs(path))
    {
        return kcsIoctl(cmd, arg, peer);
    }
    const int bus = busOf(path);
    if (bus < 0)
    {
        return -ENOENT;
    }
    OpenFile& file = fileOf(fi);
    std::lock_guard guard(*context().lock);
    I2cDev dev(*context().board, bus);
    // For the setters the argument is the value itself; for I2C_FUNCS, I2C_SMBUS and I2C_RDWR it
    // is an address in the client.
    const auto value = reinterpret_cast<unsigned long>(arg);
    switch (cmd)
    {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
            return dev.setSlave(file, value);
        case I2C_PEC:
            return dev.setPec(file, value);
        case I2C_TENBIT:
            // Only seven-bit addresses are served, so just switching ten-bit mode off succeeds.
            return value != 0 ? -EINVAL : 0;
        case I2C_RETRIES:
        case I2C_TIMEOUT:
            // Accepted without effect, so a client that tunes these settings can carry on.
            return 0;
        case I2C_FUNCS:
        {
            const unsigned long funcs = I2cDev::functionality();
            return peerWrite(arg, &funcs, sizeof funcs);
        }
        case I2C_SMBUS:
            return smbusIoctl(dev, file, arg);
        case I2C_RDWR:
            return rdwrIoctl(dev, arg);
        default:
            return -ENOTTY;
    }
}

// The files and their attributes never change while the board runs (a
// missing bus or flash fails at open, not at lookup), so the kernel may
// keep them: an open then costs no LOOKUP or GETATTR round trip.
void* doInit(fuse_conn_info* /*conn*/, fuse_config* config)
{
    config->entry_timeout = 3600;
    config->attr_timeout = 3600;
    // libfuse stores this return value as the new private_data, so context() depends on getting
    // the same pointer back.
    return fuse_get_context()->private_data;
}

fuse_operations operations()
{
    fuse_operations ops{};
    ops.init = doInit;
    ops.getattr = doGetattr;
    ops.readdir = doReaddir;
    ops.open = doOpen;
    ops.release = doRelease;
    ops.flush = doFlush;
    ops.read = doRead;
    ops.write = doWrite;
    ops.ioctl = doIoctl;
    return ops;
}

} // namespace

int serveFuse(Board& board, std::mutex& lock, const std::string& mountpoint)
{
    Context ctx{&board, &lock};
    const fuse_operations ops = operations();
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "ubbsim");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, "fsname=ubbsim,default_permissions,allow_other");
    fuse* fs = fuse_new(&args, &ops, sizeof ops, &ctx);
    // fuse_new has parsed the options by now, so they are freed whether it succeeded or not.
    fuse_opt_free_args(&args);
    if (fs == nullptr)
    {
        return 1;
    }
    // Starts as failure, so a mount or signal setup that fails returns 1. The steps that did
    // succeed are undone in reverse order.
    int rc = 1;
    if (fuse_mount(fs, mountpoint.c_str()) == 0)
    {
        fuse_session* se = fuse_get_session(fs);
        if (fuse_set_signal_handlers(se) == 0)
        {
            // Serves requests one at a time on this thread, so a handler that waits, for the board
            // lock say, holds up every client of the mount.
            rc = fuse_loop(fs) == 0 ? 0 : 1;
            fuse_remove_signal_handlers(se);
        }
        fuse_unmount(fs);
    }
    fuse_destroy(fs);
    return rc;
}

} // namespace ubbsim
