// The VR telemetry readers against the simulated board's UBB regulators
// and hot-swap controllers on bus 4 (each model's own registers, PAGE and
// PEC as the devices have them), and the EMC1438 board temperatures on
// bus 14.  Register values are set raw through the board's control socket.

#include "control_client.hpp"
#include "i2c_device.hpp"
#include "sensor_config.hpp"
#include "ubb/ubb_task.hpp"
#include "vr/vr_telemetry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sensorwatchd
{
namespace
{

// The UBB list of the board's regulators, one rail per model.
VrInfoLists boardList()
{
    VrInfoLists lists;
    // The fields are name, model, address and page. The XDPE rail is the one on page 1, so its
    // cases use register numbers such as 0x18B where the others use 0x8B.
    lists.ubb = {
        {"UBB_FPGA_0V72_VR", MP2869, 0x60, 0},
        {"RETIMER_4_5_6_7_1V2_VR", XDPE, 0x62, 1},
        {"RETIMER_0_1_0V9_VR", MPS2861, 0x64, 0},
        {"RETIMER_2_3_0V9_VR", MPS2862, 0x66, 0},
        {"OAM_0_1_2_3_3V3_VR", MP9941, 0x68, 0},
        {"IBC", DELTA, 0x30, 0},
        {"IBC_HSC", XDP710, 0x1E, 0},
        {"OAM_0_1_HSC", LM5066I, 0x11, 0},
        {"TDA_RAIL", TDA, 0x6A, 0},
        {"MPC_RAIL", MPC12109, 0x6C, 0},
    };
    return lists;
}

// One raw register value to place in the simulated board on bus 4. The page is part of the
// register number: 0x18B is command 0x8B on page 1.
struct Register
{
    unsigned address;
    unsigned reg; // (page << 8) | command
    unsigned value;
};

// Writes the values through the control socket and not over the I2C bus. The fixture does not put
// them back, so a value stays for later rows and tests until it is set again.
void set(const std::vector<Register>& registers)
{
    for (const Register& r : registers)
    {
        char line[64];
        std::snprintf(line, sizeof line, "reg set 4 0x%02x 0x%x 0x%x",
                      r.address, r.reg, r.value);
        ubbsim::control(line);
    }
}

// Opens bus 4 for each test, with the rail list and one voltage range published once for the
// suite. Injected faults are cleared both before and after a test, so one that ends early cannot
// spoil the next.
class UbbRegulators : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        SensorConfig range;
        // The range is found by the rail name with _VOLTAGE appended. It is narrow so that the
        // MP9941 table can hold both a value that passes, 0.9, and one that does not, 2.748.
        range.name = "OAM_0_1_2_3_3V3_VR_VOLTAGE";
        range.fatalLow = 0.7;
        range.fatalHigh = 0.9;
        sensorConfigs.publish({range});
        // The readers look rails up by name in the published list, so this must come before the
        // first reading.
        publishVrInfo(boardList());
    }

    void SetUp() override
    {
        for (const Register& r : boardRegisters())
        {
            ubbsim::control("fault 4 " + hex(r.address) + " clear");
        }
        vr.OpenDevice(&status);
        ASSERT_EQ(status, 0);
    }
    void TearDown() override
    {
        vr.CloseDevice();
        for (const Register& r : boardRegisters())
        {
            ubbsim::control("fault 4 " + hex(r.address) + " clear");
        }
    }

    static std::string hex(unsigned value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%02x", value);
        return text;
    }
    // Yields one entry per listed rail for its address alone; the register and value are zero
    // placeholders that the fault clearing does not use.
    static std::vector<Register> boardRegisters()
    {
        std::vector<Register> all;
        for (const VrInfo& rail : boardList().ubb)
        {
            all.push_back({rail.address, 0, 0});
        }
        return all;
    }

    I2cDevice vr{4};
    // Starts nonzero so that the check in SetUp passes just when OpenDevice has stored a 0.
    int status = -1;
};

enum class Reading
{
    temperature,
    voltage,
    current,
};

struct ReaderCase
{
    const char* rail;
    Reading reading;
    std::vector<Register> registers;
    double expected;
};

