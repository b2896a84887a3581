// gpumetricd's metric handlers on the simulated board, with sensorwatchd
// reporting the OAMs booted: each property against the GPU model's value,
// the gates, the failure lines, the temperature retries, the card power
// series and the accelerator model lookup from the UBB FRU.  Every test
// starts its own gpumetricd.

#include "board_test.hpp"
#include "control_client.hpp"
#include "handler_rows.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using gpumetricd_test::HandlerRow;
using gpumetricd_test::handlerRows;
using gpumetricd_test::readerCalls;
using testing_board::busctl;
using testing_board::Daemon;
using testing_board::eventually;
using testing_board::occurrences;

const std::string service = "xyz.openbmc_project.VorelService";
const std::string valueInterface = "xyz.openbmc_project.Sensor.Value";
constexpr int oam = 3;

// With a long time-out: a read of the maximum clocks may wait for up to
// three FRU lookups, each a GetSubTree of the mapper and a GetAll.
std::string get(int n, const std::string& property)
{
    auto r = busctl({"--timeout=60", "get-property", service,
                     "/xyz/openbmc_project/Vorel/GPU" + std::to_string(n),
                     valueInterface, property});
    return r.exitCode == 0 ? r.output : "error: " + r.output;
}

std::string gpu(const std::string& request)
{
    return ubbsim::control("gpu " + std::to_string(oam) + " " + request);
}

bool booted(int n)
{
    auto r = busctl({"get-property", "xyz.openbmc_project.Status.OamBoot",
                     "/xyz/openbmc_project/OamBoot/OAM_" + std::to_string(n),
                     "xyz.openbmc_project.OamBoot.Status", "isOamBooted"});
    return r.output == "b true\n";
}

// What the board and sensorwatchd say about OAM 3 when it is not reported
// booted: the model's state, the property's answer, sensorwatchd's last lines.
std::string bootDiagnosis()
{
    std::string text = "gpu 3: " + ubbsim::control("gpu 3 state") + "\n";
    text += "isOamBooted: " +
            busctl({"get-property", "xyz.openbmc_project.Status.OamBoot",
                    "/xyz/openbmc_project/OamBoot/OAM_3",
                    "xyz.openbmc_project.OamBoot.Status", "isOamBooted"})
                .output;
    auto lines = testing_board::journal({"SYSLOG_IDENTIFIER=sensorwatchd"});
    const size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
    for (size_t i = from; i < lines.size(); ++i)
    {
        const auto& message = lines[i]["MESSAGE"];
        text += (message.is_string() ? message.get<std::string>() : "?") + "\n";
    }
    return text;
}

std::string basePower()
{
    return busctl({"get-property", "xyz.openbmc_project.Bootwright",
                   "/xyz/openbmc_project/Bootwright",
                   "xyz.openbmc_project.Bootwright.Power_Status",
                   "BasePowerStatus"})
        .output;
}

// Base power on, OAM 3 booted with its host driver up, the models clear,
// and a gpumetricd of the test's own serving.
class UpOam : public testing::Test
{
  protected:
    void SetUp() override
    {
        for (int n = 0; n < 8; ++n)
        {
            const std::string g = "gpu " + std::to_string(n) + " ";
            ubbsim::control(g + "fault clear");
            ubbsim::control(g + "set host auto");
            ubbsim::control(g + "set die 45.6789");
        }
        ubbsim::control("line set GPU_BASE_PWR_EN 1");
        ASSERT_TRUE(
            eventually([] { return basePower() == "s \"On\"\n"; }, 120s))
            << basePower();
        ASSERT_TRUE(eventually([] { return booted(oam); }, 120s))
            << bootDiagnosis();
        daemon_ = std::make_unique<Daemon>(
            std::vector<std::string>{
                testing_board::buildPath("gpumetricd/gpumetricd")},
            std::vector<std::string>{"UBB_TIME_SCALE=0.02"});
        ASSERT_TRUE(daemon_->waitForName(service, 30s)) << daemon_->output();
        ASSERT_TRUE(eventually([] {
            return get(oam, "HostDriverStatus") == "b true\n";
        })) << daemon_->output();
        gpu("calllog clear");
    }

