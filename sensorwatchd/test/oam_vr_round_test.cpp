// The OAM VR round in process on the simulated board: the status decoding,
// the readings of the 18 rails behind each mux channel, the whole-OAM
// markers, the IBC address test of the older designs and the base-power
// gate of a rail's power-good loss.  Bootwright's
// answers (base power, VR design) come from a stand-in on the bus.

#include "board_test.hpp"
#include "control_client.hpp"
#include "oam_boot.hpp"
#include "power_status_watch.hpp"
#include "property_service.hpp"
#include "queries.hpp"
#include "reading_store.hpp"
#include "sensor_config.hpp"
#include "vr/oam_vr_round.hpp"
#include "vr/vr_bus_ctrl.hpp"
#include "vr/vr_status_decode.hpp"
#include "vr/vr_status_service.hpp"
#include "vr/vr_telemetry.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sensorwatchd
{
namespace
{

std::map<std::string, bool> flagsOf(const VrFlags& flags)
{
    std::map<std::string, bool> out;
    for (size_t i = 0; i < flags.count; ++i)
    {
        out[flags.flag[i].name] = flags.flag[i].set;
    }
    return out;
}

TEST(StatusDecoding, StatusWordPowerGoodPolarity)
{
    struct Case
    {
        int32_t model;
        uint8_t lo, hi;
        uint16_t word;
    } cases[] = {
        {MP2869, 0x00, 0x00, 0x0800}, // good reads 0: turned around
        {MP9941, 0x00, 0x00, 0x0000}, // good reads 1: as read
        {XDPE, 0x00, 0x08, 0x0000},    {DELTA, 0x10, 0x80, 0x8810},
        {LM5066I, 0x00, 0x08, 0x0800}, {MPS2862, 0x04, 0x88, 0x8804},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(vrStatusWord(c.model, c.lo, c.hi), c.word)
            << "model " << c.model;
    }
}

TEST(StatusDecoding, DetailBytesSetTheirFlags)
{
    using Flags = std::map<std::string, bool>;
    EXPECT_EQ(flagsOf(vrDetailFlags(pmbusStatusTemperature, 0x40)),
              (Flags{{"OverTempFault", false}, {"OverTempWarning", true}}));
    EXPECT_EQ(flagsOf(vrDetailFlags(pmbusStatusInput, 0x90)),
              (Flags{{"OverVinFault", true}, {"UnderVinFault", true}}));
    EXPECT_EQ(flagsOf(vrDetailFlags(pmbusStatusVout, 0x10)),
              (Flags{{"OverVoutFault", false}, {"UnderVoutFault", true}}));
    EXPECT_EQ(flagsOf(vrDetailFlags(pmbusStatusIout, 0x7F)),
              (Flags{{"OverCurrentFault", false}}));
    EXPECT_EQ(vrDetailFlags(pmbusStatusWord, 0xFF).count, 0U);
    // The round reads them in this order.
    EXPECT_EQ(vrDetailRegisters[0].command, pmbusStatusInput);
    EXPECT_EQ(vrDetailRegisters[3].command, pmbusStatusIout);
}

TEST(StatusDecoding, Mpc12109FlagsFromTheStatusWord)
{
    const auto flags = mpc12109Flags(0x04, 0x80);
    ASSERT_EQ(flags.count, 7U);
    const char* order[] = {
        "OverVoutFault", "UnderVoutFault", "OverCurrentFault", "OverVinFault",
        "UnderVinFault", "OverTempFault",  "OverTempWarning"};
    const bool set[] = {true, true, false, false, false, true, true};
    for (size_t i = 0; i < 7; ++i)
    {
        EXPECT_STREQ(flags.flag[i].name, order[i]);
        EXPECT_EQ(flags.flag[i].set, set[i]) << order[i];
    }
    for (const auto& [name, value] : flagsOf(mpc12109Flags(0, 0)))
    {
        EXPECT_FALSE(value) << name;
    }
}

std::string imageOamList()
{
    const char* source = std::getenv("UBB_SOURCE_DIR");
    const std::string path =
        std::string(source ? source : ".") +
        "/sim/env/ro-image/var/lib/images/A/vr-bundle/OAMVRx1/vr_config.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every OAM powered, booted and on its mux channel, the VR list of the
// board image for each, base power on.
class PoweredOamsWithRails : public testing::Test
{
  protected:
    static constexpr uint8_t oam = 2;

    void SetUp() override
    {
        basePower("On");
        bootwright.set(vrInfoPath, "HW_DESIGN", PropertyService::text("1"));
        VrInfoLists lists;
        const std::string text = imageOamList();
        for (auto& list : lists.oam)
        {
            ASSERT_TRUE(parseVrConfigText(list, text, "vr_config.json", false));
        }
        publishVrInfo(lists);
        sensorConfigs.publish({}); // no voltage range configured
        ubbsim::control("reg set 3 0x56 0x10 0x02"); // mux out of reset
        ubbsim::control("reg force 3 0x56 0x61 0xff 0xff");
        for (unsigned n = 0; n < oamCount; ++n)
        {
            gpu(n, "fault clear");
            gpu(n, "set boot_delay_ms 0");
            oam_not_booted[n] = 0;
            IBC_VR_CURRENT_multipler[n] = 1.0;
        }
        base_pwr_status = 1;
        ASSERT_TRUE(checkOamBooted(oam));
        vrDevice.OpenDevice(&status);
        boardDevice.OpenDevice(&status);
        ASSERT_EQ(status, 0);
        gpu(oam, "calls clear");
    }
    void TearDown() override
    {
        ubbsim::control("reg release 3 0x56 0x61");
        ubbsim::control("fault 2 0x30 clear");
        resetVrAddressTests();
    }

    static std::string gpu(unsigned n, const std::string& what)
    {
        return ubbsim::control("gpu " + std::to_string(n) + " " + what);
    }
    int busRequests(unsigned n)
    {
        std::istringstream words(gpu(n, "calls"));
        std::string word;
        while (words >> word)
        {
            if (word.rfind("request_i2c_bus_ctrl=", 0) == 0)
            {
                return std::stoi(word.substr(word.find('=') + 1));
            }
        }
        return 0;
    }
    // As at the end of a round: the OAM's channel selected, mux the result
    // the round saw.
    void readSensors(uint8_t which, int mux = 0)
    {
        int selected = 0;
        selectVrMuxChannel(&status, vrDevice, which, &selected);
        ASSERT_EQ(selected, 0);
        pollOamVrSensors(&status, vrDevice, boardDevice, which, &mux);
    }
    static int32_t temp(unsigned rail, unsigned n = oam)
    {
        return readingStore.oamVrTemp[rail][n];
    }
    static double current(unsigned rail, unsigned n = oam)
    {
        return readingStore.oamVrCurrent[rail][n];
    }
    static double voltage(unsigned rail, unsigned n = oam)
    {
        return readingStore.oamVrVoltage[rail][n];
    }
    static uint8_t ibcAddress(uint8_t n)
    {
        VrInfo ibc;
        EXPECT_EQ(findVrInfo(true, "IBC", ibc, n), 0);
        return ibc.address;
    }
    bool addressTest(uint8_t n, long design)
    {
        int mux = 0;
        EXPECT_EQ(VR_BUS_CTRL(n, vrBusAcquire), 0);
        selectVrMuxChannel(&status, vrDevice, n, &mux);
        const bool ok =
            testVrI2cAddressesOfDesign(&status, vrDevice, n, design);
        VR_BUS_CTRL(n, vrBusRelease);
        return ok;
    }

    // bootwright's value and its signal, once the kept state has followed.
    void basePower(const char* text)
    {
        bootwright.set(bootwrightPath, "BasePowerStatus",
                       PropertyService::text(text));
        bootwright.announce(bootwrightPath, powerStatusInterface,
                            "BasePowerStatus", PropertyService::text(text));
        ASSERT_TRUE(testing_board::eventually([text] {
            return common::PowerStatusWatch::instance().base() ==
                   common::powerStateFromText(text);
        })) << text;
    }

    PropertyService bootwright{bootwrightService};
    I2cDevice vrDevice{2};
    I2cDevice boardDevice{3};
    int status = 0;
};

TEST_F(PoweredOamsWithRails, ReadingsFollowTheRailModels)
{
    readSensors(oam);
    struct Rail
    {
        unsigned index;
        int32_t temp;
        double current, voltage;
    } rails[] = {
        {0, 45, 40.0, 12.0},  // IBC, DELTA
        {2, 40, 6.0, 1.8},    // VDD18_VR, MP2869 page 0
        {4, 48, 30.0, 1.1},   // 11_E32_VR, MP9941
        {6, 44, 12.0, 1.1},   // 11_HBM_D_VR, MPS2861
        {9, 47, 9.0, 0.4},    // 04_HBM_B_VR, MPS2862 page 1
        {11, 55, 90.0, 0.75}, // VDDCR_VDD0_VR, XDPE page 1
        {12, 49, 20.0, 0.85}, // 085_HBM_VR, TDA
        {13, 54, 80.0, 0.75}, // VDDCR_VDD1_VR, MPC12109
        {17, 56, 85.0, 0.75}, // VDDCR_VDD3_VR, MP2869 page 1
    };
    for (const Rail& r : rails)
    {
        EXPECT_EQ(temp(r.index), r.temp) << "rail " << r.index;
        EXPECT_NEAR(current(r.index), r.current, 0.1) << "rail " << r.index;
        EXPECT_NEAR(voltage(r.index), r.voltage, 0.01) << "rail " << r.index;
    }
    // One request per rail; another OAM's channel is left alone.
    EXPECT_EQ(busRequests(oam), 18);
    EXPECT_EQ(busRequests(3), 0);
}

TEST_F(PoweredOamsWithRails, EveryListedRailAnswersItsStatusRegisters)
{
    for (const VrInfo& rail : vrInfoLists()->oam[oam])
    {
        if (rail.model == vrModelUnknown)
        {
            continue;
        }
        int mux = 0;
        ASSERT_EQ(VR_BUS_CTRL(oam, vrBusAcquire), 0);
        selectVrMuxChannel(&status, vrDevice, oam, &mux);
        uint8_t word[2] = {0xEE, 0xEE};
        EXPECT_EQ(
            GetVRStatusRead(&status, vrDevice, pmbusStatusWord, word, 2, rail),
            2)
            << rail.name;
        // Power good, whatever the model's polarity.
        EXPECT_EQ(vrStatusWord(rail.model, word[0], word[1]), 0x0800)
            << rail.name;
        uint8_t detail = 0xEE;
        EXPECT_EQ(GetVRStatusRead(&status, vrDevice, pmbusStatusInput, &detail,
                                  1, rail),
                  1)
            << rail.name;
        EXPECT_EQ(VR_BUS_CTRL(oam, vrBusRelease), 0);
    }
}

TEST_F(PoweredOamsWithRails, WholeOamMarkers)
{
    readSensors(oam, -1); // the mux could not be set
    for (unsigned rail = 0; rail < oamVrRailCount; ++rail)
    {
        EXPECT_EQ(temp(rail), -129);
        EXPECT_EQ(current(rail), -129.0);
        EXPECT_EQ(voltage(rail), -129.0);
    }
    EXPECT_EQ(busRequests(oam), 0);

    ubbsim::control("reg force 3 0x56 0x61 0xfb 0xff"); // OAM 2's rails off
    readSensors(oam);
    EXPECT_EQ(temp(railVdd18), -128);
    EXPECT_EQ(voltage(17), -128.0);
    EXPECT_EQ(busRequests(oam), 0);

    ubbsim::control("reg force 3 0x56 0x61 0xff 0xff");
    basePower("Off");
    readSensors(oam); // read, then marked: base power went off
    EXPECT_EQ(busRequests(oam), 18);
    EXPECT_EQ(temp(0), -128);
    EXPECT_EQ(current(0), -128.0);
    EXPECT_EQ(temp(0, 3), temp(0, 3)); // other OAMs untouched
}

TEST_F(PoweredOamsWithRails, Vdd18SmoothingReseedsAfterAMarker)
{
    setOamVrReadings(-128, oam);
    readSensors(oam);
    EXPECT_EQ(temp(railVdd18), 40);
    readSensors(oam);
    EXPECT_EQ(temp(railVdd18), 40);
    ubbsim::control("reg set 2:2 0x20 0x808d 48000");
    readSensors(oam);
    EXPECT_EQ(temp(railVdd18), 41); // (7 * 40 + 48) / 8
    ubbsim::control("reg set 2:2 0x20 0x808d 40000");
}

TEST_F(PoweredOamsWithRails, IbcCurrentScaledByTheDesignMultiplier)
{
    IBC_VR_CURRENT_multipler[oam] = 2.0;
    readSensors(oam);
    EXPECT_NEAR(current(railIbc), 80.0, 0.1);
    EXPECT_NEAR(current(railIbc2), 76.0, 0.1);
    EXPECT_NEAR(current(railVdd18), 6.0, 0.1); // other rails unscaled
    // A device that stops answering keeps its temperature and shows the
    // failure as current: not scaled.
    ubbsim::control("fault 2 0x30 nack");
    readSensors(oam);
    EXPECT_EQ(temp(railIbc), 45);
    EXPECT_EQ(current(railIbc), -129.0);
}

TEST_F(PoweredOamsWithRails, OldDesignsFindTheIbcAtItsAlternates)
{
    // Design 1 is never tested.
    EXPECT_TRUE(addressTest(1, 1));
    EXPECT_EQ(ibcAddress(1), 0x30);

    ubbsim::control("fault 2 0x30 nack"); // silent at the listed address
    EXPECT_TRUE(addressTest(1, 7));       // OAM 1 answers at 0x10
    EXPECT_EQ(ibcAddress(1), 0x10);
    EXPECT_TRUE(addressTest(2, 14)); // OAM 2 at 0x1F
    EXPECT_EQ(ibcAddress(2), 0x1F);
    EXPECT_FALSE(addressTest(3, 14)); // OAM 3 nowhere: the last one tried
    EXPECT_EQ(ibcAddress(3), 0x1F);
    EXPECT_TRUE(addressTest(3, 14)); // tested once only
    EXPECT_EQ(ibcAddress(0), 0x30);  // other OAMs keep the listed one

    // Every later reader uses the corrected address.
    readSensors(1);
    EXPECT_EQ(temp(railIbc, 1), 45);
}

TEST_F(PoweredOamsWithRails, RoundWithRailsOffTouchesNoBus)
{
    ubbsim::control("reg force 3 0x56 0x61 0x05 0xff");
    gpu(1, "calls clear");
    pollOamVrs(&status, vrDevice, boardDevice, 1);
    EXPECT_EQ(busRequests(1), 0);

    // A powered OAM: one request for the mux and address test, one per
    // listed rail, one per rail reading.
    const size_t listed = vrInfoLists()->oam[oam].size();
    pollOamVrs(&status, vrDevice, boardDevice, oam);
    EXPECT_EQ(busRequests(oam), static_cast<int>(1 + listed + 18));
    EXPECT_EQ(temp(railVdd18), 40);
}

// The VR status service of this process, started once for the tests that
// publish through it.
void startStatusService()
{
    static const bool started = [] {
        std::thread(CreateOamVrStatusDbusInterface).detach();
        return true;
    }();
    (void)started;
    ASSERT_TRUE(testing_board::eventually(
        [] { return DbusInterfaceCreated.load(std::memory_order_acquire); },
        std::chrono::seconds(60)));
}

std::string railStatus(const std::string& object, const std::string& property)
{
    return testing_board::busctl(
               {"get-property", "xyz.openbmc_project.VRMon",
                "/xyz/openbmc_project/sensors/status/" + object,
                "xyz.openbmc_project.VRMon.Status", property})
        .output;
}

std::string railValue(const std::string& object)
{
    return testing_board::busctl(
               {"get-property", "xyz.openbmc_project.VRMon",
                "/xyz/openbmc_project/sensors/status/" + object,
                "xyz.openbmc_project.Sensor.Value", "Value"})
        .output;
}

size_t powerChangeEvents(const std::string& object)
{
    size_t n = 0;
    for (const auto& e :
         testing_board::journal({"REDFISH_MESSAGE_ID=ResourceEvent.1.2.1."
                                 "ResourceStatusChangedCriticalOEM",
                                 "_PID=" + std::to_string(::getpid())}))
    {
        if (e.value("MESSAGE", "").find(object + " abnormal power change") !=
            std::string::npos)
        {
            ++n;
        }
    }
    return n;
}

// A power-good loss counts only while GPU base power is enabled: with the
// line low it is neither an event nor a change, and a rail never reported
// publishes nothing.
TEST_F(PoweredOamsWithRails, PowerGoodLossNeedsBasePowerEnabled)
{
    startStatusService();
    VrInfo vdd18, ibc;
    ASSERT_EQ(findVrInfo(true, "VDD18_VR", vdd18, oam), 0);
    ASSERT_EQ(findVrInfo(true, "IBC", ibc, oam), 0);
    const std::string object = "OAM_2_VDD18_VR_STATUS";
    const std::string never = "OAM_2_IBC_STATUS";
    const size_t before = powerChangeEvents(object);

    ubbsim::control("line set GPU_BASE_PWR_EN 1");
    SetOamVrStatusDbusProperty("Value", oam, 0x0800, vdd18);
    EXPECT_TRUE(testing_board::eventually(
        [&] { return railStatus(object, "STATUS") == "s \"OK\"\n"; }));

    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    SetOamVrStatusDbusProperty("Value", oam, 0x0040, vdd18);
    SetOamVrStatusDbusProperty("Value", oam, 0x0040, ibc);
    // The service handles posts in order: once this one shows, the two
    // before it were handled (or dropped).
    SetOamVrStatusDbusProperty("OverTempFault", oam, 1, vdd18);
    EXPECT_TRUE(testing_board::eventually(
        [&] { return railStatus(object, "OverTempFault") == "b true\n"; }));
    EXPECT_EQ(railStatus(object, "STATUS"), "s \"OK\"\n");
    EXPECT_EQ(railValue(object), "d 2048\n");
    EXPECT_EQ(railValue(never), "d 0\n");
    EXPECT_EQ(railStatus(never, "STATUS"), "s \"Fault\"\n");

    ubbsim::control("line set GPU_BASE_PWR_EN 1");
    SetOamVrStatusDbusProperty("Value", oam, 0x0040, vdd18);
    EXPECT_TRUE(testing_board::eventually(
        [&] { return railStatus(object, "STATUS") == "s \"Fault\"\n"; }));
    EXPECT_EQ(railValue(object), "d 64\n");
    EXPECT_TRUE(testing_board::eventually(
        [&] { return powerChangeEvents(object) == before + 1; }));
    SetOamVrStatusDbusProperty("OverTempFault", oam, 0, vdd18);
}

} // namespace
} // namespace sensorwatchd
