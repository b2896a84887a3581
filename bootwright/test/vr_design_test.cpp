// The VR jobs' board design table and thermal labels, without a board.

#include "vr/vr_service.hpp"

#include <set>

#include <gtest/gtest.h>

namespace
{

// Both job kinds are checked through their common base, since the idle state and the design table
// must be the same whichever board a job serves.
TEST(FreshJobs, StartIdleWithTheWholeDesignTable)
{
    OAMVRService oam(nullptr, false);
    UBBVRService ubb(nullptr, true);
    for (VRService* job :
         {static_cast<VRService*>(&oam), static_cast<VRService*>(&ubb)})
    {
        EXPECT_FALSE(job->IsUpdated());
        EXPECT_FALSE(job->IsUpdateEnabled());
        EXPECT_TRUE(job->fruInfos.empty());
        EXPECT_TRUE(job->fruObjectPaths.empty());
        EXPECT_EQ(job->designTable.size(), 131U);
        std::set<std::string> designs;
        for (const auto& row : job->designTable)
        {
            // insert reports false for a design already in the set, so a repeated row fails by
            // name even if the total is still 131.
            EXPECT_TRUE(designs.insert(row->design).second)
                << row->design << " twice";
        }
    }
    EXPECT_TRUE(oam.oamConfigDirs.empty());
    EXPECT_TRUE(ubb.smcResetBoot);
    // Enabling one job must leave the other off, which shows that the switch belongs to the object
    // and is not shared.
    oam.SetUpdateEnabled(true);
    EXPECT_TRUE(oam.IsUpdateEnabled());
    EXPECT_FALSE(ubb.IsUpdateEnabled());
}

struct ThermalCase
{
    const char* product;
    const char* text;
    FruScanKind kind;
    const char* label;
};

class ThermalLabel : public ::testing::TestWithParam<ThermalCase>
{};

TEST_P(ThermalLabel, FollowsTheMapping)
{
    const ThermalCase& c = GetParam();
    EXPECT_EQ(VRService::GetThermalInfo(c.product, c.text, c.kind), c.label);
}

// The text has to match exactly: "1" gives NT but " 1" gives no label. For codes such as 20 and 21
// the product name decides as well, down to a trailing space: "QZ755 AC " with 21 gives NT, while
// "QZ755 AC" gives DLC-NT. The same text also means something else per kind, as "1" is NT for an
// OAM and FrontToBack for the UBB.
INSTANTIATE_TEST_SUITE_P(
    Table, ThermalLabel,
    ::testing::Values(
        ThermalCase{"", "1", OAM, "NT"}, ThermalCase{"", "18", OAM, "NT"},
        ThermalCase{"", "2", OAM, "XT"}, ThermalCase{"", "17", OAM, "XT"},
        ThermalCase{"OAM QZ755 AC 1", "19", OAM, "DLC"},
        ThermalCase{"OAM QZ755 AC 1", "20", OAM, "XT"},
        ThermalCase{"OAM QZ755 Module", "20", OAM, "DLC-XT"},
        ThermalCase{"QZ755 AC ", "21", OAM, "NT"},
        ThermalCase{"QZ755 AC", "21", OAM, "DLC-NT"},
        ThermalCase{"", "3", OAM, ""}, ThermalCase{"", " 1", OAM, ""},
        ThermalCase{"", "1", UBB, "FrontToBack"},
        ThermalCase{"", "2", UBB, "BackToFront"},
        ThermalCase{"", "17", UBB, ""}, ThermalCase{"", "", UBB, ""}));

struct LookupCase
{
    FruScanKind kind;
    const char* design;
    int32_t vrRev;
    const char* label; // the record starts with "before"
};

class DesignLookup : public ::testing::TestWithParam<LookupCase>
{};

// The record starts with values no case expects from a hit, 99 and "before", so each write shows.
// A miss sets the revision to 0 but leaves the label alone, while a hit overwrites the label even
// with an empty one.
TEST_P(DesignLookup, FindsTheRevisionAndLabel)
{
    const LookupCase& c = GetParam();
    OAMVRService job(nullptr, false);
    VRFruInfo record;
    record.vrModel = c.design;
    record.vrRev = 99;
    record.thermalInfo = "before";
    job.LookupVrDesign(record, c.kind);
    EXPECT_EQ(record.vrRev, c.vrRev);
    EXPECT_EQ(record.thermalInfo, c.label);
}

// Plain UBB numbers are moved up by 20 before the lookup: "1" finds row "21", and "16" finds row
// "36", whose revision is 23. Parsing is lenient, so " +5x" counts as 5 and finds "25", while
// "ABC" counts as 0 and misses at "20". Part numbers are looked up unshifted and whole, so a
// trailing space or a bare "731-" misses.
INSTANTIATE_TEST_SUITE_P(
    Table, DesignLookup,
    ::testing::Values(
        LookupCase{OAM, "1", 1, ""}, LookupCase{OAM, "16", 16, ""},
        LookupCase{OAM, "9", 0, "before"},
        LookupCase{OAM, "21", 21, ""}, // no shift for OAMs
        LookupCase{OAM, "557-K40705-0C", 2, ""},
        LookupCase{OAM, "557-K40706-4C", 1, "XT"},
        LookupCase{OAM, "557-K40713-0C", 1, "NT"},
        LookupCase{OAM, "557-K40761-00", 2, "XT"},
        LookupCase{OAM, "557-K40762-00", 2, "NT"},
        LookupCase{OAM, "557-K40705-0C ", 0, "before"},
        LookupCase{UBB, "1", 21, ""}, LookupCase{UBB, "9", 29, ""},
        LookupCase{UBB, "16", 23, ""}, // row "36"
        LookupCase{UBB, "17", 24, ""}, LookupCase{UBB, " +5x", 25, ""},
        LookupCase{UBB, "ABC", 0, "before"}, // "20" is no row
        LookupCase{UBB, "10", 0, "before"},  // "30" is no row
        LookupCase{UBB, "731-492500001-00", 21, "FrontToBack"},
        LookupCase{UBB, "731-492500035-00", 21, "BackToFront"},
        LookupCase{UBB, "731-", 0, "before"}, // a prefix only
        LookupCase{UBB, "99999999999999999999", 0, "before"},
        LookupCase{OAM, "731-492500001-00", 21, "FrontToBack"})); // one table

} // namespace
