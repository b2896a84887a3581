// The sideband library stand-in against the board's GPU models: every call,
// concurrency, slow and absent OAMs, and a stopped board.

#include "control_client.hpp"
#include "viruzavo64.h"
#include "wire.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every OAM's module power good forced on and the GPUs booted at once.
class PoweredBoard : public testing::Test
{
  protected:
    // The board outlives a single test, so each test starts by clearing faults and setting the
    // boot and host delays back to 0. Readings such as temperatures and power are not reset here;
    // a test that compares them has to set them first.
    void SetUp() override
    {
        // The last two bytes are the mask and the value, one bit for each OAM: 0xff 0xff holds all
        // eight at good, while 0x08 0x00 in a later test takes away only OAM 3.
        ubbsim::control("reg force 3 0x56 0x61 0xff 0xff");
        for (int n = 0; n < 8; ++n)
        {
            const std::string gpu = "gpu " + std::to_string(n) + " ";
            ubbsim::control(gpu + "fault clear");
            ubbsim::control(gpu + "set boot_delay_ms 0");
            ubbsim::control(gpu + "set host_delay_ms 0");
            ubbsim::control(gpu + "set host auto");
        }
    }
    void TearDown() override
    {
        ubbsim::control("reg release 3 0x56 0x61");
    }
};

// Values go in over the control socket and come back through the library. 61.25 and 70.5 have
// exact binary forms, so nothing is lost on the way to a float.
TEST_F(PoweredBoard, TemperaturesAndPowerReadings)
{
    ubbsim::control("gpu 2 set die 61.25");
    ubbsim::control("gpu 2 set hotspot 63");
    ubbsim::control("gpu 2 set hbm 70.5");
    ubbsim::control("gpu 2 set memhot 72");
    ubbsim::control("gpu 2 set slowdown 105");
    float f = 0;
    uint8_t byte = 0;
    uint16_t u16 = 0;
    ASSERT_EQ(0, dravik_get_cputemp(2, &f));
    EXPECT_FLOAT_EQ(61.25F, f);
    ASSERT_EQ(0, get_die_hotspot_info(2, &byte, &u16));
    EXPECT_EQ(63, u16);
    ASSERT_EQ(0, read_dravik_max_hbm_temp(2, &f));
    EXPECT_FLOAT_EQ(70.5F, f);
    ASSERT_EQ(0, get_mem_hotspot_info(2, &byte, &u16));
    EXPECT_EQ(72, u16);
    ASSERT_EQ(0, get_slow_down_temp(2, 3, &u16));
    EXPECT_EQ(105, u16);
    EXPECT_EQ(0, vorel_recover_dev(2, 1));
    EXPECT_NE(std::string::npos,
              ubbsim::control("gpu 2 state").find("recoveries=1"));
}

TEST_F(PoweredBoard, EnergyAdvancesAtTheSetPower)
{
    ubbsim::control("gpu 1 set power 400");
    uint64_t e0 = 0, t0 = 0, e1 = 0, t1 = 0;
    ASSERT_EQ(0, get_energy_accum_with_timestamp(1, &e0, &t0));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(0, get_energy_accum_with_timestamp(1, &e1, &t1));
    // Guards the division below against zero, and the unsigned subtraction against wrapping round.
    ASSERT_GT(t1, t0);
    // Timestamps are scaled by 1e9 to seconds. At 400 W over about 0.3 s the energy grows by about
    // 120, and 120 / 0.3 = 400. The tolerance is ten per cent.
    const double watts =
        static_cast<double>(e1 - e0) / (static_cast<double>(t1 - t0) / 1e9);
    EXPECT_NEAR(400, watts, 40);
}

TEST_F(PoweredBoard, BootMailboxAndHostStatus)
{
    uint8_t message[8] = {};
    ASSERT_EQ(0, read_quolt_kr0_msg(4, message));
    EXPECT_EQ(0xBA, message[0]);
    ubbsim::control("gpu 4 fault mailbox 0xbb");
    ASSERT_EQ(0, read_quolt_kr0_msg(4, message));
    EXPECT_EQ(0xBB, message[0]);

    uint8_t status = 0;
    ASSERT_EQ(0, get_host_status(4, &status));
    EXPECT_EQ(2, status & 2);
    ubbsim::control("gpu 4 set host down");
    ASSERT_EQ(0, get_host_status(4, &status));
    EXPECT_EQ(0, status & 2);
    // One failure with code 2308: the next call returns it and the one after that succeeds again.
    ubbsim::control("gpu 4 fault fail get_host_status 1 2308");
    EXPECT_EQ(2308, get_host_status(4, &status));
    EXPECT_EQ(0, get_host_status(4, &status));
}