// Sends the case to the reader for its quantity and passes fallback as the value the caller held
// before. The temperature reader takes an integer, so a fallback with a fraction would be
// truncated.
double read(I2cDevice& vr, int& status, const ReaderCase& c, double fallback)
{
    switch (c.reading)
    {
        case Reading::temperature:
            return readVrTemp(false, &status, 0xFF, c.rail, &vr,
                              static_cast<int32_t>(fallback));
        case Reading::voltage:
            return readVrVoltage(false, &status, 0xFF, c.rail, &vr, fallback);
        case Reading::current:
            return readVrCurrent(false, &status, 0xFF, c.rail, &vr, fallback);
    }
    return 0;
}

// Runs the rows in order: set the registers, read through the dispatcher, compare. The tolerance
// is for expected values written as quotients.
void runTable(I2cDevice& vr, int& status, const std::vector<ReaderCase>& table)
{
    for (const ReaderCase& c : table)
    {
        SCOPED_TRACE(std::string(c.rail) + " expecting " +
                     std::to_string(c.expected));
        set(c.registers);
        // This -7.0 must equal the fallback constant below, which the rows expect when a reader
        // keeps the caller's value.
        EXPECT_NEAR(read(vr, status, c, -7.0), c.expected, 1e-4);
    }
}

// It differs from -129, the failure value, and from -1, the value for an unlisted rail, so a row
// can tell a kept value from either.
constexpr double fallback = -7.0; // what the caller held

TEST_F(UbbRegulators, Mp9941)
{
    // Voltage counts in millivolts: 0x0384 is 900, or 0.9 V. A current of 0x64 is 100 before
    // scaling, and register 0xC7 picks the factor: 1 for 0x10, 2 for 0x05 and one half for 0x20. A
    // word with 0xFF in its high byte is invalid, as is 0xFF in either temperature register, and
    // leaves the caller's value.
    const unsigned a = 0x68;
    runTable(
        vr, status,
        {
            {"OAM_0_1_2_3_3V3_VR",
             Reading::temperature,
             {{a, 0x8D, 45}, {a, 0x7D, 0x40}},
             45},
            {"OAM_0_1_2_3_3V3_VR",
             Reading::temperature,
             {{a, 0x8D, 0xFF}, {a, 0x7D, 0}},
             fallback},
            {"OAM_0_1_2_3_3V3_VR",
             Reading::temperature,
             {{a, 0x8D, 45}, {a, 0x7D, 0xFF}},
             fallback},
            {"OAM_0_1_2_3_3V3_VR", Reading::voltage, {{a, 0x8B, 0x0384}}, 0.9},
            {"OAM_0_1_2_3_3V3_VR",
             Reading::voltage,
             {{a, 0x8B, 0x0ABC}},
             2.748}, // outside 0.7-0.9: the third reading stands
            {"OAM_0_1_2_3_3V3_VR",
             Reading::voltage,
             {{a, 0x8B, 0xFF84}},
             fallback},
            {"OAM_0_1_2_3_3V3_VR",
             Reading::current,
             {{a, 0xC7, 0x10}, {a, 0x8C, 0x64}},
             100.0},
            {"OAM_0_1_2_3_3V3_VR",
             Reading::current,
             {{a, 0xC7, 0x05}, {a, 0x8C, 0x64}},
             200.0},
            {"OAM_0_1_2_3_3V3_VR",
             Reading::current,
             {{a, 0xC7, 0x20}, {a, 0x8C, 0x64}},
             50.0},
            {"OAM_0_1_2_3_3V3_VR",
             Reading::current,
             {{a, 0xC7, 0x10}, {a, 0x8C, 0xFF64}},
             fallback},
        });
}

