// fru-device-standin: the platform's FRU device service.  It reads the IPMI
// FRU images of the EEPROMs at 0x50-0x53 of every /dev/i2c-N and publishes
// one object per FRU under /xyz/openbmc_project/FruDevice, named after its
// board (or product) name, with the board, product and MultiRecord fields as
// string properties and BUS/ADDRESS.  ReScan and ReScanBus read them again
// (ReScanCount counts the ReScan calls).
// FruValid is false while an EEPROM holds a FRU image with a bad checksum
// or length; "--fru-valid-text TEXT" publishes it as that string instead
// (an inventory of another make).

#include "fru_image.hpp"
#include "standin_main.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Scans I2C EEPROMs and mirrors what it finds as D-Bus objects. FruService scans once while it is
// being built and again on request: rescan goes through buses and readFru to gather Fru records,
// then publish drops the old objects and makes new ones from the records. Images found damaged are
// remembered by bus and address, and FruValid is worked out from that set unless the command line
// replaced it. The command line flags are globals that main must set before serveStandin
// constructs the service, since the constructor reads them once to choose the property's type.
constexpr const char* busName = "xyz.openbmc_project.FruDevice";
constexpr const char* managerPath = "/xyz/openbmc_project/FruDevice";
constexpr const char* managerInterface = "xyz.openbmc_project.FruDeviceManager";
constexpr const char* fruInterface = "xyz.openbmc_project.FruDevice";
constexpr unsigned firstAddress = 0x50;
constexpr unsigned lastAddress = 0x53;

struct Fru
{
    unsigned bus;
    unsigned address;
    fru::Fields fields;
};

// Set from the command line: FruValid as this text, not as a bool, or
// answered with an error reply.
const char* fruValidText = nullptr;
bool fruValidError = false;

// What one EEPROM address holds.
struct Found
{
    // The two members are independent: rescan publishes a FRU that has fields even if corrupt is
    // set as well.
    std::optional<Fru> fru;
    bool corrupt = false;
};

// Reads count bytes at a 16-bit offset of the EEPROM open on fd.
std::optional<fru::Bytes> readAt(int fd, unsigned offset, unsigned count)
{
    // The EEPROM takes its offset high byte first, so offset 0x0123 is sent as 0x01, 0x23.
    const uint8_t pointer[2] = {static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset)};
    fru::Bytes data(count);
    // The write sets the EEPROM's address pointer and the read continues from there, so the order
    // matters. A short read counts as no answer, so callers never get a partly filled buffer.
    if (write(fd, pointer, 2) != 2 ||
        read(fd, data.data(), count) != static_cast<ssize_t>(count))
    {
        return std::nullopt;
    }
    return data;
}

// Probes one address. A bus that can't be opened or an address that can't be selected gives an
// empty Found, which is "nothing there" and not "corrupt".
Found readFru(unsigned bus, unsigned address)
{
    const std::string dev = "/dev/i2c-" + std::to_string(bus);
    const int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        return {};
    }
    Found found;
    // I2C_SLAVE sets the target address for the later plain read and write calls on fd, so it has
    // to succeed before parse runs. It fails if a kernel driver has claimed the address.
    if (ioctl(fd, I2C_SLAVE, address) == 0)
    {
        // The reader borrows fd, which stays open until parse has returned.
        auto image = fru::parse([fd](unsigned offset, unsigned count) {
            return readAt(fd, offset, count);
        });
        found.corrupt = image.corrupt;
        if (image.fields)
        {
            found.fru = Fru{bus, address, std::move(*image.fields)};
        }
    }
    close(fd);
    return found;
}

// Lists the bus numbers in directory order, which is not sorted. An unreadable /dev gives an empty
// list through ec instead of an exception.
std::vector<unsigned> buses()
{
    std::vector<unsigned> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec))
    {
        const std::string name = entry.path().filename();
        if (name.rfind("i2c-", 0) == 0)
        {
            try
            {
                // "i2c-12" gives 12. A name with no number after the dash, or one too large, makes
                // stoul throw a kind of logic_error, and the entry is skipped.
                out.push_back(
                    static_cast<unsigned>(std::stoul(name.substr(4))));
            }
            catch (const std::logic_error&)
            {}
        }
    }
    return out;
}

// The board name wins over the product name, and an empty field counts as missing. The result need
// not be unique; publish adds a number to repeated names.
std::string objectName(const fru::Fields& fields)
{
    for (const char* key : {"BOARD_PRODUCT_NAME", "PRODUCT_PRODUCT_NAME"})
    {
        auto it = fields.find(key);
        if (it != fields.end() && !it->second.empty())
        {
            std::string name = it->second;
            for (char& c : name)
            {
                // A D-Bus path element may hold only ASCII letters, digits and underscores, so "AB
                // 10-C" becomes "AB_10_C".
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
                {
                    c = '_';
                }
            }
            return name;
        }
    }
    return "UNKNOWN";
}