    std::string output() const
    {
        return daemon_->output();
    }

    std::unique_ptr<Daemon> daemon_;
};

TEST_F(UpOam, EveryPropertyReadsItsModelValue)
{
    struct Case
    {
        std::vector<std::string> settings; // "KEY VALUE" for "gpu 3 set"
        const char* property;
        std::string answer;
    };
    const Case cases[] = {
        {{"die 45.6789"}, "cputemp", "i 45678\n"},
        {{"die nan"}, "cputemp", "i 0\n"},
        {{"die inf"}, "cputemp", "i 2147483647\n"},
        {{"die -inf"}, "cputemp", "i -2147483648\n"},
        {{"die -12.5"}, "cputemp", "i -12500\n"},
        {{"die 45.6789"}, "cputemp", "i 45678\n"},
        {{"max_board_power 750"}, "MaxBoardPower", "i 750\n"},
        {{"selected_card_power 600"}, "SelectedCardPower", "i 600\n"},
        {{"max_mem_bw 65535"}, "GetMaxMemBW", "i 65535\n"},
        {{"mem_bw_util 41"}, "UtilizationBW", "i 41\n"},
        {{"bad_mem_pages 7"}, "ReadEccUnCorrectedErrCnt", "i 7\n"},
        {{"mclk 1300"}, "Get_mem_clk", "i 1300\n"},
        {{"fclk 2000"}, "Get_fclk", "i 2000\n"},
        // The board's model 1 reads the maximum pstate.
        {{"max_mclk 1600"}, "Get_max_mem_clk", "i 1600\n"},
        {{"max_fclk 2100"}, "Get_max_fclk", "i 2100\n"},
        {{"gfx_max 2100"}, "AbsMaxGfxFrequency", "i 2100\n"},
        {{"gfx_min 500"}, "AbsMinGfxFrequency", "i 500\n"},
        {{"max_tdp 750999"}, "ReadMaxcTDP", "i 750\n"},
        {{"gfx_limit_max 2000"}, "ReadGFXCLKFreqLimit_max", "i 2000\n"},
        {{"gfx_limit_min 400"}, "ReadGFXCLKFreqLimit_min", "i 400\n"},
        {{"tdp 650999"}, "ReadTDP", "i 650\n"},
        // dfpstate: bits 0-15 memory clock, 16-27 fabric clock, 28 half
        // UCLK, 29-31 ignored.
        {{"dfpstate 0x17D00514"}, "dfpstate_memclk", "i 1300\n"},
        {{"dfpstate 0x17D00514"}, "dfpstate_fclk", "i 2000\n"},
        {{"dfpstate 0x17D00514"}, "dfpstate_uclk", "i 650\n"},
        {{"dfpstate 0x07D00514"}, "dfpstate_uclk", "i 1300\n"},
        {{"dfpstate 0xEFFF0514"}, "dfpstate_fclk", "i 4095\n"},
        {{"dfpstate 0xEFFF0514"}, "dfpstate_uclk", "i 1300\n"},
        // Bandwidth selectors (bwType, linkId): unset counters answer a
        // value made of their selector, (type+1)*100 + link+1.
        {{"brisel_bw_2_11 777"}, "Read_BW_G3", "u 777\n"},
        {{}, "Aggreaget_BW_G1", "u 210\n"},
        {{}, "Write_BW_G7", "u 516\n"},
        {{}, "Read_BW_G5", "u 314\n"},
        {{"io_bw_1_1 4294967293"}, "IO_Aggregate_P0", "u 4294967293\n"},
        {{"brisel_speed 32"}, "MaxSpeedGbps", "i 32\n"},
        {{"brisel_speed 32"}, "CurrentSpeedGbps", "i 32\n"},
        {{"brisel_width 1"}, "BriselLinkWidth", "i 2\n"},
        {{"brisel_width 2"}, "BriselLinkWidth", "i 4\n"},
        {{"brisel_width 4"}, "BriselLinkWidth", "i 8\n"},
        {{"brisel_width 8"}, "BriselLinkWidth", "i 16\n"},
        {{"brisel_width 0x14"}, "BriselLinkWidth", "i 8\n"},
        {{"brisel_width 3"}, "BriselLinkWidth", "i -2\n"},
        {{"hbm_capacity 192"}, "CapacityMiB", "i 196608\n"},
        {{"hbm_vendor 255"}, "Manufacturer", "i 255\n"},
        {{"hbm_part 3"}, "PartNumber", "i 3\n"},
        {{"pciestat_0 10"}, "L0ToRecoveryCount", "u 10\n"},
        {{"pciestat_4 14"}, "NAKReceivedCount", "u 14\n"},
        {{"pciestat_3 13"}, "NAKSentCount", "u 13\n"},
        {{"pciestat_1 11"}, "ReplayCount", "u 11\n"},
        {{"pciestat_2 12"}, "ReplayRolloverCount", "u 12\n"},
        {{"pci_vendor 65533"}, "VendorId", "q 65533\n"},
        {{"pci_device 0x74A1"}, "DeviceId", "q 29857\n"},
        {{"psn 0xFFFFFFFFFFFFFFFD"}, "PSN", "t 18446744073709551613\n"},
        {{"jev_idle 4000000000"}, "Read_JEV_Idle", "u 4000000000\n"},
        {{"uuid 4142430044"}, "OAM_UUID", "s \"ABC\"\n"},
        {{"uuid " + std::string(128, '5') + ""},
         "OAM_UUID",
         "s \"" + std::string(64, 'U') + "\"\n"},
        // Not UTF-8: a lone continuation byte, a bad lead, an overlong '/'.
        {{"uuid 41ff4280c0af43"}, "OAM_UUID", "s \"A?B???C\"\n"},
        {{"uuid 41c3a942"}, "OAM_UUID", "s \"A\\303\\251B\"\n"},
    };
    for (const Case& c : cases)
    {
        for (const std::string& setting : c.settings)
        {
            gpu("set " + setting);
        }
        EXPECT_EQ(c.answer, get(oam, c.property))
            << c.property << " after " << testing::PrintToString(c.settings);
    }
    EXPECT_EQ(std::string::npos, output().find("Failed to get")) << output();
    EXPECT_EQ(std::string::npos, output().find("Reverting")) << output();
}