TEST_F(UbbRegulators, Mps2861And2862)
{
    // Voltage counts in 1/512 V, and for the MPS2862 bit 12 is not part of it: 0x1200 reads as
    // 0x200, or 1.0 V. Current is Linear11: 0xF819 has exponent -1 and mantissa 25, giving 12.5.
    // By the same rule 0xFF19 would be -115.5, but its 0xFF high byte marks it as invalid, so the
    // caller's value stays.
    runTable(vr, status,
             {
                 {"RETIMER_0_1_0V9_VR",
                  Reading::temperature,
                  {{0x64, 0x8D, 52}},
                  52},
                 {"RETIMER_0_1_0V9_VR",
                  Reading::temperature,
                  {{0x64, 0x8D, 0xFF}},
                  fallback},
                 {"RETIMER_0_1_0V9_VR",
                  Reading::voltage,
                  {{0x64, 0x8B, 461}},
                  461 / 512.0},
                 {"RETIMER_0_1_0V9_VR",
                  Reading::current,
                  {{0x64, 0x8C, 0xF819}},
                  12.5},
                 {"RETIMER_0_1_0V9_VR",
                  Reading::current,
                  {{0x64, 0x8C, 0xFF19}},
                  fallback},
                 {"RETIMER_2_3_0V9_VR",
                  Reading::voltage,
                  {{0x66, 0x8B, 0x1200}},
                  0x200 / 512.0},
                 {"RETIMER_2_3_0V9_VR",
                  Reading::current,
                  {{0x66, 0x8C, 0x0014}},
                  20.0},
             });
}

TEST_F(UbbRegulators, Mp2869)
{
    // Other registers set the scale. The field from bit 10 of 0x29 selects the voltage step: with
    // 4, 720 counts are 0.72 V; with 0, 160 counts are 1.0 V, which is 6.25 mV each. A 5 in 0x67
    // halves the current, so 20 becomes 10, and a 0 leaves 12.5 as it is.
    const unsigned a = 0x60;
    runTable(
        vr, status,
        {
            {"UBB_FPGA_0V72_VR", Reading::temperature, {{a, 0x8D, 0x0030}}, 48},
            {"UBB_FPGA_0V72_VR",
             Reading::temperature,
             {{a, 0x8D, 0xF85B}},
             45}, // 91 x 2^-1 = 45.5, truncated
            {"UBB_FPGA_0V72_VR",
             Reading::voltage,
             {{a, 0x29, 4U << 10}, {a, 0x8B, 720}},
             0.72},
            {"UBB_FPGA_0V72_VR",
             Reading::voltage,
             {{a, 0x29, 0U << 10}, {a, 0x8B, 160}},
             1.0},
            {"UBB_FPGA_0V72_VR",
             Reading::current,
             {{a, 0x67, 5}, {a, 0x8C, 0x0014}},
             10.0},
            {"UBB_FPGA_0V72_VR",
             Reading::current,
             {{a, 0x67, 0}, {a, 0x8C, 0xF819}},
             12.5},
        });
}

TEST_F(UbbRegulators, DeltaTdaXdpeAndMpc12109)
{
    // For TDA and XDPE, register 0x20 carries the voltage exponent in its low five bits: 0x17 is
    // -9, so 0x0180 is 384 / 512 = 0.75. With 0x40 the mode bits are not linear and the reading
    // fails with -129 instead of keeping the caller's value. DELTA and MPC12109 need no such
    // register here: 0x3000 / 1024 and 0x00C0 / 16 both give 12.0.
    runTable(vr, status,
             {
                 {"IBC", Reading::temperature, {{0x30, 0x8D, 0x002E}}, 46},
                 {"IBC", Reading::voltage, {{0x30, 0x8B, 0x3000}}, 12.0},
                 {"IBC", Reading::current, {{0x30, 0x8C, 0x0032}}, 50.0},
                 {"TDA_RAIL",
                  Reading::voltage,
                  {{0x6A, 0x20, 0x17}, {0x6A, 0x8B, 0x0180}},
                  0.75},
                 {"TDA_RAIL",
                  Reading::voltage,
                  {{0x6A, 0x20, 0x40}, {0x6A, 0x8B, 0x0180}},
                  -129.0},
                 {"TDA_RAIL", Reading::current, {{0x6A, 0x8C, 0xF819}}, 12.5},
                 {"RETIMER_4_5_6_7_1V2_VR",
                  Reading::voltage,
                  {{0x62, 0x120, 0x17}, {0x62, 0x18B, 0x0266}},
                  1.19921875},
                 {"RETIMER_4_5_6_7_1V2_VR",
                  Reading::temperature,
                  {{0x62, 0x18D, 0x0027}},
                  39},
                 {"MPC_RAIL", Reading::voltage, {{0x6C, 0x8B, 0x00C0}}, 12.0},
                 {"MPC_RAIL", Reading::current, {{0x6C, 0x8C, 0x0050}}, 20.0},
                 {"MPC_RAIL", Reading::temperature, {{0x6C, 0x8D, 0x0029}}, 41},
             });
}