TEST_F(PoweredBoard, HostStatusScriptsHangsAndRecovery)
{
    uint8_t status = 0;
    // Empties the record, so that the list checked further down holds only this test's recoveries.
    ubbsim::control("gpu 6 recoveries clear");
    // One digit for each call: 1 is up, 0 is down. The script 101 gives up, down, up, and the
    // fourth call, past its end, reads up again.
    ubbsim::control("gpu 6 fault flap 101");
    for (uint8_t expected : {2, 0, 2, 2})
    {
        ASSERT_EQ(0, get_host_status(6, &status));
        EXPECT_EQ(expected, status & 2);
    }
    // A hang answers its code until a recovery succeeds.
    ubbsim::control("gpu 6 fault hang 5");
    // The recovery itself now fails with 9, so the hang has to stay and the next status call still
    // answers 5.
    ubbsim::control("gpu 6 set recover_result 9");
    EXPECT_EQ(5, get_host_status(6, &status));
    EXPECT_EQ(9, vorel_recover_dev(6, 0));
    EXPECT_EQ(5, get_host_status(6, &status));
    ubbsim::control("gpu 6 set recover_result 0");
    EXPECT_EQ(0, vorel_recover_dev(6, 1));
    EXPECT_EQ(0, get_host_status(6, &status));
    // Two recoveries, then the second argument of each in call order. The one that failed with 9
    // is counted too.
    EXPECT_EQ("2 0 1", ubbsim::control("gpu 6 recoveries"));
    // Texts by code, settable, or none.
    ubbsim::control("gpu 0 errmsg 5 Link lost");
    EXPECT_STREQ("Link lost", trelm_get_err_msg(5));
    ubbsim::control("gpu 0 errmsg 5 none");
    EXPECT_EQ(nullptr, trelm_get_err_msg(5));
    EXPECT_NE(nullptr, trelm_get_err_msg(2308));
}

TEST_F(PoweredBoard, UnpluggedOamAnswersHostStatus2308AndIsLogged)
{
    ubbsim::control("gpu 7 calllog clear");
    // Bit 7 of this register stands for OAM 7: 0x80 takes it out, and 0x00 further down puts it
    // back.
    ubbsim::control("reg set 3 0x56 0x63 0x80");
    uint8_t status = 0;
    uint16_t value = 0;
    // The absent OAM answers 2308 to the host status but 2 to other calls such as the board power.
    // Only the host status code is changed by absent_host_code.
    EXPECT_EQ(2308, get_host_status(7, &status));
    EXPECT_EQ(2, get_max_board_power(7, &value));
    ubbsim::control("gpu 7 set absent_host_code 77");
    EXPECT_EQ(77, get_host_status(7, &status));
    // Put back by hand, because SetUp does not reset this setting.
    ubbsim::control("gpu 7 set absent_host_code 2308");
    ubbsim::control("reg set 3 0x56 0x63 0x00");
    // The log names the calling thread, so this call comes from a thread with a known name. The
    // space in the name is logged as an underscore. The join makes sure the call is done before
    // the log is read.
    std::thread([] {
        pthread_setname_np(pthread_self(), "probe thread");
        uint8_t s = 0;
        get_host_status(7, &s);
    }).join();
    const std::string log = ubbsim::control("gpu 7 calllog");
    // After the clear at the top, the log has to begin with this test's first call; later entries
    // follow after a semicolon.
    EXPECT_EQ(0U, log.find("get_host_status @"));
    EXPECT_NE(std::string::npos, log.find("; get_max_board_power @"));
    EXPECT_NE(std::string::npos, log.find("get_host_status @probe_thread"))
        << log;
}

TEST_F(PoweredBoard, NotBootedGpuAnswersOnlyTheMailbox)
{
    // Ten minutes, so the GPU cannot finish booting while the test runs. It has to be set before
    // the power cycle below, which starts the boot.
    ubbsim::control("gpu 3 set boot_delay_ms 600000");
    uint8_t message[8] = {0xFF};
    float f = 0;
    // OAM 3 loses module power good and gets it back: a fresh boot.
    ubbsim::control("reg force 3 0x56 0x61 0x08 0x00");
    // Makes the board handle a request while the power bit is low, between the loss and the
    // return.
    ubbsim::control("gpu 3 state");
    ubbsim::control("reg force 3 0x56 0x61 0x08 0x08");
    // The mailbox call succeeds but does not yet hold the 0xBA of a booted GPU. The buffer started
    // as 0xFF, so the 0x00 must have come from the call.
    ASSERT_EQ(0, read_quolt_kr0_msg(3, message));
    EXPECT_EQ(0x00, message[0]);
    EXPECT_NE(0, dravik_get_cputemp(3, &f));
}

