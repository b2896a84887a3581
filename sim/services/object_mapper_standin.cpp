// object-mapper-standin: the platform's object mapper, answering GetSubTree,
// GetSubTreePaths and GetObject from what is on the bus at the call: every
// well-known name is introspected from "/" down, as the real mapper does
// when it builds its map.  Slow services are given a short time.  A real
// mapper answers from the map it keeps; this one asks at the call, and a
// caller blocked in the call cannot answer for its own names, so the
// services of the calling process are left out of its answers.

#include "standin_main.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

constexpr const char* busName = "xyz.openbmc_project.ObjectMapper";
constexpr const char* objectPath = "/xyz/openbmc_project/object_mapper";
constexpr const char* interface = "xyz.openbmc_project.ObjectMapper";
// Applies to one Introspect call, not to a whole service: a service with many slow objects can
// take several times this long.
constexpr auto introspectTimeout = std::chrono::seconds(2);

using Interfaces = std::vector<std::string>;
using ServiceMap = std::map<std::string, Interfaces>;
using ObjectMap = std::map<std::string, ServiceMap>;

// The values of attribute name= of each <tag ...> directly in xml
// (nested nodes are not descended: they are introspected on their own).
std::vector<std::string> names(const std::string& xml, const std::string& tag)
{
    std::vector<std::string> out;
    // The quote is part of the pattern, so a tag without a name attribute directly after it, such
    // as the outer <node>, is not matched.
    const std::string open = "<" + tag + " name=\"";
    for (size_t at = xml.find(open); at != std::string::npos;
         at = xml.find(open, at))
    {
        at += open.size();
        const size_t end = xml.find('"', at);
        if (end == std::string::npos)
        {
            // An unterminated value ends the search; the names found before it are kept.
            break;
        }
        out.push_back(xml.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string child(const std::string& path, const std::string& name)
{
    // The root already ends in a slash: "/" and "xyz" give "/xyz", while "/xyz" and "a" give
    // "/xyz/a".
    return path == "/" ? "/" + name : path + "/" + name;
}

// Keeps no map between calls. Each of the three methods starts a fresh scan from the path asked
// for and then narrows the result with filtered, so the cost of a call grows with the number of
// services and objects below that path.
class Mapper
{
  public:
    explicit Mapper(sdbus::IConnection& bus) :
        bus_(bus), object_(sdbus::createObject(bus, objectPath))
    {
        object_->registerMethod("GetSubTree")
            .onInterface(interface)
            .withInputParamNames("subtree", "depth", "interfaces")
            .withOutputParamNames("objects")
            .implementedAs([this](const std::string& path, int32_t depth,
                                  const Interfaces& filter) {
                return subTree(path, depth, filter);
            });
        object_->registerMethod("GetSubTreePaths")
            .onInterface(interface)
            .withInputParamNames("subtree", "depth", "interfaces")
            .withOutputParamNames("paths")
            .implementedAs([this](const std::string& path, int32_t depth,
                                  const Interfaces& filter) {
                std::vector<std::string> paths;
                // The map's keys are unique and sorted, so a path served by several services is
                // listed once, in order.
                for (const auto& entry : subTree(path, depth, filter))
                {
                    paths.push_back(entry.first);
                }
                return paths;
            });
        object_->registerMethod("GetObject")
            .onInterface(interface)
            .withInputParamNames("path", "interfaces")
            .withOutputParamNames("services")
            .implementedAs(
                [this](const std::string& path, const Interfaces& filter) {
                    // The scan also walks everything below path, though only the entry for path
                    // itself is used here.
                    const ObjectMap all = scan(path);
                    auto found = all.find(path);
                    ServiceMap result;
                    if (found != all.end())
                    {
                        result = filtered(found->second, filter);
                    }
                    // Covers both an unknown path and a known one where no service has a wanted
                    // interface. The throw becomes a D-Bus error reply, whereas the two subtree
                    // methods answer with an empty list.
                    if (result.empty())
                    {
                        throw sdbus::Error(
                            "xyz.openbmc_project.Common.Error.ResourceNotFound",
                            "The resource is not found.");
                    }
                    return result;
                });
        object_->finishRegistration();
    }

  private:
    static ServiceMap filtered(const ServiceMap& services,
                               const Interfaces& filter)
    {
        // An empty filter means no restriction, not that nothing matches.
        if (filter.empty())
        {
            return services;
        }
        const std::set<std::string> wanted(filter.begin(), filter.end());
        ServiceMap out;
        for (const auto& [service, interfaces] : services)
        {
            Interfaces matched;
            for (const auto& i : interfaces)
            {
                if (wanted.contains(i))
                {
                    // Only the wanted interfaces are reported, not the service's full list, and a
                    // service left with none is dropped.
                    matched.push_back(i);
                }
            }
            if (!matched.empty())
            {
                out[service] = matched;
            }
        }
        return out;
    }

    // Objects strictly below path, at most depth levels down (0: any).
    ObjectMap subTree(const std::string& path, int32_t depth,
                      const Interfaces& filter)
    {
        // The trailing slash keeps siblings out: a query for "/a/b" must not match "/a/bc".
        const std::string prefix = path == "/" ? "/" : path + "/";
        ObjectMap out;
        for (const auto& [object, services] : scan(path))
        {
            // The second test matters for the root, since "/" starts with its own prefix. Any
            // other path is one slash shorter than its prefix and already fails the first test.
            if (object.rfind(prefix, 0) != 0 || object == path)
            {
                continue;
            }
            const auto below = object.substr(prefix.size());
            // Counts path elements below the start: for "/xyz" the object "/xyz/a/b" leaves "a/b",
            // two levels, and is left out at depth 1. A negative depth sets no limit, just like 0.
            const auto levels = 1 + std::count(below.begin(), below.end(), '/');
            if (depth > 0 && levels > depth)
            {
                continue;
            }
            ServiceMap matched = filtered(services, filter);
            if (!matched.empty())
            {
                out[object] = std::move(matched);
            }
        }
        return out;
    }

    // The process of a bus name (well-known or unique), or 0.
    uint32_t processOf(sdbus::IProxy& daemon, const std::string& name)
    {
        uint32_t pid = 0;
        // A name can leave the bus between ListNames and this call. The error is swallowed and the
        // pid stays 0, which scan takes as unknown, so the service is still introspected.
        try
        {
            daemon.callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(pid);
        }
        catch (const sdbus::Error&)
        {}
        return pid;
    }

    // Every service's objects from root down (a subtree query need not
    // walk the services' other objects).
    ObjectMap scan(const std::string& root = "/")
    {
        ObjectMap map;
        std::vector<std::string> services;
        auto daemon = sdbus::createProxy(bus_, "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus");
        daemon->callMethod("ListNames")
            .onInterface("org.freedesktop.DBus")
            .storeResultsTo(services);
        // The sender of the call being handled identifies the caller. With no call in progress, or
        // an unknown process, caller is 0 and no service is left out on its account.
        const sdbus::Message* call = object_->getCurrentlyProcessedMessage();
        const uint32_t caller =
            call == nullptr ? 0 : processOf(*daemon, call->getSender());
        for (const auto& service : services)
        {
            // ListNames also returns unique names such as ":1.5"; they would repeat the objects of
            // services already listed by their well-known names. The bus daemon and this mapper's
            // own name are skipped as well.
            if (service.empty() || service[0] == ':' ||
                service == "org.freedesktop.DBus" || service == busName)
            {
                continue;
            }
            // Compared by process rather than by name, because one process may own several names
            // or connections.
            if (caller != 0 && processOf(*daemon, service) == caller)
            {
                continue;
            }
            // All services add to the same map, so a path served by two of them ends up with two
            // entries in its ServiceMap.
            introspect(service, root, map);
        }
        return map;
    }

    void introspect(const std::string& service, const std::string& path,
                    ObjectMap& map)
    {
        std::string xml;
        try
        {
            // The call blocks until the reply or the timeout, so services are walked strictly one
            // after another.
            sdbus::createProxy(bus_, service, path)
                ->callMethod("Introspect")
                .onInterface("org.freedesktop.DBus.Introspectable")
                .withTimeout(introspectTimeout)
                .storeResultsTo(xml);
        }
        catch (const sdbus::Error& e)
        {
            std::fprintf(stderr, "introspect %s %s: %s\n", service.c_str(),
                         path.c_str(), e.what());
            // Only this node and what lies below it are lost; entries already in the map stay and
            // the walk goes on with the next sibling or service.
            return;
        }
        const auto interfaces = names(xml, "interface");
        // Nodes that have only the standard interfaces, such as Introspectable or Properties, are
        // mere steps on the way to real objects and are not recorded. Once a node has one other
        // interface, its full list is stored, the standard ones included.
        bool own = false;
        for (const auto& i : interfaces)
        {
            own = own || i.rfind("org.freedesktop.DBus.", 0) != 0;
        }
        if (own)
        {
            map[path][service] = interfaces;
        }
        // Children are visited even if this node was not recorded, since real objects usually hang
        // below such bare nodes.
        for (const auto& node : names(xml, "node"))
        {
            introspect(service, child(path, node), map);
        }
    }

    sdbus::IConnection& bus_;
    std::unique_ptr<sdbus::IObject> object_;
};

} // namespace

int main()
{
    return serveStandin<Mapper>("object-mapper-standin", busName);
}