TEST_F(UbbRegulators, Xdp710)
{
    // The same raw word gives different results by configuration. For voltage, 0xD4 picks the
    // divisor: 256 x 100 / 4653 is about 5.50 with 0 and 25600 / 18614 about 1.38 with 2, while 3
    // has no divisor and fails with -129. For current, 0xD5 and 0xD3 set the scale: 0x0200 is
    // about 4.42 in one row and 5.89 in the other.
    const unsigned a = 0x1E;
    runTable(vr, status,
             {
                 {"IBC_HSC", Reading::temperature, {{a, 0x8D, 0x0668}}, 39},
                 {"IBC_HSC",
                  Reading::voltage,
                  {{a, 0x8B, 0x0100}, {a, 0xD4, 0}},
                  25600.0 / 4653},
                 {"IBC_HSC",
                  Reading::voltage,
                  {{a, 0x8B, 0x0100}, {a, 0xD4, 2}},
                  25600.0 / 18614},
                 {"IBC_HSC",
                  Reading::voltage,
                  {{a, 0x8B, 0x0100}, {a, 0xD4, 3}},
                  -129.0},
                 {"IBC_HSC",
                  Reading::current,
                  {{a, 0x8C, 0x0200}, {a, 0xD5, 0x40}, {a, 0xD3, 13}},
                  51200.0 / 11582},
                 {"IBC_HSC",
                  Reading::current,
                  {{a, 0x8C, 0x0200}, {a, 0xD5, 0xC0}, {a, 0xD3, 33}},
                  512000.0 / 28956 / 3.0},
             });
}

TEST_F(UbbRegulators, Lm5066iCoefficientsByProductAndDesign)
{
    const unsigned a = 0x11;
    set({{a, 0x8B, 2490}, {a, 0x8D, 0x0190}, {a, 0x89, 1000}});
    // The raw 2490 is scaled by 100 before the offset is taken off: (249000 - 500) / 4602 is about
    // 54.0 V. The temperature is 0x0190 = 400 sixteenths, or 25.
    EXPECT_NEAR(readVrVoltage(false, &status, 0xFF, "OAM_0_1_HSC", &vr, 0),
                (249000.0 - 500) / 4602, 1e-6);
    EXPECT_EQ(readVrTemp(false, &status, 0xFF, "OAM_0_1_HSC", &vr, 0), 25);
    struct Case
    {
        const char* product;
        int32_t design;
        const char* rail;
        double expected;
    };
    // The hot-swap reader reads the board's list by rail name; the sensor
    // name decides the table.
    const Case cases[] = {
        {"QZ750", 25, "OAM_0_1_HSC", 100000.0 / 2404.5},
        {"QZ755", 29, "OAM_0_1_HSC", (100000.0 + 503.9) / 2690.4},
        {"QZ750", 22, "OAM_0_1_HSC", -129.0},
        {"", 25, "OAM_0_1_HSC", -129.0},
        {"QZ750", -1, "OAM_0_1_HSC", -129.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.product) + " " + std::to_string(c.design));
        // The board identity is held in a shared object and not passed to the reader, so it has to
        // be set before the reading.
        hscTelemetry().setBoard(c.product, c.design);
        EXPECT_NEAR(readVrCurrent(false, &status, 0xFF, c.rail, &vr, 0),
                    c.expected, 1e-4);
    }
    // The IBC table by the sensor name, through the reader itself.
    hscTelemetry().setBoard("QZ755", 29);
    // Called directly because the dispatcher would look IBC_HSC up in the list and find the XDP710
    // there. The register at address 0x11 is the same as before; the sensor name alone selects the
    // divisor 15076, giving about 6.67.
    EXPECT_NEAR(
        hscTelemetry().readCurrent(&status, 0xFF, "IBC_HSC_CURRENT", &vr, a, 0),
        (100000.0 + 503.9) / 15076, 1e-4);
    EXPECT_EQ(
        hscTelemetry().readCurrent(&status, 0xFF, "OTHER_CURRENT", &vr, a, 0),
        -129.0);
    // The shared object outlives this test, so the identity is put back to none for whatever runs
    // next.
    hscTelemetry().setBoard("", -1);
}