TEST_F(PoweredBoard, PushesAreRecordedByKindAndItem)
{
    ubbsim::control("gpu 5 pushes clear");
    EXPECT_EQ(0, push_system_sensor_data(5, {4, 0, 0xFFFF}));
    EXPECT_EQ(0, push_system_sensor_data(5, {4, 1, 45}));
    EXPECT_EQ(0, push_system_sensor_data(5, {4, 1, 46}));
    // Each entry reads kind:item=last value/number of pushes. 0xFFFF is shown as -1, its signed
    // 16-bit reading, and 4:1 was pushed twice, with 46 last.
    EXPECT_EQ("4:0=-1/1 4:1=46/2", ubbsim::control("gpu 5 pushes"));
}

TEST_F(PoweredBoard, StatisticsHoldTheMaximumSinceClear)
{
    ubbsim::control("gpu 6 set power 500");
    uint32_t value = 0;
    ASSERT_EQ(0, clear_statistics(6));
    // The clear came while the power was 500, so that reading already counts and stays the maximum
    // after the drop to 300. Only the second clear, made at 300, brings it down.
    ubbsim::control("gpu 6 set power 300");
    ASSERT_EQ(0, get_statistics(6, {1, 0}, &value));
    EXPECT_EQ(500U, value);
    ASSERT_EQ(0, clear_statistics(6));
    ASSERT_EQ(0, get_statistics(6, {1, 0}, &value));
    EXPECT_EQ(300U, value);
    EXPECT_NE(0, get_statistics(6, {9, 0}, &value));
}

// Status 1 means the bus is not held by the controller, 2 that it is. The first half is the normal
// request and release; the second runs the faults.
TEST_F(PoweredBoard, VrBusControlHandsTheBusToTheController)
{
    uint8_t status = 0;
    ASSERT_EQ(0, get_i2c_bus_ctrl_status(7, &status));
    EXPECT_EQ(1, status);
    ASSERT_EQ(0, request_i2c_bus_ctrl(7));
    ASSERT_EQ(0, get_i2c_bus_ctrl_status(7, &status));
    EXPECT_EQ(2, status);
    ASSERT_EQ(0, release_i2c_bus_ctrl(7));
    ASSERT_EQ(0, get_i2c_bus_ctrl_status(7, &status));
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos,
              ubbsim::control("gpu 7 vrbus").find("holds=1"));

    // Refuses a single request; the next one is accepted.
    ubbsim::control("gpu 7 fault bus refuse 1");
    EXPECT_NE(0, request_i2c_bus_ctrl(7));
    ubbsim::control("gpu 7 fault bus noconfirm");
    // The request returns 0, yet the status stays 1. A zero return alone therefore does not prove
    // that the bus was handed over; the status has to be read.
    EXPECT_EQ(0, request_i2c_bus_ctrl(7));
    ASSERT_EQ(0, get_i2c_bus_ctrl_status(7, &status));
    EXPECT_EQ(1, status);
    ubbsim::control("gpu 7 fault bus noconfirm 0");
    ASSERT_EQ(0, request_i2c_bus_ctrl(7));
    // The hold ends without a release call, so the status drops from 2 to 1 by itself.
    ubbsim::control("gpu 7 fault bus lose");
    ASSERT_EQ(0, get_i2c_bus_ctrl_status(7, &status));
    EXPECT_EQ(1, status);
}

