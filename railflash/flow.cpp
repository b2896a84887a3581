/*
 * Carries out one run: for an OAM it first resets and switches the multiplexer path, then it loads
 * vr_config.json and takes its records in file order. Each usable record becomes a VrTarget, may
 * have its address corrected by probing, and goes to railFlash, whose result is logged and added
 * to the verdict. The verdict supplies the closing lines and exit value. Setup failures, an
 * invalid record or a regulator that answers nowhere end the run at once with -1 and no summary.
 */
#include "flow.hpp"

#include "dbus_client.hpp"
#include "i2c.hpp"
#include "log.hpp"
#include "renesas_common.hpp"
#include "time.hpp"
#include "verdict.hpp"
#include "vr_config.hpp"
#include "vr_update.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <iomanip>

namespace rf
{

namespace
{

using namespace std::chrono_literals;

constexpr uint8_t ubbFpgaBus = 3;
constexpr uint16_t ubbFpgaAddress = 0x56;
constexpr uint8_t regOamMuxControl = 0x10;
constexpr uint8_t muxControlBit = 0x02;
constexpr uint8_t regOamPresence = 0x63;
constexpr uint8_t oamBus = 2;
constexpr uint16_t oamMuxAddress = 0x70;

// Drives bit 1 of the multiplexer control low or high, keeping the other
// bits as read.  A failed read ends the run: unread data is never written.
bool setMuxControl(bool high)
{
    uint8_t value = 0;
    if (I2CRead(ubbFpgaBus, ubbFpgaAddress, regOamMuxControl, &value, 1) != 0)
    {
        line(lvlErr) << "Fail to read OAM multiplexer control register 0x10";
        return false;
    }
    value = high ? (value | muxControlBit) : (value & ~muxControlBit);
    // The register number goes out ahead of the value in one two-byte transfer.
    std::array<uint8_t, 2> data{regOamMuxControl, value};
    if (I2CWrite(ubbFpgaBus, ubbFpgaAddress, data.data(), data.size()) != 0)
    {
        line(lvlInfo) << "Fail to dessert OAM";
        return false;
    }
    return true;
}

bool selectOam(const Options& o)
{
    // The index becomes a bit position in one-byte masks below, so 7 (mask 0x80) is the highest
    // that fits.
    if (o.index < 0 || o.index > 7)
    {
        line(lvlErr) << "COMMAND ERROR: OAM vr " << o.mode
                     << " support from OAM0 to OAM7";
        return false;
    }
    // The control bit is driven low, held for 100 ms and raised again before the OAM multiplexer
    // is switched.
    if (!setMuxControl(false))
    {
        return false;
    }
    common::time::sleepFor(100ms);
    if (!setMuxControl(true))
    {
        return false;
    }
    uint8_t presence = 0;
    (void)I2CRead(ubbFpgaBus, ubbFpgaAddress, regOamPresence, &presence, 1);
    // A set bit means absent; index 3 tests mask 0x08. The outcome decides which line is logged,
    // not whether the selection goes on.
    if ((presence & (1U << o.index)) != 0)
    {
        line(lvlErr) << "OAM " << o.index << " is not present";
    }
    else
    {
        line(lvlInfo) << "OAM " << o.index << " is present";
    }
    // The multiplexer takes one bit per OAM: index 3 writes 0x08.
    if (I2CWrite(oamBus, oamMuxAddress, static_cast<uint8_t>(1U << o.index)) !=
        0)
    {
        line(lvlInfo) << "Fail to flip oam mux";
        return false;
    }
    line(lvlInfo) << "Flip to OAM " << o.index;
    return true;
}

// Reads the leading decimal digits of HW_DESIGN. A failed property read gives "" and so 0, which
// probeAddress treats like any design other than 5.
int hwDesign(int oamIndex)
{
    std::string text = getVrInfoFromDbus(std::string(vrInfoInterface) +
                                             ".OAM_" + std::to_string(oamIndex),
                                         vrInfoPath, "HW_DESIGN");
    int value = 0;
    for (char c : text)
    {
        // Stopping once the value passes 100000 keeps the next step within int: at most 100000 *
        // 10 + 9 = 1000009.
        if (c < '0' || c > '9' || value > 100000)
        {
            break;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Success of the read is the answer; the byte itself is dropped.
bool answers(uint16_t address)
{
    uint8_t byte = 0;
    return I2CRead(oamBus, address, 0x8D, &byte, 1) == 0;
}

// The regulator that older boards of design 5 place elsewhere.  false: it
// answers nowhere (logged).
bool probeAddress(const Options& o, VrTarget& vr)
{
    // The design is asked for last, so the D-Bus call is made just for this one regulator on an
    // OAM.
    if (o.boardType != "OAM" || vr.vrName != "11_E32_VR" ||
        hwDesign(o.index) != 5)
    {
        return true;
    }
    // The configured address is tried first, then the two alternatives; the first that answers
    // wins.
    for (uint16_t address : {vr.slaveAddress, uint16_t{0x2D}, uint16_t{0x2F}})
    {
        if (answers(address))
        {
            // Has to precede the assignment below: afterwards the two addresses would be equal and
            // the waiver would never be set.
            vr.addressCheckWaived = address != vr.slaveAddress;
            vr.slaveAddress = address;
            return true;
        }
    }
    line(lvlErr) << "I2C address test failed for 0x2f for OAM_" << o.index
                 << "_" << vr.vrName;
    return false;
}

void logResult(RunCase runCase, int result, uint16_t address)
{
    ResultLine r = resultLine(runCase, result);
    // setw applies to the next item alone, so the address is padded to two digits (0x2d) and the
    // text after it is not.
    line(r.level) << (r.deviceAt ? "Device at Slave 0x" : "Slave 0x")
                  << std::hex << std::setw(2) << std::setfill('0') << address
                  << r.text;
}

std::optional<VrConfig> loadConfig(const Options& o)
{
    const std::string path = o.folder + "/vr_config.json";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
    {
        line(lvlErr) << "No vr_config.json file found in VR config folder";
        line(lvlErr) << o.modeCapital << " Aborted.";
        return std::nullopt;
    }
    // A folder or an unreadable file by that name ends the run like bad
    // JSON does.
    auto text = renesas::readTextFile(path);
    // An unreadable file is turned into a config that carries an error, so it shares the logging
    // and abort path of bad JSON.
    VrConfig config = text ? parseVrConfig(*text, o.modeCapital)
                           : VrConfig{"vr_config.json cannot be read",
                                      SourcePlace::here(),
                                      {}};
    if (!config.error.empty())
    {
        line(lvlErr, config.errorAt) << config.error;
        line(lvlErr) << o.modeCapital << " Aborted.";
        return std::nullopt;
    }
    return config;
}

VrTarget targetOf(const Options& o, const VrRecord& r, int vrIndex)
{
    VrTarget vr;
    vr.model = r.model;
    vr.slaveAddress = r.slaveAddress;
    vr.expectedCrc = r.expectedCrc;
    // Uses the index as typed, not the parsed number: "07" stays "07" in the target name.
    vr.targetName = r.processor + o.indexText;
    vr.configPath = o.folder + "/" + r.configFile;
    vr.updateType = r.updateType;
    vr.boardType = o.boardType;
    vr.vrIndex = vrIndex;
    vr.vrName = r.name;
    return vr;
}

} // namespace

int runUpdate(const Options& o)
{
    if (o.boardType == "OAM")
    {
        // Selection comes before the configuration is read, so a missing or bad file ends the run
        // with the multiplexer already switched.
        if (!selectOam(o))
        {
            return -1;
        }
    }
    else
    {
        line(lvlInfo) << "UBB VR " << o.mode << "...in progress";
    }
    auto config = loadConfig(o);
    if (!config)
    {
        return -1;
    }
    const RunCase runCase =
        runCaseOf(o.updateEnabled, o.smcReset, o.readCycles);
    Verdict verdict(runCase);
    // Passed to railFlash for each record and cleared for the rest of the run once verdict.add
    // returns true.
    bool noVrUpdatedYet = true;
    int vrIndex = 0;
    for (const RecordRead& read : config->records)
    {
        if (read.kind == RecordRead::Kind::skip)
        {
            continue;
        }
        // Numbering starts at 1. Skipped and uncounted records do not advance it, so vrIndex can
        // differ from the position in the file.
        if (read.counted)
        {
            ++vrIndex;
        }
        if (read.record.updateTypeDefaulted)
        {
            line(lvlErr) << "Json file doesnt have Update type. Taking "
                            "default value";
        }
        // Records before this one have already gone through railFlash by now; the run stops here
        // without undoing them.
        if (read.kind == RecordRead::Kind::invalid)
        {
            line(lvlErr, read.errorAt) << read.error;
            return -1;
        }
        line(lvlInfo) << "Starting vr " << o.mode << " for "
                      << read.record.name;
        VrTarget vr = targetOf(o, read.record, vrIndex);
        if (!probeAddress(o, vr))
        {
            return -1;
        }
        int result = railFlash(noVrUpdatedYet, o.updateEnabled, o.smcReset, vr,
                               o.readCycles);
        logResult(runCase, result, vr.slaveAddress);
        if (verdict.add(result))
        {
            noVrUpdatedYet = false;
        }
    }
    Summary summary = verdict.summary();
    for (const auto& [level, text] : summary.lines)
    {
        line(level) << text;
    }
    return summary.exitCode;
}

} // namespace rf
