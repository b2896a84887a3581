// The library's own contract, called in process against the eROT model
// through busdock: argument checks that send nothing, what a caller reads
// after a failed transport, and the outputs of edge replies.

#include "erot_board.hpp"
#include "erotlib.hpp"

#include <array>
#include <cstdlib>

namespace
{

using namespace erot_test;

// Each call must be refused with -22 before anything is sent.
struct Refusal
{
    // Used as the test's name, so only letters, digits and underscores are possible.
    const char* label;
    // The command the call would have sent, used to ask the model whether anything arrived.
    unsigned opcode;
    // A plain function pointer, so the lambdas in the list cannot capture anything. That is why
    // status and token live at file scope.
    int (*call)();
};

std::ostream& operator<<(std::ostream& os, const Refusal& r)
{
    return os << r.label;
}

class RefusedCall :
    public ErotBoard,
    public ::testing::WithParamInterface<Refusal>
{};

TEST_P(RefusedCall, SendsNothing)
{
    EXPECT_EQ(GetParam().call(), -EINVAL);
    // The return value alone would not show that the check came before the transfer. The count
    // must start from zero in each test for this to hold.
    EXPECT_EQ(requestsOf(GetParam().opcode), 0u);
}

// Shared by the tests and not cleared between them, so it means something only after a call that
// writes it.
uint8_t status;
// Larger than the longest length tried, 635, so the array covers each length passed with it.
uint8_t token[636];

// Most cases sit right beside an accepted value: feature 31 and a token of 634 bytes are sent
// further down, while 32, 633 and 635 are refused here.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusedCall,
    ::testing::Values(
        Refusal{"feature_32", 0x09,
                [] { return ErotSetManageabilityFeature(32, 1, &status); }},
        Refusal{"side_2", 0x10,
                [] { return ErotSelectActiveFlash(2, 0, &status); }},
        Refusal{"token_of_633", 0x0A,
                [] { return ErotSetToken(token, 633, &status); }},
        Refusal{"token_of_635", 0x0A,
                [] { return ErotSetToken(token, 635, &status); }},
        Refusal{"persist_of_15", 0x12,
                [] {
                    // The record holds 16 bytes, so 15 is one too few. It needs no initial value
                    // because the call is refused.
                    SMCPersistRecord r;
                    uint16_t n;
                    return ErotSMCPersistGet(&r, 15, &n, &status);
                }},
        Refusal{"device_id_buffer_of_48", 0x0C,
                [] {
                    uint8_t b[48];
                    return ErotGetDeviceID(b, sizeof b, &status);
                }},
        Refusal{"key_revoke_bits_of_11", 0x21,
                [] {
                    uint8_t b[12];
                    uint16_t n;
                    return ErotKeyRevokeBitsGet(b, 11, &n, &status);
                }},
        Refusal{"missing_status_pointer", 0x32,
                [] {
                    uint8_t h[2];
                    return ErotHealthStatusPoll(h, nullptr);
                }},
        Refusal{"image_verify_without_header", 0x02,
                [] {
                    uint8_t d[48] = {};
                    return ErotImageVerify(0, 0x400, d, 0, nullptr, &status);
                }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ErotBoard, EdgeArgumentsThatAreSent)
{
    EXPECT_EQ(ErotSetManageabilityFeature(31, 1, &status), 0);
    EXPECT_EQ(status, 0);
    // Feature 31 is the highest bit of the 32-bit mask: 1 << 31 is 2147483648.
    EXPECT_EQ(erotState("security_mask"), "2147483648");
    EXPECT_EQ(ErotSetToken(token, 634, &status), 0); // a 643-byte request
    EXPECT_EQ(status, 0);
    EXPECT_EQ(erotState("token_present"), "true");
}

// After a failed transport the caller reads zeros and status 0xFF.
TEST_F(ErotBoard, NoReplyLeavesZerosAndStatusFF)
{
    erot("silent 1");
    // Values other than the expected ones are put in first, so the zeros and the 0xFF below must
    // have been written by the library.
    uint8_t health[2] = {7, 7};
    status = 0;
    EXPECT_EQ(ErotHealthStatusPoll(health, &status), -EIO);
    EXPECT_EQ(status, 0xFF);
    EXPECT_EQ(health[0], 0);
    EXPECT_EQ(health[1], 0);
    int inUse = 9, configured = 9;
    uint8_t update = 9;
    EXPECT_EQ(ErotActiveFlashConfigRead(&inUse, &configured, &update, &status),
              -EIO);
    EXPECT_EQ(inUse, 0);
    EXPECT_EQ(configured, 0);
    EXPECT_EQ(update, 0);
    // One attempt and four retries, all from the health poll; the second call uses another opcode.
    EXPECT_EQ(requestsOf(0x32), 5u); // every attempt reached the eROT
}

TEST_F(ErotBoard, ReplyBeyondTheBufferIsNotRetried)
{
    erot("reply 0x32 0 0 0 0 0");
    uint8_t request[8] = {0x7F, 0x00, 0x00, 0x7A, 0x31, 0x00, 0x00, 0x32};
    // Room for exactly the regular health reply: 8 header bytes, the status and 2 data bytes. The
    // canned reply has 8 + 5 = 13.
    uint8_t reply[11];
    unsigned length = 0;
    EXPECT_EQ(ErotMctpSendRecv(request, sizeof request, reply, sizeof reply,
                               6000, &length),
              -EIO);
    // The length tells the size of the reply, not of the buffer, so a caller must look at the
    // return value before using it as a count of valid bytes.
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(requestsOf(0x32), 1u);
}

TEST_F(ErotBoard, HealthPollMarksByte1)
{
    erot("health 0x42");
    uint8_t health[2] = {};
    ASSERT_EQ(ErotHealthStatusPoll(health, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(health[0], 0x42);
    EXPECT_EQ(health[1], 0xFF);
}

TEST_F(ErotBoard, NonZeroStatusOfAFixedCommandTakesAnyLength)
{
    erot("reply 0x12 0x33"); // 9 bytes, where 25 are due on success
    SMCPersistRecord record{};
    uint16_t length = 0;
    // 0 means only that the exchange worked. The eROT's refusal arrives in status, so callers have
    // to check both.
    EXPECT_EQ(ErotSMCPersistGet(&record, sizeof record, &length, &status), 0);
    EXPECT_EQ(status, 0x33);
    EXPECT_EQ(length, 16); // filled whatever the status
}

TEST_F(ErotBoard, OptionalOutputsOfSecuritySettings)
{
    // 5 sets bits 0 and 2 of the mask.
    erot("state set security_mask 5");
    uint32_t mask = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ErotGetSecuritySettings(&mask, nullptr, nullptr, &status), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mask, 5u);

    uint8_t present = 9;
    ::testing::internal::CaptureStderr();
    // Passing one pointer of the pair is reported on standard error, yet the call succeeds and the
    // lone output keeps its old value, 9.
    EXPECT_EQ(ErotGetSecuritySettings(&mask, &present, nullptr, &status), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Must set both or neither pNVTokenPresent and pNVTokenSettings");
    EXPECT_EQ(present, 9);
}

TEST_F(ErotBoard, AbsentTokenAndKeyGiveEmptyOutputs)
{
    // A pointer that is not null but must not be followed. It shows that the library overwrites it
    // with null when there is no token.
    uint8_t* tok = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 9;
    EXPECT_EQ(ErotRetrieveToken(&tok, &length, &status), 0);
    EXPECT_EQ(tok, nullptr);
    EXPECT_EQ(length, 0u);

    uint8_t isSet = 1;
    std::array<uint8_t, 48> hash;
    hash.fill(0xEE);
    EXPECT_EQ(
        ErotGetPartnerTokenKeyHash(&isSet, hash.data(), hash.size(), &status),
        0);
    EXPECT_EQ(isSet, 0);
    EXPECT_EQ(hash, (std::array<uint8_t, 48>{}));
}

TEST_F(ErotBoard, ShortBprReplyHandsOverNothing)
{
    // The count says 3 but only one entry, 0 1 0, follows. No partial list is handed over, so the
    // caller has nothing to free.
    erot("reply 0x05 0 1 3 0 1 0");
    uint32_t count = 7;
    BPREntry* entries = nullptr;
    EXPECT_EQ(ErotBPRRead(&count, &entries, &status), -EPROTO);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(entries, nullptr);
}

TEST_F(ErotBoard, ComponentPagesJoinInOrder)
{
    erot("page components 5"); // 24 entries in five pages
    uint32_t count = 0;
    ComponentInfoEntry* entries = nullptr;
    ASSERT_EQ(ErotGetComponentInfoV2(&count, &entries, &status), 0);
    // Pages of 5, 5, 5, 5 and 4 entries make 24. The checks of the first and last entry below
    // depend on this count.
    ASSERT_EQ(count, 24u);
    EXPECT_EQ(entries[0].componentId, 0x100);
    EXPECT_EQ(entries[23].componentId, 0x900);
    EXPECT_EQ(entries[23].side, 1);
    EXPECT_EQ(entries[0].active, 0); // format 2 stops short of it
    // The library allocates the joined list and the caller owns it, to be released with free.
    std::free(entries);
    erot("page components 10");
}

} // namespace