// Most calls are checked only for success. Values are compared where the test sets them or where
// the model has a fixed one, such as the UUID.
TEST_F(PoweredBoard, GpuMetricCalls)
{
    uint16_t a = 0, b = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    uint8_t c = 0, d = 0;
    char uuid[64];
    DfPstateFrequency df{};
    ubbsim::control("gpu 0 set max_board_power 700");
    ASSERT_EQ(0, get_max_board_power(0, &a));
    EXPECT_EQ(700, a);
    EXPECT_EQ(0, get_selected_card_power(0, &a));
    EXPECT_EQ(0, get_bad_mem_pages_retired(0, &a));
    EXPECT_EQ(0, get_max_mem_bw_util(0, &a, &b));
    EXPECT_EQ(0, get_mclk_fclk_pstates(0, 2, &a, &b));
    EXPECT_EQ(0, get_max_min_gfx_freq(0, &a, &b));
    EXPECT_EQ(0, get_clk_freq_limits(0, 0, &a, &b));
    EXPECT_EQ(0, read_max_tdp(0, &u32));
    EXPECT_EQ(0, read_tdp(0, &u32));
    EXPECT_EQ(0, read_current_dfpstate_frequency(0, &df));
    // The two numbers in the setting's name are the pair passed to the call below, {2, 3}.
    ubbsim::control("gpu 0 set brisel_bw_2_3 1234");
    ASSERT_EQ(0, read_current_brisel_bandwidth(0, {2, 3}, &u32));
    EXPECT_EQ(1234U, u32);
    EXPECT_EQ(0, read_current_io_bandwidth(0, {1, 1}, &u32));
    EXPECT_EQ(0, get_brisel_pstates(0, 0, &a, &c));
    EXPECT_EQ(0, get_hbm_dev_info(0, &c, &d, &a));
    EXPECT_EQ(0, get_pciestats(0, 4, &u32));
    EXPECT_EQ(0, get_pci_dev_identification(0, &a, &b));
    ASSERT_EQ(0, get_oam_uuid(0, uuid));
    EXPECT_STREQ("SIM-OAM0-UUID", uuid);
    EXPECT_EQ(0, get_psn(0, 0, &u64));
    EXPECT_EQ(0, get_jev_idle_residency(0, &u32));
    EXPECT_EQ(0, get_pci_device_info(0, 3, &u32));
    EXPECT_EQ(0, get_alarms(0, 0, &u32));
    EXPECT_NE(nullptr, trelm_get_err_msg(VIRUZAVO64_ERR_HOST_STATUS));
    EXPECT_EQ(nullptr, trelm_get_err_msg(12345));
}

