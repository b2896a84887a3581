/*
 * Implements the device, system and private memory methods on top of the HAL. Handlers parse the
 * request, stop with 1002 if the stream has an error, and otherwise turn the HAL or lock result
 * into a reply. Optional HAL abilities are found by dynamic_cast in the constructors and may be
 * null. Two pieces of state reach beyond the objects: the deviceLock singleton, to which a device
 * lends its HAL object as notifier, and serverStopRequested, which a successful reset sets.
 */
#include "classes/system_classes.hpp"

#include "debug_log.hpp"
#include "lock.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace pelko::classes
{

bool serverStopRequested = false;

namespace
{

void writeVersion(outputStream& out, int major, int minor, int point)
{
    out.writeU32(static_cast<uint32_t>(major));
    out.writeU32(static_cast<uint32_t>(minor));
    out.writeU32(static_cast<uint32_t>(point));
}

// A signed decimal number filling the whole text.
bool readNumber(std::string_view text, int& value)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is skipped by hand:
    // "+12" gives 12.
    if (first != last && *first == '+')
    {
        ++first;
    }
    // Requiring end == last rejects trailing text such as "12a". An empty text and a lone "+" fail
    // as well.
    auto [end, ec] = std::from_chars(first, last, value);
    return ec == std::errc{} && end == last && first != last;
}

} // namespace

device::device(hal::ISystem& system) :
    base("device", "device", 1, 0, 9), system_(system),
    firmware_(dynamic_cast<hal::ISystem_firmware*>(&system)),
    boardInfo_(dynamic_cast<hal::ISystem_boardInfo*>(&system))
{
    addMethod(*this, "info",
              "struct { char [] deviceName; struct { int major; int minor; "
              "int point; } version; struct { char [] type; struct { int "
              "major; int minor; int point; } version; } [] firmwareInfo; "
              "struct { char [] partNumber; char [] revision; char [] "
              "serialNumber; } [] boardInfo; } device.info(void)",
              false, &device::info);
    addMethod(*this, "rootMembers",
              "struct { char [] name; int id; } [] device.rootMembers(void)",
              false, &device::rootMembers);
    addMethod(*this, "lock",
              "int device.lock(char [] username, char [] password)", false,
              &device::lock);
    addMethod(*this, "unlock",
              "void device.unlock(char [] username, char [] password)", true,
              &device::unlock);
    addMethod(*this, "getKey", "char [] device.getKey()", false,
              &device::getKey);
    methodsComplete();
    // The singleton keeps a pointer to the HAL object, so the destructor has to take it back.
    deviceLock::instance().setNotifier(&system_);
}

device::~device()
{
    // Clears the notifier only if it is still the one this object set; another device may have put
    // its own there since.
    if (deviceLock::instance().notifier() == &system_)
    {
        deviceLock::instance().setNotifier(nullptr);
    }
}

uint32_t device::info(inputStream&, outputStream& out, statusStream&,
                      statusStream&)
{
    const char* name = nullptr;
    uint32_t result = static_cast<uint32_t>(system_.deviceName(name));
    if (result != 0)
    {
        // Discards whatever a failing HAL call may have left in the pointer. The callback then
        // writes an empty name.
        name = nullptr;
    }
    std::vector<hal::FirmwareEntry> firmware;
    std::vector<hal::BoardEntry> boards;
    // The first error ends the queries and becomes the result. A missing optional interface is no
    // error and just leaves its list empty.
    if (result == 0)
    {
        if (firmware_ != nullptr)
        {
            result = static_cast<uint32_t>(firmware_->firmwareInfo(firmware));
        }
        if (result == 0 && boardInfo_ != nullptr)
        {
            result = static_cast<uint32_t>(boardInfo_->boardInfo(boards));
        }
    }
    return reply(out, result, [&] {
        out.writeString(name != nullptr ? name : "");
        writeVersion(out, 1, 0, 0);
        out.writeU32(static_cast<uint32_t>(firmware.size()));
        for (const auto& f : firmware)
        {
            out.writeString(f.type);
            writeVersion(out, f.major, f.minor, f.point);
        }
        out.writeU32(static_cast<uint32_t>(boards.size()));
        for (const auto& b : boards)
        {
            out.writeString(b.name);
            out.writeString(b.partNumber);
            out.writeString(b.revision);
            out.writeString(b.serialNumber);
        }
    });
}

uint32_t device::rootMembers(inputStream&, outputStream& out, statusStream&,
                             statusStream&)
{
    const auto roots = instanceRegistry::roots();
    return reply(out, 0, [&] {
        out.writeU32(static_cast<uint32_t>(roots.size()));
        for (const base* r : roots)
        {
            out.writeString(r->name());
            out.writeU32(r->id());
        }
    });
}