// Temperatures keep the caller's value on every failure; voltages and
// currents only on invalid data.
TEST_F(UbbRegulators, DispatcherFallbacks)
{
    set({{0x6A, 0x8D, 0x002A}, {0x6A, 0x8C, 0x0014}, {0x6A, 0x20, 0x17}});
    ubbsim::control("fault 4 0x6a nack");
    // The failed transfer keeps the caller's 33 here, while the current and voltage below report
    // -129 and drop the 3.0 they were given.
    EXPECT_EQ(readVrTemp(false, &status, 0xFF, "TDA_RAIL", &vr, 33), 33);
    EXPECT_EQ(readVrCurrent(false, &status, 0xFF, "TDA_RAIL", &vr, 3.0),
              -129.0);
    EXPECT_EQ(readVrVoltage(false, &status, 0xFF, "TDA_RAIL", &vr, 3.0),
              -129.0);
    ubbsim::control("fault 4 0x6a clear");

    // A PEC that never matches fails every PEC model's reading, also those
    // that once took a read of the right length as good.
    set({{0x68, 0x8D, 45},
         {0x68, 0x7D, 0},
         {0x64, 0x8D, 52},
         {0x64, 0x8C, 0x0014},
         {0x68, 0x8B, 0x0384}});
    for (const char* address : {"0x68", "0x64"})
    {
        ubbsim::control(std::string("fault 4 ") + address + " pec-error");
    }
    // The bytes at the device are good and in range; just the checksum is wrong. That must count
    // as a failed transfer, with the same split between temperature and the other two as for the
    // nack.
    EXPECT_EQ(readVrTemp(false, &status, 0xFF, "OAM_0_1_2_3_3V3_VR", &vr, 33),
              33);
    EXPECT_EQ(
        readVrVoltage(false, &status, 0xFF, "OAM_0_1_2_3_3V3_VR", &vr, 3.0),
        -129.0);
    EXPECT_EQ(readVrTemp(false, &status, 0xFF, "RETIMER_0_1_0V9_VR", &vr, 33),
              33);
    EXPECT_EQ(
        readVrCurrent(false, &status, 0xFF, "RETIMER_0_1_0V9_VR", &vr, 3.0),
        -129.0);
    for (const char* address : {"0x68", "0x64"})
    {
        ubbsim::control(std::string("fault 4 ") + address + " clear");
    }

    // A rail that is not listed: -1 without a transfer.
    ubbsim::control("fault 4 0x6a nack");
    // An unlisted rail gives -1 even for a temperature, so here the caller's 33 is not kept.
    EXPECT_EQ(readVrTemp(false, &status, 0xFF, "NO_SUCH_VR", &vr, 33), -1);
    EXPECT_EQ(readVrVoltage(false, &status, 0xFF, "NO_SUCH_VR", &vr, 3), -1.0);
    EXPECT_EQ(readVrCurrent(false, &status, 0xFF, "NO_SUCH_VR", &vr, 3), -1.0);
    ubbsim::control("fault 4 0x6a clear");

    // Only a reading made now is fresh.
    bool fresh = false;
    set({{0x30, 0x8C, 0x0032}});
    EXPECT_EQ(readVrCurrent(false, &status, 0xFF, "IBC", &vr, 3.0, &fresh),
              50.0);
    EXPECT_TRUE(fresh);
    set({{0x64, 0x8C, 0xFF19}});
    // The caller's value equals the reading before it, so the returned 50.0 alone cannot show
    // whether it is new. fresh is still true from the last call, so the check below also shows
    // that the reader resets it.
    EXPECT_EQ(readVrCurrent(false, &status, 0xFF, "RETIMER_0_1_0V9_VR", &vr,
                            50.0, &fresh),
              50.0);
    EXPECT_FALSE(fresh);
}

