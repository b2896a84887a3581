// FRU product identification against the object mapper and FRU device
// stand-ins, with the product names in the simulated FRU EEPROMs.

#include "bootwright.hpp"
#include "power/fru_products.hpp"
#include "service_under_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace service_under_test;
using ::testing::HasSubstr;

// Checks how product names turn into numeric codes, first through FruProductFromName alone and
// then through IdentifyFruProducts on simulated EEPROMs. The board tests change the EEPROMs, run
// the identification with stdout captured, and compare the globals ubbProductId and oamProductIds
// with the printed names. EEPROM changes are not undone here, so the test that expects default
// names must run before the one that erases them.
TEST(FruProductTable, FirstContainedTextInByteOrderWins)
{
    struct Case
    {
        const char* name;
        ProductId code;
    };
    // Code 0 means no match. Matching is case-sensitive, as " qz758 " gives 0 and " QZ758 " gives
    // 9, and " QZ700XHF " gives 3 although it also contains QZ700X.
    for (const Case& c :
         {Case{"X QZ700X Y", 1}, Case{" QZ700XHF ", 3}, Case{"QZ750", 0},
          Case{"a QZ725 b QZ725X c", 5}, Case{" QZ725DLC ", 6}, Case{"", 0},
          Case{" qz758 ", 0}, Case{" QZ758 ", 9}})
    {
        EXPECT_EQ(FruProductFromName(c.name), c.code) << c.name;
    }
}

// The index is the OAM number and the entry its I2C bus, so oamBus[3] puts OAM_3 on bus 8. The
// buses are not consecutive: the last module is on bus 0.
const char* oamBus[] = {"5", "6", "7", "8", "9", "10", "11", "0"};

// A failed ASSERT leaves just this helper; the calling test carries on.
void productName(const char* bus, const std::string& name)
{
    auto r =
        run({"ubbsim-ctl", "fru", bus, "0x50", "set", "product_name", name});
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

std::string identify()
{
    ::testing::internal::CaptureStdout();
    IdentifyFruProducts();
    return ::testing::internal::GetCapturedStdout();
}

TEST(IdentifyFruProducts, CodesFromTheProductNamesOfTheFrus)
{
    productName(oamBus[3], " QZ700XHF ");
    productName(oamBus[5], "QZ750");
    const std::string out = identify();
    EXPECT_EQ(ubbProductId, 1);
    EXPECT_EQ(oamProductIds,
              (std::array<ProductId, oamCount>{1, 1, 1, 3, 1, 0, 1, 1}));
    EXPECT_THAT(out,
                HasSubstr("FRU product name for UBB: UBB QZ700X Baseboard"));
    // Two spaces follow the colon, one from the label and one from the name itself, which is
    // printed untrimmed.
    EXPECT_THAT(out, HasSubstr("FRU product name for OAM_3:  QZ700XHF \n"));
    EXPECT_THAT(out, HasSubstr("FRU product name for OAM_5: QZ750\n"));
    EXPECT_EQ(out.find("No OAM FRU found"), std::string::npos);
}

TEST(IdentifyFruProducts, NoFrusGiveFourPassesAndNineEmptyNames)
{
    run({"ubbsim-ctl", "fru", "14", "0x50", "erase"});
    for (const char* bus : oamBus)
    {
        run({"ubbsim-ctl", "fru", bus, "0x50", "erase"});
    }
    const std::string out = identify();
    EXPECT_THAT(out, HasSubstr("No OAM FRU found after 5 retries."));
    EXPECT_EQ(ubbProductId, 0);
    EXPECT_EQ(oamProductIds, (std::array<ProductId, oamCount>{}));
    EXPECT_THAT(out, HasSubstr("FRU product name for UBB: \n"));
    // The newline straight after the label proves the name is empty; the label alone would also
    // match a filled one.
    for (int n = 0; n < oamCount; ++n)
    {
        EXPECT_THAT(out, HasSubstr("FRU product name for OAM_" +
                                   std::to_string(n) + ": \n"));
    }
    EXPECT_EQ(out.find("Error Rescan FruDevice"), std::string::npos);
}

} // namespace
