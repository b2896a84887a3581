// The board design table, its lookup and the thermal labels.

#include "vr/vr_log.hpp"
#include "vr/vr_service.hpp"

#include <cstdlib>
#include <initializer_list>
#include <limits>

namespace
{

// Maps the design text of a board's FRU to a VR revision and a thermal label. The rows are grouped
// by revision and label to keep the source short; the VRService constructor flattens them into
// designTable, one entry per design text. LookupVrDesign then searches that table in order, with
// UBB texts first passed through ubbKey so that their small design codes do not meet the OAM codes
// of the same number. GetThermalInfo is separate from the table and translates the thermal code
// read from the FRU itself.
struct RowGroup
{
    int32_t vrRev;
    const char* thermalInfo;
    std::initializer_list<const char*> designs;
};

// In table order: OAM design codes, OAM part numbers, UBB part numbers,
// then the UBB design codes as the lookup forms them (FRU code + 20).
const std::initializer_list<RowGroup> designGroups{
    {1, "", {"1"}},
    {2, "", {"2"}},
    {3, "", {"3"}},
    {4, "", {"4"}},
    {5, "", {"5"}},
    {6, "", {"6"}},
    {7, "", {"7"}},
    {8, "", {"8"}},
    {14, "", {"14"}},
    {15, "", {"15"}},
    {16, "", {"16"}},
    {1,
     "",
     {"557-K40701-0A", "557-K40701-0B", "557-K40701-0C", "557-K40701-ZC"}},
    {2, "", {"557-K40705-0C"}},
    {1,
     "XT",
     {"557-K40706-0C", "557-K40706-4C", "557-K40711-0C", "557-K40711-4C"}},
    {1,
     "NT",
     {"557-K40707-0C", "557-K40707-4C", "557-K40713-0C", "557-K40713-4C"}},
    {2,
     "XT",
     {"557-K40708-0C", "557-K40708-4C", "557-K40711-00", "557-K40712-0C",
      "557-K40712-4C", "557-K40716-00", "557-K40716-0C", "557-K40718-00",
      "557-K40718-0C", "557-K40720-00", "557-K40730-00", "557-K40733-00",
      "557-K40735-00", "557-K40737-00", "557-K40739-00", "557-K40741-00",
      "557-K40743-00", "557-K40745-00", "557-K40747-00", "557-K40749-00",
      "557-K40751-00", "557-K40753-00", "557-K40755-00", "557-K40757-00",
      "557-K40759-00", "557-K40761-00"}},
    {2,
     "NT",
     {"557-K40710-0C", "557-K40710-4C", "557-K40713-00", "557-K40715-0C",
      "557-K40715-4C", "557-K40717-00", "557-K40717-0C", "557-K40719-00",
      "557-K40719-0C", "557-K40721-00", "557-K40726-00", "557-K40734-00",
      "557-K40736-00", "557-K40738-00", "557-K40740-00", "557-K40742-00",
      "557-K40744-00", "557-K40746-00", "557-K40748-00", "557-K40750-00",
      "557-K40752-00", "557-K40754-00", "557-K40756-00", "557-K40758-00",
      "557-K40760-00", "557-K40762-00"}},
    {21,
     "BackToFront",
     {"731-492500000-0C", "731-492500000-4C", "731-492500002-00",
      "731-492500002-0C", "731-492500002-4C", "731-492500004-00",
      "731-492500004-4C", "731-492500005-00", "731-492500006-00",
      "731-492500008-00", "731-492500009-00", "731-492500012-00",
      "731-492500013-00", "731-492500014-00", "731-492500015-00",
      "731-492500016-00", "731-492500017-00", "731-492500018-00",
      "731-492500019-00", "731-492500020-00", "731-492500021-00",
      "731-492500032-00", "731-492500033-00", "731-492500034-00",
      "731-492500035-00"}},
    {21,
     "FrontToBack",
     {"731-492500001-00", "731-492500001-0C", "731-492500003-0C",
      "731-492500007-00", "731-492500022-00", "731-492500023-00",
      "731-492500024-00", "731-492500025-00", "731-492500026-00",
      "731-492500027-00", "731-492500028-00", "731-492500029-00",
      "731-492500030-00", "731-492500031-00", "731-492500036-00",
      "731-492500037-00", "731-492500038-00", "731-492500039-00",
      "731-492500040-00"}},
    {21, "", {"21"}},
    {22, "", {"22"}},
    {23, "", {"23"}},
    {24, "", {"24"}},
    {25, "", {"25"}},
    {26, "", {"26"}},
    {27, "", {"27"}},
    {28, "", {"28"}},
    {29, "", {"29"}},
    {23, "", {"36"}},
    {24, "", {"37"}},
};

// The key a UBB design text is looked up by: part numbers as they stand,
// FRU design codes shifted by 20.
std::string ubbKey(const std::string& vrModel)
{
    // Part numbers are table keys already. Without this branch strtol would read
    // "731-492500001-00" as 731 and the lookup would search for "751".
    if (vrModel.size() > 3 && vrModel.compare(0, 4, "731-") == 0)
    {
        return vrModel;
    }
    // Code "1" becomes "21" and finds revision 21, while "16" becomes "36" and finds revision 23.
    // Text without a leading number parses as 0 and gives "20", which has no row.
    const long code = std::strtol(vrModel.c_str(), nullptr, 10);
    // strtol returns the largest long for a number that is too big, so the test must come before
    // the addition, which would otherwise overflow.
    if (code > std::numeric_limits<long>::max() - 20)
    {
        return {}; // out of range: matches no row
    }
    return std::to_string(code + 20);
}

} // namespace