class FruService
{
  public:
    explicit FruService(sdbus::IConnection& bus) :
        bus_(bus), manager_(sdbus::createObject(bus, managerPath))
    {
        manager_->registerMethod("ReScan")
            .onInterface(managerInterface)
            .implementedAs([this] {
                ++rescans_;
                rescan(std::nullopt);
            });
        manager_->registerMethod("ReScanBus")
            .onInterface(managerInterface)
            .implementedAs([this](uint8_t bus) { rescan(bus); });
        // main sets at most one of the two overrides. The choice also fixes the property's D-Bus
        // type: a string for the text override, a bool otherwise.
        if (fruValidError)
        {
            manager_->registerProperty("FruValid")
                .onInterface(managerInterface)
                .withGetter([]() -> bool {
                    throw sdbus::Error(
                        "xyz.openbmc_project.Common.Error.InternalFailure",
                        "FRU validity unknown");
                });
        }
        else if (fruValidText != nullptr)
        {
            manager_->registerProperty("FruValid")
                .onInterface(managerInterface)
                .withGetter([] { return std::string(fruValidText); });
        }
        else
        {
            manager_->registerProperty("FruValid")
                .onInterface(managerInterface)
                .withGetter([this] { return corrupt_.empty(); });
        }
        // The stand-in's own: how many ReScan calls it has had.
        manager_->registerProperty("ReScanCount")
            .onInterface(managerInterface)
            .withGetter([this] { return rescans_; });
        manager_->finishRegistration();
        // The first scan runs before serveStandin requests the bus name, so clients that wait for
        // the name find the objects already there.
        rescan(std::nullopt);
    }

  private:
    // Reads the EEPROMs (of one bus, or all) and rebuilds every object.
    void rescan(std::optional<unsigned> onlyBus)
    {
        // The new list starts with the FRUs of the buses that are not being read again; on a full
        // scan nothing is kept.
        std::vector<Fru> next;
        for (const Fru& kept : frus_)
        {
            if (onlyBus && kept.bus != *onlyBus)
            {
                next.push_back(kept);
            }
        }
        // Old corrupt marks go for just the addresses about to be read, so a repaired EEPROM
        // clears its mark while those on other buses stay.
        std::erase_if(corrupt_, [&](const auto& at) {
            return !onlyBus || at.first == *onlyBus;
        });
        for (unsigned bus : buses())
        {
            if (onlyBus && bus != *onlyBus)
            {
                continue;
            }
            for (unsigned address = firstAddress; address <= lastAddress;
                 ++address)
            {
                Found found = readFru(bus, address);
                if (found.fru)
                {
                    next.push_back(std::move(*found.fru));
                }
                if (found.corrupt)
                {
                    corrupt_.emplace(bus, address);
                }
            }
        }
        frus_ = std::move(next);
        publish();
    }

    // Rebuilds every object, even after a scan of one bus, because the name suffixes depend on the
    // whole list.
    void publish()
    {
        for (auto& object : objects_)
        {
            object->emitInterfacesRemovedSignal({fruInterface});
        }
        // The old objects must be gone before new ones are made, since most paths come back and a
        // path can't be registered twice with the same interface.
        objects_.clear();
        std::map<std::string, int> used;
        for (const Fru& f : frus_)
        {
            std::string name = objectName(f.fields);
            // The first FRU of a name keeps it bare and later ones are numbered from 1: three
            // boards named "X" become X, X_1 and X_2, in the order of frus_.
            if (const int n = used[name]++; n > 0)
            {
                name += "_";
                name += std::to_string(n);
            }
            objects_.push_back(makeObject(managerPath + ("/" + name), f));
            std::printf("FRU %s bus %u address 0x%02x\n", name.c_str(), f.bus,
                        f.address);
        }
        std::fflush(stdout);
    }

    // The getters capture copies of the values, so an object doesn't depend on frus_, which rescan
    // replaces while the old objects are still registered.
    std::unique_ptr<sdbus::IObject> makeObject(const std::string& path,
                                               const Fru& f)
    {
        auto object = sdbus::createObject(bus_, path);
        const unsigned bus = f.bus;
        const unsigned address = f.address;
        object->registerProperty("BUS")
            .onInterface(fruInterface)
            .withGetter([bus] { return static_cast<uint32_t>(bus); });
        object->registerProperty("ADDRESS")
            .onInterface(fruInterface)
            .withGetter([address] { return static_cast<uint32_t>(address); });
        for (const auto& [key, value] : f.fields)
        {
            const std::string text = value;
            object->registerProperty(key)
                .onInterface(fruInterface)
                .withGetter([text] { return text; });
        }
        object->finishRegistration();
        // Sent after finishRegistration, as the signal carries the properties of an interface that
        // must already be registered. It also needs the object manager that serveStandin puts at
        // "/".
        object->emitInterfacesAddedSignal({fruInterface});
        return object;
    }

    sdbus::IConnection& bus_;
    std::unique_ptr<sdbus::IObject> manager_;
    std::vector<Fru> frus_;
    std::set<std::pair<unsigned, unsigned>> corrupt_; // bus, address
    // Owns the published objects; destroying one takes it off the bus.
    std::vector<std::unique_ptr<sdbus::IObject>> objects_;
    uint32_t rescans_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--fru-valid-text") == 0)
    {
        // Points into argv, which lasts as long as the process, so no copy is needed.
        fruValidText = argv[2];
    }
    else if (argc == 2 && std::strcmp(argv[1], "--fru-valid-error") == 0)
    {
        fruValidError = true;
    }
    else if (argc != 1)
    {
        std::fprintf(stderr, "usage: fru-device-standin [--fru-valid-text "
                             "TEXT | --fru-valid-error]\n");
        return 2;
    }
    return serveStandin<FruService>("fru-device-standin", busName);
}
