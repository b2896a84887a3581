/*
 * Fills a Board from JSON text in a fixed order: buses, GPIO lines, devices, OAM presence, JTAG id
 * code, and wiring last, when each device can find the others. Required keys are read with at(),
 * which throws if they are absent, while optional ones fall back to a default. Errors pass to the
 * caller and leave the board partly filled.
 */
#include "board_config.hpp"

#include "jtag_model.hpp"
#include "options.hpp"
#include "registry.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ubbsim
{

namespace
{

using nlohmann::json;

Placement placementOf(const json& entry)
{
    Placement p;
    p.id = entry.value("id", "");
    p.model = entry.at("model").get<std::string>();
    // Devices off the I2C buses (the GPUs' sideband link) have no bus.
    p.bus = entry.contains("bus") ? static_cast<int>(toNumber(entry.at("bus")))
                                  : -1;
    // Off-bus devices get address 0, which Board::add() does not index.
    p.address = p.bus < 0 ? 0 : toNumber(entry.at("address"));
    if (p.address > 0x7F)
    {
        throw std::runtime_error("address above 0x7f: " + entry.dump());
    }
    if (entry.contains("oam"))
    {
        p.oam = static_cast<int>(toNumber(entry.at("oam")));
    }
    if (entry.contains("mux"))
    {
        p.mux = entry.at("mux").get<std::string>();
        // A mux without a channel is an error, because Board::answers() would treat channel -1 as
        // never selected.
        p.channel = static_cast<int>(toNumber(entry.at("channel")));
    }
    if (entry.contains("enable"))
    {
        const json& e = entry.at("enable");
        p.enableDevice = e.at("device").get<std::string>();
        p.enableReg = toNumber(e.at("reg"));
        p.enableMask = toNumber(e.at("mask"));
    }
    return p;
}

void loadLines(Board& board, const json& chips)
{
    for (const auto& chip : chips)
    {
        const auto name = chip.at("chip").get<std::string>();
        const auto label = chip.value("label", name);
        for (const auto& line : chip.at("lines"))
        {
            // A line without an offset is passed on with -1.
            board.lines().add(name, label, line.at("name").get<std::string>(),
                              line.value("value", 0), line.value("offset", -1));
        }
    }
}

} // namespace

void loadBoard(Board& board, const std::string& jsonText)
{
    const json doc = json::parse(jsonText);
    for (const auto& bus : doc.value("buses", json::array()))
    {
        board.addBus(static_cast<int>(toNumber(bus)));
    }
    loadLines(board, doc.value("gpio", json::array()));
    for (const auto& entry : doc.value("devices", json::array()))
    {
        Placement p = placementOf(entry);
        // Options travel as JSON text, "{}" when the entry has none.
        ModelOptions options{entry.value("options", json::object()).dump()};
        // p.model has to be read before p is moved into the board.
        auto device = makeModel(p.model, options);
        board.add(std::move(p), std::move(device));
    }
    // Without the key all eight OAMs are plugged; 0xFE would leave only OAM 0 out.
    const unsigned present =
        doc.contains("oam_present") ? toNumber(doc.at("oam_present")) : 0xFF;
    for (unsigned oam = 0; oam < board.oamCount(); ++oam)
    {
        board.setOamPresent(oam, present & (1U << oam));
    }
    if (doc.contains("jtag"))
    {
        const json& j = doc.at("jtag");
        setJtagIdcode(toNumber(j.at("idcode_low")),
                      toNumber(j.at("idcode_high")));
    }
    board.wire();
}

void loadBoardFile(Board& board, const std::string& path)
{
    std::ifstream in(path);
    if (!in)
    {
        throw std::runtime_error("cannot read " + path);
    }
    std::stringstream text;
    text << in.rdbuf();
    loadBoard(board, text.str());
}

} // namespace ubbsim
