// mctp-standin --script FILE: answers the MCTP endpoint calls of busdock
// from a scripted table until busdock itself runs.  The script is
//   [{"request": "7f 00 00 7a", "reply": "7f 00 00 7a 00"}, ...]
// (hex bytes); a MctpSendRecv payload that starts with a request's bytes
// gets its reply, anything else an empty reply.  The send methods reply 0.
// Every call is printed on standard output, one line each.

#include <sdbus-c++/sdbus-c++.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr const char* busName = "xyz.openbmc_project.MCTP.SMBus15";
constexpr const char* objectPath = "/xyz/openbmc_project/mctp";
constexpr const char* interface = "xyz.openbmc_project.MCTP.Endpoint";

// One line of the script. The request is a prefix to match, so it may be shorter than the payloads
// it answers.
struct Entry
{
    Bytes request;
    Bytes reply;
};

// Splits on whitespace, so empty text gives an empty vector. A word that does not start as a
// number makes stoul throw by itself.
Bytes parseHex(const std::string& text)
{
    Bytes out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
    {
        size_t used = 0;
        const unsigned long v = std::stoul(word, &used, 16);
        // stoul stops quietly at the first character it cannot use: "7g" would read as 7 with used
        // at 1, so the count is compared with the word's length.
        if (used != word.size() || v > 0xFF)
        {
            throw std::runtime_error("bad hex byte \"" + word + "\"");
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

std::vector<Entry> loadScript(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
    {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<Entry> table;
    for (const auto& item : nlohmann::json::parse(in))
    {
        // A missing key, a value that is not a string or a bad byte throws and ends the whole
        // load; no partial table is returned.
        table.push_back(Entry{parseHex(item.at("request").get<std::string>()),
                              parseHex(item.at("reply").get<std::string>())});
    }
    return table;
}

std::string hex(const Bytes& bytes)
{
    std::string out;
    // Room for a space, two digits and the terminating null.
    char buf[4];
    for (uint8_t b : bytes)
    {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", b);
        out += buf;
    }
    return out;
}

// The first match in script order wins, so a longer request must stand before a shorter one that
// is its prefix. With "7f 00" listed ahead of "7f 00 01", the second is never reached. An empty
// request matches every payload.
Bytes answer(const std::vector<Entry>& table, const Bytes& payload)
{
    for (const auto& entry : table)
    {
        // The size test must come first: this form of std::equal reads as many payload bytes as
        // the request has.
        if (payload.size() >= entry.request.size() &&
            std::equal(entry.request.begin(), entry.request.end(),
                       payload.begin()))
        {
            return entry.reply;
        }
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "--script")
    {
        std::fprintf(stderr, "usage: mctp-standin --script FILE\n");
        return 2;
    }
    try
    {
        // Loaded before the bus connection is made, so a bad script ends the program with status 1
        // before the name is claimed. The method handler keeps a reference to this table, which
        // therefore has to outlive the event loop.
        const std::vector<Entry> table = loadScript(argv[2]);
        auto connection = sdbus::createSystemBusConnection(busName);
        auto object = sdbus::createObject(*connection, objectPath);
        object->registerMethod("MctpSendRecv")
            .onInterface(interface)
            .implementedAs([&table](uint8_t a, uint8_t b, uint16_t timeout,
                                    const Bytes& payload) {
                const Bytes reply = answer(table, payload);
                std::printf("MctpSendRecv %u %u %u [%s] -> [%s]\n", a, b,
                            timeout, hex(payload).c_str(), hex(reply).c_str());
                // The process stays in the event loop, so without the flush a line written to a
                // pipe or file could sit in the buffer.
                std::fflush(stdout);
                return reply;
            });
        object->registerMethod("MctpSendAddress")
            .onInterface(interface)
            .implementedAs([](uint8_t a, uint8_t b, uint8_t c, bool d,
                              const Bytes& payload) {
                std::printf("MctpSendAddress %u %u %u %d [%s]\n", a, b, c,
                            d ? 1 : 0, hex(payload).c_str());
                std::fflush(stdout);
                // The D-Bus signature is deduced from the lambda's return type; int32_t makes the
                // reply an "i".
                return int32_t{0};
            });
        object->registerMethod("MctpSendBusOwner")
            .onInterface(interface)
            .implementedAs([](uint8_t a, bool b, const Bytes& payload) {
                std::printf("MctpSendBusOwner %u %d [%s]\n", a, b ? 1 : 0,
                            hex(payload).c_str());
                std::fflush(stdout);
                return int32_t{0};
            });
        // The methods are exported here, so all of them must be registered before this call.
        object->finishRegistration();
        connection->enterEventLoop();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "mctp-standin: %s\n", e.what());
        return 1;
    }
    return 0;
}
