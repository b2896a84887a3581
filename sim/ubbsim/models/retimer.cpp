/*
 * Holds one retimer's image and shows its length, status and digest as registers that bus masters
 * can read but not write. program() is the one place that replaces the image, and it renews the
 * digest in the same step so the two always agree; the load and erase requests both go through it.
 * transfer() wraps the base class transfer to add the fault, the refusal of writes and the count
 * of digest reads.
 */
#include "retimer.hpp"

#include "../parse.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ubbsim
{

namespace
{

constexpr unsigned lengthReg = 0x00;
constexpr unsigned statusReg = 0x04;
constexpr unsigned digestReg = 0x10;

std::array<uint8_t, 32> sha256(const Bytes& data)
{
    std::array<uint8_t, 32> digest{};
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(),
               nullptr);
    return digest;
}

std::string hexOf(const std::array<uint8_t, 32>& bytes)
{
    std::string out;
    // Two hex digits and the terminating null. The zero padding matters: 0x0a must give "0a", so
    // that the digest text is 64 characters.
    char two[3];
    for (uint8_t b : bytes)
    {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

} // namespace

Retimer::Retimer(const ModelOptions& /*options*/) : RegisterDevice(1) {}

int Retimer::transfer(std::span<Msg> msgs)
{
    if (nack_)
    {
        return -EIO;
    }
    // writeReg can only set this flag, so it must be cleared before each transfer, or one refused
    // write would fail every later one.
    refused_ = false;
    bool readsDigest = false;
    unsigned pointer = 0;
    // Works out from the messages alone whether a read overlaps 0x10..0x2F. With the pointer at
    // 0x0C, a 4-byte read ends just before 0x10 and does not count, while a 5-byte read does. A
    // pointer of 0x30 is past the end.
    for (const auto& msg : msgs)
    {
        if (!msg.read && !msg.data.empty())
        {
            pointer = msg.data[0];
        }
        else if (msg.read && pointer < digestReg + 32 &&
                 pointer + msg.data.size() > digestReg)
        {
            readsDigest = true;
        }
    }
    const int rc = RegisterDevice::transfer(msgs);
    // Adds 0 or 1, so a transfer counts once however many of its reads touch the digest.
    digestReads_ += readsDigest;
    return refused_ ? -EIO : rc;
}

void Retimer::program(const Bytes& image)
{
    image_ = image;
    // A blank retimer shows zeros, not the SHA-256 of an empty input.
    digest_ = image_.empty() ? std::array<uint8_t, 32>{} : sha256(image_);
    ++programs_;
}

uint8_t Retimer::readReg(unsigned reg)
{
    if (reg < lengthReg + 4)
    {
        // Shifts out one byte of the length: 0x012345 reads as 0x45, 0x23, 0x01, 0x00.
        return static_cast<uint8_t>(image_.size() >> (8 * (reg - lengthReg)));
    }
    if (reg == statusReg)
    {
        return image_.empty() ? 0x00 : 0x01;
    }
    if (reg >= digestReg && reg < digestReg + 32)
    {
        return digest_[reg - digestReg];
    }
    return 0x00;
}

void Retimer::writeReg(unsigned /*reg*/, uint8_t /*value*/)
{
    // Keeps nothing of the value; transfer() turns the flag into -EIO once the base class returns.
    refused_ = true;
}

std::string Retimer::control(const std::vector<std::string>& a)
{
    const std::string& op = requestWord(a, 0);
    if (op == "load")
    {
        std::ifstream in(requestWord(a, 1), std::ios::binary);
        if (!in)
        {
            throw std::runtime_error("cannot read " + a[1]);
        }
        // Reached only when the file opened, so a wrong path leaves the held image and the count
        // as they were.
        program(Bytes{std::istreambuf_iterator<char>(in), {}});
        return "";
    }
    if (op == "erase")
    {
        program({});
        return "";
    }
    if (op == "save")
    {
        std::ofstream out(requestWord(a, 1),
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image_.data()),
                  static_cast<std::streamsize>(image_.size()));
        if (!out)
        {
            throw std::runtime_error("cannot write " + a[1]);
        }
        return "";
    }
    if (op == "state")
    {
        return "size=" + std::to_string(image_.size()) +
               " sha256=" + hexOf(digest_) +
               " programs=" + std::to_string(programs_) +
               " checks=" + std::to_string(digestReads_) +
               " fault=" + (nack_ ? "nack" : "none");
    }
    if (op == "fault")
    {
        const std::string& what = requestWord(a, 1);
        if (what != "nack" && what != "clear")
        {
            throw std::runtime_error("retimer N fault nack|clear");
        }
        nack_ = what == "nack";
        return "";
    }
    if (op == "clear")
    {
        // Resets the counts only. The image and a nack fault stay, the latter until "fault clear".
        digestReads_ = 0;
        programs_ = 0;
        return "";
    }
    throw std::runtime_error("retimer N load FILE|erase|save FILE|state|"
                             "fault nack|clear|clear");
}

void Retimer::inEffect(const std::string& where, const std::string& id,
                       std::vector<std::string>& out) const
{
    RegisterDevice::inEffect(where, id, out);
    if (nack_)
    {
        // Its id is "retimerN", as the "retimer N" requests find it.
        out.push_back("retimer " + id.substr(id.find_first_of("0123456789")) +
                      " fault nack");
    }
}

UBBSIM_MODEL("retimer", Retimer);

} // namespace ubbsim