std::string failureLine(const HandlerRow& row)
{
    return "Failed to get OAM" + std::to_string(oam) + row.word + "\n";
}

// (An absent OAM is in the gates test of the board without bootwright,
// where the presence register is gpumetricd's alone.)
TEST_F(UpOam, AHostDriverDownClosesEveryReaderButTheTemperature)
{
    // Host driver down: every reader but the temperature is closed.
    gpu("set host down");
    ASSERT_TRUE(
        eventually([] { return get(oam, "HostDriverStatus") == "b false\n"; }));
    gpu("calllog clear");
    for (const HandlerRow& row : handlerRows())
    {
        EXPECT_EQ(row.notAvailable, get(oam, row.property)) << row.property;
    }
    EXPECT_EQ("i -2\n", get(oam, "CurrentCardPower"));
    EXPECT_EQ("i 45678\n", get(oam, "cputemp"));
    EXPECT_EQ(std::vector<std::string>{"dravik_get_cputemp"}, readerCalls(oam));

    EXPECT_EQ(std::string::npos, output().find("Failed to get")) << output();
}

TEST_F(UpOam, FailedReadsLogOnlyWhileTheHostIsUp)
{
    for (const HandlerRow& row : handlerRows())
    {
        // Rows of one call share their word: count from this row on.
        const size_t before = occurrences(output(), failureLine(row));
        // Host still up: one line.
        gpu(std::string("fault fail ") + row.call + " 1 5 @gpumetricd");
        EXPECT_EQ(row.notAvailable, get(oam, row.property)) << row.property;
        EXPECT_EQ(before + 1, occurrences(output(), failureLine(row)))
            << row.property;
        // The host status cannot be read: no line.
        gpu(std::string("fault fail ") + row.call + " 1 5 @gpumetricd");
        gpu("fault fail get_host_status 1 7 @gpumetricd");
        EXPECT_EQ(row.notAvailable, get(oam, row.property)) << row.property;
        EXPECT_EQ(before + 1, occurrences(output(), failureLine(row)))
            << row.property;
    }
    EXPECT_EQ(std::string::npos, output().find("cputemp")) << output();
}