TEST_F(PoweredBoard, FourThreadsAtOnceForSameAndDifferentOams)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([t, &failures] {
            // Threads 0 and 1 share OAM 0, while threads 2 and 3 have OAMs 2 and 3 to themselves,
            // so both kinds of overlap are covered.
            const uint8_t oam = static_cast<uint8_t>(t < 2 ? 0 : t);
            for (int i = 0; i < 100; ++i)
            {
                float f = 0;
                uint64_t e = 0, ts = 0;
                if (dravik_get_cputemp(oam, &f) != 0 ||
                    get_energy_accum_with_timestamp(oam, &e, &ts) != 0)
                {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
}

TEST_F(PoweredBoard, DelayedOamDoesNotSlowAnother)
{
    ubbsim::control("gpu 1 fault delay dravik_get_cputemp 3000");
    std::thread slow([] {
        float f = 0;
        EXPECT_EQ(0, dravik_get_cputemp(1, &f));
    });
    // Gives the slow call time to be under way before the fast ones start.
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    float f = 0;
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(0, dravik_get_cputemp(2, &f));
    }
    // Were the calls for OAM 2 queued behind the slow one, they would wait for the roughly 2900 ms
    // it has left, well over this limit.
    EXPECT_LT(Clock::now() - start, 2500ms);
    slow.join();
}

TEST_F(PoweredBoard, MissingSilentAndUnpluggedOamsFail)
{
    float f = 0;
    ubbsim::control("gpu 3 fault missing");
    EXPECT_EQ(VIRUZAVO64_ERR_ABSENT, dravik_get_cputemp(3, &f));
    ubbsim::control("gpu 3 fault clear");
    ubbsim::control("gpu 3 set silent_ms 200");
    ubbsim::control("gpu 3 fault silent");
    const auto start = Clock::now();
    // A silent OAM gives no answer, so the call fails only after a wait. 150 ms leaves some margin
    // below the configured 200.
    EXPECT_NE(0, dravik_get_cputemp(3, &f));
    EXPECT_GE(Clock::now() - start, 150ms);
    ubbsim::control("gpu 3 fault clear");
    ubbsim::control("oam unplug 3");
    EXPECT_EQ(VIRUZAVO64_ERR_ABSENT, dravik_get_cputemp(3, &f));
    ubbsim::control("oam plug 3");
    // OAMs are numbered 0 to 7, so 8 is reported as absent too.
    EXPECT_EQ(VIRUZAVO64_ERR_ABSENT, dravik_get_cputemp(8, &f));
    // With no code given, the number is how many calls fail: two do, and the third succeeds.
    ubbsim::control("gpu 3 fault fail dravik_get_cputemp 2");
    EXPECT_NE(0, dravik_get_cputemp(3, &f));
    EXPECT_NE(0, dravik_get_cputemp(3, &f));
    EXPECT_EQ(0, dravik_get_cputemp(3, &f));
}

TEST_F(PoweredBoard, StuckEnergyFreezes)
{
    uint64_t e0 = 0, t0 = 0, e1 = 0, t1 = 0;
    ubbsim::control("gpu 2 fault stuck energy");
    ASSERT_EQ(0, get_energy_accum_with_timestamp(2, &e0, &t0));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(0, get_energy_accum_with_timestamp(2, &e1, &t1));
    EXPECT_EQ(e0, e1);
    // The timestamp freezes together with the energy, so a reader that divides by the time
    // difference would divide by zero.
    EXPECT_EQ(t0, t1);
}

// A raw client of the board's sideband socket: sends the pieces with a
// pause between them and returns the reply line ("" when the board closed
// the connection without one).
std::string rawExchange(const std::vector<std::string>& pieces)
{
    // Bypasses the library, so that a test decides how a request line is split into pieces.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sideband::socketPath, sizeof addr.sun_path - 1);
    // EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    for (const auto& piece : pieces)
    {
        // MSG_NOSIGNAL turns a connection closed by the board into an error return; otherwise
        // SIGPIPE would end the whole test program.
        EXPECT_EQ(static_cast<ssize_t>(piece.size()),
                  ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL));
        // Lets the board read this piece before the next one arrives.
        std::this_thread::sleep_for(50ms);
    }
    std::string reply;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
    {
        reply += c;
    }
    ::close(fd);
    return reply;
}

TEST_F(PoweredBoard, RequestLinesInPiecesAndAtTheLengthLimit)
{
    // A fixed temperature, so that all the answers below can be compared with the first one.
    ubbsim::control("gpu 2 set die 61.25");
    const std::string call = "dravik_get_cputemp 2";
    const std::string answer = rawExchange({call + "\n"});
    // True only if the answer begins with "0 ", the success code.
    ASSERT_EQ(0U, answer.rfind("0 ", 0)) << answer;
    // A line that arrives in pieces is one request.
    EXPECT_EQ(answer, rawExchange({"dravik_get", "_cputemp 2", "\n"}));
    // Padding spaces up to the longest line allowed: still answered.
    const std::string longest =
        call + std::string(sideband::maxLine - call.size(), ' ');
    // The newline is not part of the limit: the 20 characters of the call are padded with maxLine
    // - 20 spaces, and the newline comes on top.
    EXPECT_EQ(answer, rawExchange({longest + "\n"}));
    EXPECT_EQ(answer, rawExchange({longest.substr(0, 300),
                                   longest.substr(300) + "\n"}));
    // One character more and the connection ends with no answer, also when
    // the newline and more follow in the same piece.
    EXPECT_EQ("", rawExchange({longest + " \n"}));
    EXPECT_EQ("", rawExchange({longest.substr(0, 300),
                               longest.substr(300) + " \nmore\n"}));
}

// No board at all: a child in its own mount namespace hides ubbsim's
// sockets behind an empty /run/ubbsim.
TEST(NoBoard, EveryCallFailsWithoutHanging)
{
    // Forked so that the mount changes stay with the child and the other tests keep their board.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The order matters: first a mount namespace of its own, then private propagation, so that
        // the tmpfs mounted last does not spread back to the parent. Exit code 90 marks a failure
        // of this preparation.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run/ubbsim", "tmpfs", 0, nullptr) != 0)
        {
            ::_exit(90);
        }
        const auto start = Clock::now();
        float f = 0;
        uint8_t message[8];
        uint16_t u16 = 0;
        // The child leaves through _exit and so does not run on into the test runner. Code 1 means
        // a call did not report a transport error, 2 that the three calls together took over two
        // seconds.
        const bool failed =
            dravik_get_cputemp(0, &f) == VIRUZAVO64_ERR_TRANSPORT &&
            read_quolt_kr0_msg(0, message) == VIRUZAVO64_ERR_TRANSPORT &&
            get_slow_down_temp(0, 3, &u16) == VIRUZAVO64_ERR_TRANSPORT;
        ::_exit(!failed ? 1 : Clock::now() - start > 2s ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