uint32_t device::lock(inputStream& in, outputStream& out, statusStream&,
                      statusStream& error)
{
    const std::string_view user = in.readString();
    const std::string_view password = in.readString();
    if (in.error())
    {
        debugLog(1, "Input stream error");
        return reply(out, 1002, [&] { out.writeU32(0); });
    }
    auto& lock = deviceLock::instance();
    const auto taken = lock.lock(user, password);
    // Besides the result code, 1010 puts the lock's session id on the error stream, so the caller
    // can tell which session is concerned.
    if (taken.result == 1010)
    {
        error.add(1001, lock.sessionId());
    }
    return reply(out, taken.result, [&] { out.writeU32(taken.lockId); });
}

uint32_t device::unlock(inputStream& in, outputStream& out, statusStream&,
                        statusStream& error)
{
    const std::string_view user = in.readString();
    const std::string_view password = in.readString();
    if (in.error())
    {
        debugLog(1, "Input stream error");
        return reply(out, 1002);
    }
    auto& lock = deviceLock::instance();
    const uint32_t result = lock.unlock(user, password);
    if (result == 1010)
    {
        error.add(1001, lock.sessionId());
    }
    return reply(out, result);
}

uint32_t device::getKey(inputStream&, outputStream& out, statusStream&,
                        statusStream&)
{
    const uint8_t* key = nullptr;
    const auto result = static_cast<uint32_t>(system_.key(key));
    return reply(out, result, [&] {
        // The HAL must supply at least 16 readable bytes at key. An error or a null pointer gives
        // an empty array instead.
        if (result == 0 && key != nullptr)
        {
            out.writeBytes(key, 16);
        }
        else
        {
            out.writeBytes(nullptr, 0);
        }
    });
}

system::system(hal::ISystem& system) :
    base("system", "system", 1, 0, 9), system_(system),
    boardInfo_(dynamic_cast<hal::ISystem_boardInfo*>(&system)),
    firmware_(dynamic_cast<hal::ISystem_firmware*>(&system)),
    reset_(dynamic_cast<hal::ISystem_reset*>(&system))
{
    addMethod(*this, "deviceReset", "void system.deviceReset()", true,
              &system::deviceReset);
    addMethod(*this, "firmwareUpdate",
              "void system.firmwareUpdate(char [] firmwareType, uint8_t [] "
              "firmwareData)",
              true, &system::firmwareUpdate);
    addMethod(*this, "firmwareStatus",
              "struct { int status; int percent; } system.firmwareStatus(char "
              "[] firmwareType)",
              true, &system::firmwareStatus);
    methodsComplete();
    debugLog(5, " --> System HAL implements hal::ISystem_boardInfo: %c",
             boardInfo_ != nullptr ? 'Y' : 'N');
    debugLog(5, " --> System HAL implements hal::ISystem_firmware: %c",
             firmware_ != nullptr ? 'Y' : 'N');
    debugLog(5, " --> System HAL implements hal::ISystem_reset: %c",
             reset_ != nullptr ? 'Y' : 'N');
}

uint32_t system::deviceReset(inputStream&, outputStream& out, statusStream&,
                             statusStream&)
{
    if (reset_ == nullptr)
    {
        return reply(out, 1007);
    }
    const auto result = static_cast<uint32_t>(reset_->deviceReset());
    // A failed reset leaves the flag alone, so the server isn't asked to stop for a reset that
    // didn't happen.
    if (result == 0)
    {
        serverStopRequested = true;
    }
    return reply(out, result);
}

// True only for a "fandor" board with the expected part prefix, a part number field below 302 and
// a revision from 0 to 304. With field "301", revision "304" passes and "305" doesn't. Missing
// board information gives false.
bool system::adapterRevisionCheck()
{
    std::vector<hal::BoardEntry> boards;
    if (boardInfo_ == nullptr || boardInfo_->boardInfo(boards) != 0)
    {
        return false;
    }
    const std::string_view prefix = adapterPartPrefix;
    for (const auto& b : boards)
    {
        if (b.name != "fandor" || !b.partNumber.starts_with(prefix))
        {
            continue;
        }
        // substr throws if its start lies past the end, so shorter part numbers have to leave
        // first. At exactly 8 characters digits is empty, readNumber fails and the search moves
        // on.
        if (b.partNumber.size() < 8)
        {
            return false;
        }
        int number = 0;
        const std::string_view digits =
            std::string_view(b.partNumber).substr(8, 3);
        if (!readNumber(digits, number) || number >= 302)
        {
            continue;
        }
        int revision = 0;
        // The first board that gets this far decides the answer; later boards are not looked at.
        return readNumber(b.revision, revision) && revision >= 0 &&
               revision <= 304;
    }
    return false;
}

