#pragma once

// Board tests of the root-of-trust library and trustprobe: busdock serving
// bus 15 (time scaled, so a silent eROT times out quickly) against
// ubbsim's eROT model, which starts each test from its factory state.

#include <board_test.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace erot_test
{

// ubbsim-ctl "erot ..." ; throws on an error reply.
std::string erot(const std::string& request);
// A field of the model's state ("erot state"), as JSON text.
std::string erotState(const std::string& field);
unsigned requestsOf(unsigned opcode);

struct ProbeRun
{
    int exitCode; // as the shell sees it: -22 is 234
    std::string output;
};
// Runs the real trustprobe with args; standard output and error merged.
ProbeRun probe(const std::vector<std::string>& args);
int exitOf(int status);

std::string trustprobePath();
// A folder of its own for a test's files.
std::string scratchDir();
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path);

// A 578-byte image header of component 0x400 whose digest field holds the
// SHA-384 of payload.
std::vector<uint8_t> imageHeader(const std::vector<uint8_t>& payload);

// "Board up, busdock serving bus 15, eROT factory-fresh."
class ErotBoard : public ::testing::Test
{
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static void stopBusdock();
    static std::unique_ptr<testing_board::Daemon> busdock;
};

} // namespace erot_test