TEST_F(UpOam, AFailedReadWithTheHostDownTakesTheDriverDownAtOnce)
{
    // A few rows: the host bit clears just before the read, so the monitor
    // and the read race for who sees it first; either way no line.
    for (const char* property : {"MaxBoardPower", "OAM_UUID", "Read_BW_G3",
                                 "GetEnergyAccumulator", "Get_max_fclk"})
    {
        ASSERT_TRUE(eventually(
            [] { return get(oam, "HostDriverStatus") == "b true\n"; }));
        gpu("fault fail get_max_board_power 1 5 @gpumetricd");
        gpu("fault fail get_oam_uuid 1 5 @gpumetricd");
        gpu("fault fail read_current_brisel_bandwidth 1 5 @gpumetricd");
        gpu("fault fail get_energy_accum_with_timestamp 1 5 @gpumetricd");
        gpu("fault fail get_mclk_fclk_pstates 1 5 @gpumetricd");
        gpu("set host down");
        get(oam, property);
        EXPECT_EQ("b false\n", get(oam, "HostDriverStatus")) << property;
        gpu("fault clear");
        gpu("set host auto");
    }
    EXPECT_EQ(std::string::npos, output().find("Failed to get")) << output();
}

TEST_F(UpOam, TemperatureRetriesFourTimesOneSecondApart)
{
    // Three failures, then the reading: three scaled sleeps of 1 s.
    gpu("fault fail dravik_get_cputemp 3 5 @gpumetricd");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ("i 45678\n", get(oam, "cputemp"));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 3 * 20ms);
    std::vector<std::string> four(4, "dravik_get_cputemp");
    EXPECT_EQ(four, readerCalls(oam));
    // Booted: the failed tries are not explained by power, no line.
    EXPECT_EQ(std::string::npos, output().find("cputemp")) << output();

    gpu("calllog clear");
    gpu("fault fail dravik_get_cputemp 4 5 @gpumetricd");
    EXPECT_EQ("i -2\n", get(oam, "cputemp"));
    EXPECT_EQ(four, readerCalls(oam));
    EXPECT_EQ(1U, occurrences(output(), "Failed to get OAM3 cputemp\n"))
        << output();
    EXPECT_EQ(std::string::npos, output().find("power is not ready"));
}

TEST_F(UpOam, CardPowerFollowsTheEnergySeries)
{
    gpu("fault stuck energy");
    struct Step
    {
        const char* what; // "E T", "fail"
        const char* energy;
        const char* power;
    };
    const Step steps[] = {
        {"1000 5000000000", "d 1000\n", "i -2\n"},
        {"1450 6000000000", "d 1450\n", "i 450\n"},
        {"fail", "d -1\n", "i -2\n"},
        {"2000 7000000000", "d 2000\n", "i -2\n"},
        {"2450 8000000000", "d 2450\n", "i 450\n"},
        // The counter restarted: a new series, never 2147483647.
        {"100 9000000000", "d 100\n", "i -2\n"},
        {"1000 10000000000", "d 1000\n", "i 900\n"},
        // A frozen timestamp adds nothing.
        {"1500 10000000000", "d 1500\n", "i 900\n"},
        {"2400 11000000000", "d 2400\n", "i 1400\n"},
        // The timestamp went back: a new series.
        {"2500 5000000000", "d 2500\n", "i -2\n"},
        {"2500 6000000000", "d 2500\n", "i 0\n"},
    };
    for (const Step& s : steps)
    {
        const std::string what = s.what;
        if (what == "fail")
        {
            gpu("fault fail get_energy_accum_with_timestamp 1 5 @gpumetricd");
        }
        else
        {
            const size_t space = what.find(' ');
            gpu("set energy " + what.substr(0, space));
            gpu("set timestamp " + what.substr(space + 1));
        }
        EXPECT_EQ(s.energy, get(oam, "GetEnergyAccumulator")) << what;
        EXPECT_EQ(s.power, get(oam, "CurrentCardPower")) << what;
        EXPECT_EQ(s.power, get(oam, "CurrentCardPower")) << what;
    }
}