// Keeps the group order, since the lookup takes the first match. The two-row group {1, "XT", ...}
// style thus ends up as separate entries that share one revision and label.
VRService::VRService()
{
    for (const RowGroup& group : designGroups)
    {
        for (const char* design : group.designs)
        {
            designTable.push_back(std::make_unique<VRDesignEntry>(
                VRDesignEntry{design, group.vrRev, group.thermalInfo}));
        }
    }
}

bool VRService::IsUpdateEnabled() const
{
    return updateEnabled;
}

void VRService::SetUpdateEnabled(bool enabled)
{
    updateEnabled = enabled;
}

// Fills vrRev and thermalInfo from the first row whose design equals the key exactly. The caller
// must have set vrModel, and version too if the log line is to show it.
void VRService::LookupVrDesign(VRFruInfo& record, FruScanKind kind) const
{
    // Cleared first because a miss changes nothing else: a revision of 0 marks a design that is
    // not in the table, and thermalInfo keeps what it held.
    record.vrRev = 0;
    const std::string key =
        kind == FruScanKind::UBB ? ubbKey(record.vrModel) : record.vrModel;
    for (const auto& row : designTable)
    {
        if (row->design == key)
        {
            record.vrRev = row->vrRev;
            record.thermalInfo = row->thermalInfo;
            VR_LINE(INFO) << "Get VRModel: " << record.vrModel
                          << ", VRrev: " << record.vrRev
                          << ", Version: " << record.version;
            return;
        }
    }
}

// Codes mean different things per board kind: "1" is "FrontToBack" for the UBB but "NT" for an
// OAM. The comparison is on exact text, so "01" matches nothing, and an unknown code gives an
// empty label.
std::string VRService::GetThermalInfo(const std::string& productName,
                                      const std::string& thermalText,
                                      FruScanKind kind)
{
    if (kind == FruScanKind::UBB)
    {
        if (thermalText == "1")
        {
            return "FrontToBack";
        }
        return thermalText == "2" ? "BackToFront" : "";
    }
    // The trailing space is part of the match, so a product name that ends right after "AC" does
    // not count as air cooled. The result matters only for codes "20" and "21".
    const bool airCooled = productName.find("QZ755 AC ") != std::string::npos;
    if (thermalText == "1" || thermalText == "18")
    {
        return "NT";
    }
    if (thermalText == "2" || thermalText == "17")
    {
        return "XT";
    }
    if (thermalText == "19")
    {
        return "DLC";
    }
    if (thermalText == "21")
    {
        // With code "21", a name holding the air-cooled text gives "NT" and any other name gives
        // "DLC-NT"; code "20" works the same way with "XT".
        return airCooled ? "NT" : "DLC-NT";
    }
    if (thermalText == "20")
    {
        return airCooled ? "XT" : "DLC-XT";
    }
    return "";
}
