/*
 * Supplies the tests with a table of expected bus answers and with a filter over the simulator's
 * call log. A test walks the rows, reads each property of an OAM and compares the answer with the
 * row's; the filter then shows which library calls those reads caused. The two share no state, and
 * the filter sees whatever the log has gathered, so a test clears the log before the reads it
 * wants to judge.
 */
#include "handler_rows.hpp"

#include "control_client.hpp"

namespace gpumetricd_test
{

std::vector<HandlerRow> handlerRows()
{
    // Except for the energy row's -1, the numeric answers are -2 in the property's own type:
    // unsigned ones wrap, so q gives 65536 - 2 = 65534 and u gives 4294967294. Call and words are
    // not unique keys, since Get_fclk and Get_max_mem_clk share both.
    std::vector<HandlerRow> rows{
        {"GetEnergyAccumulator", "get_energy_accum_with_timestamp",
         " GetEnergyAccumulator", "d -1\n"},
        {"MaxBoardPower", "get_max_board_power", " max board power", "i -2\n"},
        {"SelectedCardPower", "get_selected_card_power", " selected card power",
         "i -2\n"},
        {"UtilizationBW", "get_max_mem_bw_util", " hbm bandwidth", "i -2\n"},
        {"ReadEccUnCorrectedErrCnt", "get_bad_mem_pages_retired",
         " ecc corrected error count", "i -2\n"},
        {"Get_fclk", "get_mclk_fclk_pstates", " mem clk and fclk pstates",
         "i -2\n"},
        {"Get_max_mem_clk", "get_mclk_fclk_pstates",
         " mem clk and fclk pstates", "i -2\n"},
        {"AbsMinGfxFrequency", "get_max_min_gfx_freq", " gfx freq", "i -2\n"},
        {"ReadMaxcTDP", "read_max_tdp", " max_tdp", "i -2\n"},
        {"ReadGFXCLKFreqLimit_max", "get_clk_freq_limits", " freq limit",
         "i -2\n"},
        {"dfpstate_uclk", "read_current_dfpstate_frequency",
         " data fabric clock", "i -2\n"},
        {"ReadTDP", "read_tdp", " tdp", "i -2\n"},
        {"MaxSpeedGbps", "get_brisel_pstates", " MaxSpeedGbps", "i -2\n"},
        {"BriselLinkWidth", "get_brisel_pstates", " BriselLinkWidth", "i -2\n"},
        {"CurrentSpeedGbps", "get_brisel_pstates", " CurrSpeedGbps", "i -2\n"},
        {"CapacityMiB", "get_hbm_dev_info", " CapacityMiB", "i -2\n"},
        {"Manufacturer", "get_hbm_dev_info", " Manufacturer", "i -2\n"},
        {"PartNumber", "get_hbm_dev_info", " Part Number", "i -2\n"},
        {"L0ToRecoveryCount", "get_pciestats", " L0ToRecoveryCount",
         "u 4294967294\n"},
        {"NAKReceivedCount", "get_pciestats", " NAKReceivedCount",
         "u 4294967294\n"},
        {"NAKSentCount", "get_pciestats", " NAKSentCount", "u 4294967294\n"},
        {"ReplayCount", "get_pciestats", " ReplayCount", "u 4294967294\n"},
        {"ReplayRolloverCount", "get_pciestats", " ReplayRolloverCount",
         "u 4294967294\n"},
        {"VendorId", "get_pci_dev_identification", " VendorId", "q 65534\n"},
        {"DeviceId", "get_pci_dev_identification", " DeviceId", "q 65534\n"},
        {"OAM_UUID", "get_oam_uuid", " OAMUUId", "s \"fail\"\n"},
        {"PSN", "get_psn", " PSN", "t 18446744073709551614\n"},
        {"IO_Aggregate_P0", "read_current_io_bandwidth", " IO_Aggregate_P0",
         "u 4294967294\n"},
        {"Read_JEV_Idle", "get_jev_idle_residency", " Read_JEV_Idle",
         "u 4294967294\n"},
    };
    // Static because the rows keep only c_str() pointers into these strings, which must outlive
    // the returned vector.
    static const std::vector<std::string> bandwidth = [] {
        std::vector<std::string> names;
        for (const char* family : {"Aggreaget_BW_G", "Read_BW_G", "Write_BW_G"})
        {
            for (int k = 1; k <= 7; ++k)
            {
                names.push_back(family + std::to_string(k));
            }
        }
        return names;
    }();
    // Built after the names it reads, and static for the same reason; the leading space matches
    // the fixed rows' words.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        for (const std::string& name : bandwidth)
        {
            w.push_back(" " + name);
        }
        return w;
    }();
    for (size_t i = 0; i < bandwidth.size(); ++i)
    {
        rows.push_back({bandwidth[i].c_str(), "read_current_brisel_bandwidth",
                        words[i].c_str(), "u 4294967294\n"});
    }
    return rows;
}

// Splits the log at "; " and keeps, in log order and with duplicates, the entries whose caller is
// exactly gpumetricd. "a @gpumetricd; b @other" gives just "a"; an empty log gives an empty
// vector.
std::vector<std::string> readerCalls(int oam)
{
    const std::string log =
        ubbsim::control("gpu " + std::to_string(oam) + " calllog");
    std::vector<std::string> calls;
    size_t at = 0;
    while (at < log.size())
    {
        size_t end = log.find("; ", at);
        if (end == std::string::npos)
        {
            end = log.size();
        }
        const std::string entry = log.substr(at, end - at);
        // The suffix " @gpumetricd" is 12 characters long; the size test also keeps the
        // subtraction from wrapping on shorter entries.
        if (entry.size() > 12 &&
            entry.compare(entry.size() - 12, 12, " @gpumetricd") == 0)
        {
            calls.push_back(entry.substr(0, entry.size() - 12));
        }
        // After the last entry this lands beyond the log's end, which stops the loop.
        at = end + 2;
    }
    return calls;
}

} // namespace gpumetricd_test