uint32_t system::firmwareUpdate(inputStream& in, outputStream& out,
                                statusStream&, statusStream&)
{
    const std::string_view type = in.readString();
    const uint32_t size = in.readU32();
    const uint8_t* data = in.view(size);
    // One test covers all three reads, and it comes before data is used.
    if (in.error())
    {
        debugLog(1, "Input stream error");
        return reply(out, 1002);
    }
    if (firmware_ == nullptr)
    {
        return reply(out, 1007);
    }
    // When the revision check fails, an "os" image must contain this text or it is refused with
    // 2002. Other firmware types, and adapters that pass the check, skip the search.
    if (type == "os" && !adapterRevisionCheck())
    {
        const std::string_view image(reinterpret_cast<const char*>(data), size);
        if (image.find("AT45DB641E") == std::string_view::npos)
        {
            return reply(out, 2002);
        }
    }
    return reply(out, static_cast<uint32_t>(firmware_->firmwareUpdate(
                          std::string(type), data, size)));
}

uint32_t system::firmwareStatus(inputStream& in, outputStream& out,
                                statusStream&, statusStream&)
{
    const std::string_view type = in.readString();
    int status = 0;
    int percent = 0;
    uint32_t result = 0;
    if (in.error())
    {
        debugLog(1, "Input stream error");
        result = 1002;
    }
    else if (firmware_ == nullptr)
    {
        result = 1007;
    }
    else
    {
        result = static_cast<uint32_t>(
            firmware_->firmwareStatus(std::string(type), status, percent));
    }
    // All three branches end here, so status and percent are 0 unless the HAL set them.
    return reply(out, result, [&] {
        out.writeU32(static_cast<uint32_t>(status));
        out.writeU32(static_cast<uint32_t>(percent));
    });
}

pelkoPrivate::pelkoPrivate(hal::IPhysicalMemory& memory) :
    base("private", "private", 1, 0, 9), memory_(memory)
{
    addMethod(*this, "memoryRead",
              "char [] private.memoryRead(uint32_t physAddr, uint32_t "
              "numDwords)",
              true, &pelkoPrivate::memoryRead);
    addMethod(*this, "memoryWrite",
              "void private.memoryWrite(uint32_t physAddr, uint32_t "
              "numDwords, char [] wrData)",
              true, &pelkoPrivate::memoryWrite);
    methodsComplete();
}

namespace
{

// The u32 address names a 4 GiB space; a transfer stays inside it and
// below the request size.
bool transferFits(uint64_t address, uint64_t length)
{
    // The sum is taken in 64 bits and can't wrap. Four bytes at 0xFFFFFFFC end exactly at 4 GiB
    // and meet the address limit; eight bytes there do not.
    return length <= pelkoPrivate::maxTransfer &&
           address + length <= (uint64_t{1} << 32);
}

} // namespace

uint32_t pelkoPrivate::memoryRead(inputStream& in, outputStream& out,
                                  statusStream&, statusStream&)
{
    const uint64_t address = in.readU32();
    // Widened before multiplying: 0x40000000 dwords are 0x100000000 bytes, which would wrap to 0
    // in 32 bits and slip past the size check.
    const uint64_t length = uint64_t{in.readU32()} * 4;
    if (in.error())
    {
        debugLog(1, "Input stream error");
        return reply(out, 1002, [&] { out.writeBytes(nullptr, 0); });
    }
    if (!transferFits(address, length))
    {
        debugLog(2, "Memory read of %llu bytes at 0x%llx refused",
                 static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(address));
        return reply(out, 1002, [&] { out.writeBytes(nullptr, 0); });
    }
    // Allocated only after transferFits, so a request can't ask for a buffer larger than
    // maxTransfer.
    std::vector<uint8_t> data(length);
    // Nothing to transfer for no dwords.
    const uint32_t result =
        length == 0
            ? 0
            : static_cast<uint32_t>(
                  memory_.read(address, data.data(), data.size()));
    return reply(out, result, [&] {
        // After a failed read the length is 0, so the buffer's contents are not sent as memory
        // data.
        out.writeBytes(data.data(),
                       result == 0 ? static_cast<uint32_t>(length) : 0);
    });
}

uint32_t pelkoPrivate::memoryWrite(inputStream& in, outputStream& out,
                                   statusStream&, statusStream&)
{
    const uint64_t address = in.readU32();
    const uint64_t length = uint64_t{in.readU32()} * 4;
    const uint32_t size = in.readU32();
    const uint8_t* data = in.view(size);
    if (in.error())
    {
        debugLog(1, "Input stream error");
        return reply(out, 1002);
    }
    // The data may be longer than the dword count calls for, but not shorter. For 2 dwords, 7
    // bytes are refused, and of 10 bytes the first 8 are written.
    if (!transferFits(address, length) || size < length)
    {
        debugLog(2, "Memory write of %llu bytes at 0x%llx refused",
                 static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(address));
        return reply(out, 1002);
    }
    // Answers a write of no dwords with success, without calling the HAL.
    if (length == 0)
    {
        return reply(out, 0);
    }
    return reply(out,
                 static_cast<uint32_t>(memory_.write(address, data, length)));
}

} // namespace pelko::classes
