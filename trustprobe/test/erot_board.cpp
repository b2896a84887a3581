/*
 * Drives a real trustprobe process against a simulated eROT and gives the tests the helpers around
 * it. Control requests go to the simulator, while probe runs travel through a busdock daemon that
 * the tests of a suite share. Before each test the daemon is started if it is gone, then faults,
 * canned replies and model state are cleared, so a test sets up its conditions only after that.
 * The file helpers make scratch folders and binary test input.
 */
#include "erot_board.hpp"

#include <openssl/sha.h>

#include <control_client.hpp>
#include <nlohmann/json.hpp>
#include <process.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace erot_test
{

std::unique_ptr<testing_board::Daemon> ErotBoard::busdock;

std::string erot(const std::string& request)
{
    return ubbsim::control("erot " + request);
}

std::string erotState(const std::string& field)
{
    // dump() gives JSON text, so a number comes back as plain digits but a string keeps its
    // quotes. at() throws for an unknown field.
    return nlohmann::json::parse(erot("state")).at(field).dump();
}

unsigned requestsOf(unsigned opcode)
{
    return static_cast<unsigned>(
        std::stoul(erot("count " + std::to_string(opcode))));
}

std::string trustprobePath()
{
    return testing_board::buildPath("trustprobe/trustprobe");
}

ProbeRun probe(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{trustprobePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = common::process::run(argv);
    // A run ended by a signal is reported as shells do: signal 11 gives 139.
    return {r.exited ? r.exitCode : 128 + r.signal, r.output};
}

int exitOf(int status)
{
    // Keeps the low eight bits, as the system does with an exit status: -5 becomes 251.
    return status & 0xFF;
}

std::string scratchDir()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized tests have slashes in their names, which would otherwise make nested folders.
    for (char& c : name)
        if (c == '/')
            c = '_';
    const auto dir =
        std::filesystem::temp_directory_path() / "erot-tests" / name;
    // Every call empties the folder, so files written after an earlier call in the same test are
    // lost.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in),
            std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> imageHeader(const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> h(578, 0);
    h[0] = 'A', h[1] = 'H', h[2] = 'D', h[3] = 'R';
    h[10] = 0x00, h[11] = 0x04; // component 0x400
    // The 48 digest bytes fill offsets 434 to 481, within the 578-byte header.
    SHA384(payload.data(), payload.size(), h.data() + 434);
    return h;
}

void ErotBoard::SetUpTestSuite()
{
    busdock = std::make_unique<testing_board::Daemon>(
        std::vector<std::string>{testing_board::buildPath("busdock/busdock"),
                                 "-b", "15"},
        std::vector<std::string>{"UBB_TIME_SCALE=0.1"});
    ASSERT_TRUE(busdock->waitForName("xyz.openbmc_project.MCTP.SMBus15"))
        << busdock->output();
}

void ErotBoard::TearDownTestSuite()
{
    busdock.reset();
}

void ErotBoard::stopBusdock()
{
    busdock.reset();
}

void ErotBoard::SetUp()
{
    // A test may have stopped the shared daemon, so it is started again here for the next one.
    if (!busdock)
        SetUpTestSuite();
    erot("silent 0");
    erot("fault clear");
    erot("reply clear");
    erot("delay 0");
    erot("state reset");
}

} // namespace erot_test
