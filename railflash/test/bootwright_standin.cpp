// Stand-in for bootwright's VR information while bootwright's own service
// is not in the tree: owns "xyz.openbmc_project.Bootwright" with the board
// and per-VR interfaces of VR_Info (writable strings, registered empty) and
// the secure-image UpdateOnReboot flag.
//   bootwright_standin [--update-on-reboot true|false] [--hw-design N=V]...
// (--hw-design 3=5 sets HW_DESIGN of OAM_3 to "5").

#include <sdbus-c++/sdbus-c++.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Serves a tree of string properties from memory on the system bus, so that railflash has
// somewhere to read from and publish to. main reads its options in pairs, lets addBoard fill a
// Store for OAM_0 to OAM_7 and UBB, adds the reboot flag on the root object and finishes the
// registration. The bus name is requested after that, so a test that waits for the name finds the
// objects complete.
const std::string service = "xyz.openbmc_project.Bootwright";
const std::string root = "/xyz/openbmc_project/Bootwright";
const std::string vrInfoPath = root + "/VR_Info";
const std::string vrInfo = "xyz.openbmc_project.Bootwright.VR_Info";

// Owns the bus objects by path and the text behind their properties. Properties are added with
// text() first and published together by finish().
class Store
{
  public:
    explicit Store(sdbus::IConnection& conn) : conn(conn) {}

    // Gives the object at a path and creates it on first use, because many interfaces share one
    // path: the properties of all boards sit on VR_Info. The map holds pointers, so a returned
    // reference stays valid while more objects are added.
    sdbus::IObject& object(const std::string& path)
    {
        auto& slot = objects[path];
        if (!slot)
        {
            slot = sdbus::createObject(conn, path);
        }
        return *slot;
    }

    // Getter and setter share one heap string through value, so a written text is what the next
    // read returns, and the string lives as long as the handlers do.
    void text(const std::string& path, const std::string& interface,
              const std::string& name, std::string initial = "")
    {
        auto value = std::make_shared<std::string>(std::move(initial));
        values[interface + "." + name] = value;
        sdbus::IObject& obj = object(path);
        obj.registerProperty(name)
            .onInterface(interface)
            .withGetter([value] { return *value; })
            .withSetter([value, &obj, interface, name](const std::string& v) {
                *value = v;
                // Sent after the new value is stored, since the signal takes the property's value
                // from the getter.
                obj.emitPropertiesChangedSignal(interface, {name});
            });
    }

    void finish()
    {
        for (auto& [path, obj] : objects)
        {
            obj->finishRegistration();
        }
    }

  private:
    // A reference, so the connection must outlive the Store; main declares it first and it is
    // therefore destroyed last.
    sdbus::IConnection& conn;
    std::map<std::string, std::unique_ptr<sdbus::IObject>> objects;
    std::map<std::string, std::shared_ptr<std::string>> values;
};

// Registers each VR figure in two layouts. For VR 3 of UBB these are Writecycles_3 on VR_Info
// itself, and Writecycles on VR_Info/UBB under the interface that ends in UBB.VR3.
void addBoard(Store& store, const std::string& board,
              const std::string& hwDesign)
{
    const std::string interface = vrInfo + "." + board;
    store.text(vrInfoPath, interface, "HW_DESIGN", hwDesign);
    for (const char* name :
         {"VR_CONFIG_DIR", "VR_CONFIG_VERSION", "THERMAL_INFO", "PART_NUMBER"})
    {
        store.text(vrInfoPath, interface, name);
    }
    for (int n = 1; n <= 12; ++n)
    {
        store.text(vrInfoPath, interface, "VRSlaveAddr_" + std::to_string(n));
        store.text(vrInfoPath, interface, "Writecycles_" + std::to_string(n));
        const std::string vr = interface + ".VR" + std::to_string(n);
        for (const char* name : {"Name", "Model", "VRSlaveAddr", "Writecycles"})
        {
            store.text(vrInfoPath + "/" + board, vr, name);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool updateOnReboot = true;
    std::map<int, std::string> designs;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i + 1 < args.size(); i += 2)
    {
        if (args[i] == "--update-on-reboot")
        {
            updateOnReboot = args[i + 1] == "true";
        }
        else if (args[i] == "--hw-design")
        {
            auto eq = args[i + 1].find('=');
            designs[std::stoi(args[i + 1].substr(0, eq))] =
                args[i + 1].substr(eq + 1);
        }
        else
        {
            std::cerr << "unknown option " << args[i] << "\n";
            return 2;
        }
    }

    auto conn = sdbus::createSystemBusConnection();
    Store store(*conn);
    for (int n = 0; n < 8; ++n)
    {
        // A board without a --hw-design option gets an empty text, because operator[] creates the
        // missing entry.
        addBoard(store, "OAM_" + std::to_string(n), designs[n]);
    }
    addBoard(store, "UBB", "");

    const std::string erot =
        "xyz.openbmc_project.Bootwright.SecureImageInfo.EROT";
    sdbus::IObject& secure = store.object(root);
    secure.registerProperty("UpdateOnReboot")
        .onInterface(erot)
        .withGetter([&updateOnReboot] { return updateOnReboot; })
        .withSetter([&](const bool& v) {
            updateOnReboot = v;
            secure.emitPropertiesChangedSignal(erot, {"UpdateOnReboot"});
        });
    store.finish();
    conn->requestName(service);
    conn->enterEventLoop();
}
