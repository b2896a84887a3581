/*
 * Finds each board's vr_config.json through the directory that the sequencer property names, and
 * fills one rail list per OAM and one for the UBB. A board whose file is missing or unreadable is
 * logged and keeps an empty list, while the others are still loaded. loadVrInfo gathers everything
 * in a local object and publishes it once at the end.
 */
#include "logging.hpp"
#include "queries.hpp"
#include "vr_info.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace sensorwatchd
{

namespace
{

#define VR_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

// True for whatever stat can reach, so it serves for directories and files alike.
bool exists(const std::string& path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path, bool& ok)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    // Reading through rdbuf() leaves the state flags of in as the open set them, so ok tells
    // whether the file could be opened; an empty file gives ok with empty text.
    ok = in.good() || in.eof();
    return text.str();
}

std::string configDir(const std::string& interface)
{
    return getSequencerProperty(interface, vrInfoPath, "VR_CONFIG_DIR");
}

void readBoardFile(std::vector<VrInfo>& list, const std::string& path, bool ubb)
{
    bool ok = false;
    const std::string text = readFile(path, ok);
    if (!ok)
    {
        VR_LOG(3) << "Could not read VR config file " << path;
        return;
    }
    // The result is not needed here: the parser logs its own failures, and list holds the records
    // that passed.
    parseVrConfigText(list, text, path, ubb);
}

} // namespace

void readVrConfigJson(VrInfoLists& lists)
{
    const std::string base = vrInfoInterface;
    for (unsigned i = 0; i < lists.oam.size(); ++i)
    {
        const std::string interface = base + ".OAM_" + std::to_string(i);
        const std::string dir = configDir(interface);
        if (!exists(dir))
        {
            VR_LOG(3) << "Could not find VR config directory: " << dir
                      << " for OAM " << i;
            VR_LOG(3) << "Interface used " << interface;
            continue;
        }
        const std::string path = dir + "/vr_config.json";
        if (!exists(path))
        {
            VR_LOG(3) << "No oam vr_config.json file found in VR config folder "
                      << "\n";
            VR_LOG(3) << "Interface used " << interface;
            continue;
        }
        readBoardFile(lists.oam[i], path, false);
    }
    const std::string interface = base + ".UBB";
    const std::string path = configDir(interface) + "/vr_config.json";
    // A missing directory is caught here as well, since the path below it cannot exist. The UBB
    // comes last, so returning skips no other board.
    if (!exists(path))
    {
        VR_LOG(3) << "No ubb vr_config.json file found in VR config folder "
                  << "\n";
        VR_LOG(3) << "Interface used " << interface;
        return;
    }
    readBoardFile(lists.ubb, path, true);
}

void loadVrInfo()
{
    VrInfoLists lists;
    readVrConfigJson(lists);
    publishVrInfo(std::move(lists));
}

} // namespace sensorwatchd