// The status word with bit 11 as power good for every model.
TEST_F(UbbRegulators, StatusWordPolarity)
{
    struct Case
    {
        const char* rail;
        unsigned address;
        unsigned raw;
        double normalised;
    };
    // Inverting flips bit 11, value 0x0800, and leaves the rest: 0x0840 becomes 0x0040 = 64. The
    // MPC12109 row uses all sixteen bits to show that its word arrives whole and without a sign.
    const Case cases[] = {
        {"UBB_FPGA_0V72_VR", 0x60, 0x0000, 2048.0}, // MP2869 inverts
        {"UBB_FPGA_0V72_VR", 0x60, 0x0800, 0.0},
        {"IBC", 0x30, 0x0000, 2048.0},             // DELTA inverts
        {"IBC_HSC", 0x1E, 0x0840, 64.0},           // XDP710 inverts
        {"OAM_0_1_HSC", 0x11, 0x0800, 2048.0},     // LM5066I as read
        {"OAM_0_1_2_3_3V3_VR", 0x68, 0x0000, 0.0}, // MP9941 as read
        {"MPC_RAIL", 0x6C, 0x8804, 0x8804},        // MPC12109, no PEC
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rail);
        set({{c.address, 0x79, c.raw}});
        EXPECT_EQ(readHscStatus(&status, c.rail, &vr, -1.0), c.normalised);
    }
    EXPECT_EQ(readHscStatus(&status, "NO_SUCH_VR", &vr, -1.0), -1.0);
    ubbsim::control("fault 4 0x60 nack");
    // Unlike a temperature, a status that cannot be read does not keep the caller's 2048, which
    // would go on reporting power good; it becomes -1, as for an unlisted rail.
    EXPECT_EQ(readHscStatus(&status, "UBB_FPGA_0V72_VR", &vr, 2048.0), -1.0);
    ubbsim::control("fault 4 0x60 clear");
}

// Opens bus 14 for one temperature device and reads its register 0x23 under a chosen fault.
// TearDown sets the register to 41, so the last raw value does not carry over into other tests.
class BoardTemperatureMonitor : public testing::Test
{
  protected:
    void SetUp() override
    {
        ubbsim::control("fault 14 0x4c clear");
        emc.OpenDevice(&status);
    }
    void TearDown() override
    {
        ubbsim::control("fault 14 0x4c clear");
        ubbsim::control("reg set 14 0x4c 0x23 41");
        emc.CloseDevice();
    }

    // Sets the register, removes the fault of the previous call and then adds the new one, so
    // several readings in one test do not influence each other. An empty fault text means a
    // healthy device.
    double read(unsigned raw, const char* fault, double previous)
    {
        ubbsim::control("reg set 14 0x4c 0x23 " + std::to_string(raw));
        ubbsim::control("fault 14 0x4c clear");
        if (*fault != '\0')
        {
            ubbsim::control(std::string("fault 14 0x4c ") + fault);
        }
        return readEmc1438Temp(&status, &emc, 0x4C, 0x23, previous);
    }

    I2cDevice emc{14};
    int status = -1;
};

TEST_F(BoardTemperatureMonitor, Readings)
{
    EXPECT_EQ(read(45, "", 30.0), 45.0);
    EXPECT_EQ(read(0x80, "", 30.0), 30.0); // marked invalid: previous
    // 0xAD is 45 with bit 7 set. The whole reading is discarded, not masked down to a plausible
    // 45.
    EXPECT_EQ(read(0xAD, "", 30.0), 30.0);
    EXPECT_EQ(read(95, "", 30.0), 95.0); // re-read while above 79
    EXPECT_EQ(read(79, "", 30.0), 79.0);
    // A failed first attempt (the device's three tries) and a good second.
    EXPECT_EQ(read(45, "fail-next 3", 30.0), 45.0);
    // A device that does not answer gives -129 and not the previous 30, unlike a reading that
    // arrives marked as invalid.
    EXPECT_EQ(read(45, "nack", 30.0), -129.0);
}

TEST_F(BoardTemperatureMonitor, WritesLeaveTemperaturesAlone)
{
    ubbsim::control("reg set 14 0x4c 0x23 45");
    const uint8_t value = 12;
    // The write aims at the temperature register itself; the reading must still be the 45 set
    // through the control socket, not 12.
    emc.WriteDevice(&status, 0x4C, 0x23, &value, 1, false);
    EXPECT_EQ(readEmc1438Temp(&status, &emc, 0x4C, 0x23, 30.0), 45.0);
}

} // namespace
} // namespace sensorwatchd