// The UBB FRU's product name set, the FRU service rescanned and a fresh
// gpumetricd; the board's own name comes back at the end.
class UbbProductName : public UpOam
{
  protected:
    void TearDown() override
    {
        setProductName(boardName);
    }

    void restartWith(const std::string& name)
    {
        setProductName(name);
        daemon_.reset();
        daemon_ = std::make_unique<Daemon>(
            std::vector<std::string>{
                testing_board::buildPath("gpumetricd/gpumetricd")},
            std::vector<std::string>{"UBB_TIME_SCALE=0.02"});
        ASSERT_TRUE(daemon_->waitForName(service, 30s)) << output();
        ASSERT_TRUE(eventually(
            [] { return get(oam, "HostDriverStatus") == "b true\n"; }));
    }

    static void setProductName(const std::string& name)
    {
        ubbsim::control("fru 14 0x50 set product_name " + name);
        busctl({"call", "xyz.openbmc_project.FruDevice",
                "/xyz/openbmc_project/FruDevice",
                "xyz.openbmc_project.FruDeviceManager", "ReScan"});
        ASSERT_TRUE(eventually([&name] {
            auto r = busctl({"get-property", "xyz.openbmc_project.FruDevice",
                             "/xyz/openbmc_project/FruDevice/UBB",
                             "xyz.openbmc_project.FruDevice",
                             "PRODUCT_PRODUCT_NAME"});
            return r.output == "s \"" + name + "\"\n";
        }));
    }

    static constexpr const char* boardName = "UBB QZ700X Baseboard";
};

TEST_F(UbbProductName, TheBoardsFruAnswersEveryPropertyForAnEmptyInterface)
{
    auto r = busctl({"call", "xyz.openbmc_project.FruDevice",
                     "/xyz/openbmc_project/FruDevice/UBB",
                     "org.freedesktop.DBus.Properties", "GetAll", "s", ""});
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find("\"PRODUCT_PRODUCT_NAME\" s \"UBB QZ700X "
                            "Baseboard\""))
        << r.output;
}

TEST_F(UbbProductName, TheModelPicksTheMaximumClockPstate)
{
    gpu("set mclk 1300");
    gpu("set max_mclk 1600");
    struct Case
    {
        std::string name;
        const char* maxMemClk;
        size_t warnings;
    };
    const Case cases[] = {
        {"UBB QZ755 Baseboard", "i 1300\n", 1},
        {"UBB_QZ755", "i 1600\n", 0},
        {"UBB QZ725 QZ750 Baseboard", "i 1600\n", 0},
        {"UBB QZ750 QZ725 Baseboard", "i 1600\n", 0},
        {"UBB QZ700XHF Baseboard", "i 1600\n", 0},
        {"UBB QZ758 X", "i 1300\n", 1},
    };
    for (const Case& c : cases)
    {
        restartWith(c.name);
        for (int read = 0; read < 2; ++read)
        {
            EXPECT_EQ(c.maxMemClk, get(oam, "Get_max_mem_clk")) << c.name;
        }
        EXPECT_EQ(c.warnings,
                  occurrences(output(), "Reverting to current pstate instead "
                                        "of max for QZ75x. See QUNDA-1767\n"))
            << c.name;
        EXPECT_EQ(std::string::npos, output().find("Failed to get"))
            << output();
    }
}

} // namespace
