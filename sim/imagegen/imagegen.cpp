// ubb-imagegen: writes one side of an image store for the simulated board.
// Every component gets NAME.bin (bytes from a seed) and NAME.ahdr (a
// 578-byte header whose bytes 434-481 hold the SHA-384 of the image's
// first verifiablePayloadSize bytes, the digest the eROT model checks).
//
//   ubb-imagegen --out DIR [--seed N] [--dual-retimer] [--stage-ubb-fpga]
//                [--flash-image PATH] [--set NAME.KEY=VALUE]...
//
// KEY: size, seed, version, svn, key, customer, variant, details, full,
// verifiable, id (the header's component id), header-size, magic (four
// characters), digest=bad, bin=none, ahdr=none.  The UBB FPGA's image is
// a flash image: it goes to --flash-image (default DIR/../ubb-fpga-<side>
// .flash) and into the store only with --stage-ubb-fpga.  One line per
// component on standard output: name, id, file size, SHA-384 of the whole
// file, digest in the header.

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace
{

// Default settings and --set overrides share the one text map, so an override simply replaces the
// default under the same key. id stays fixed for the run: the "id" setting changes only the header
// field, not the tests on c.id in main.
struct Component
{
    std::string name;
    uint32_t id;
    std::map<std::string, std::string> settings;
};

// Because this never returns, number() can end in it without a return value. Failed writes come
// through here as well, so they also exit with 2.
[[noreturn]] void usage(const std::string& why)
{
    std::fprintf(stderr, "ubb-imagegen: %s\n", why.c_str());
    std::exit(2);
}

uint32_t number(const std::string& text)
{
    try
    {
        // Base 0 takes decimal, 0x hex and leading-0 octal: "0x10" gives 16 and "010" gives 8.
        // used must reach the end of the text, so "12k" (used 2 of 3) is refused. Text without
        // digits makes stoul throw, and the empty catch lets it fall through to usage.
        size_t used = 0;
        const auto value = std::stoul(text, &used, 0);
        if (used == text.size() && value <= 0xFFFFFFFFUL)
        {
            return static_cast<uint32_t>(value);
        }
    }
    catch (const std::exception&)
    {}
    usage("not a number: " + text);
}

std::vector<uint8_t> sha384(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> digest(48);
    unsigned length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha384(), nullptr);
    return digest;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char two[3];
    for (uint8_t b : bytes)
    {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// A xorshift generator, so the same size and seed give the same bytes on every run, and a shorter
// image is a prefix of a longer one with the same seed.
std::vector<uint8_t> payload(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    // The + 1 starts seed 0 from 1 instead of 0, a state xorshift never leaves. From 1 the three
    // shifts give 0x42021, so the first byte for seed 0 is 0x21.
    uint32_t x = seed * 2654435761U + 1;
    for (auto& b : bytes)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Stores the low byte first and drops everything above bit 15 of v. The caller must leave room for
// both bytes, as at is not checked.
void put16(std::vector<uint8_t>& h, size_t at, uint32_t v)
{
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Little-endian like put16: 0x01000400 at offset 12 becomes the bytes 00 04 00 01.
void put32(std::vector<uint8_t>& h, size_t at, uint32_t v)
{
    put16(h, at, v);
    put16(h, at + 2, v >> 16);
}

void writeFile(const std::filesystem::path& path,
               const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in the failed state too, so this one test covers both the
    // open and the write.
    if (!out)
    {
        usage("cannot write " + path.string());
    }
}

// Typed lookups with a fallback for absent keys. Numbers are parsed only when asked for, so a
// malformed value is reported at its first use and not while the arguments are read.
class Settings
{
  public:
    explicit Settings(const std::map<std::string, std::string>& s) : s(s) {}
    uint32_t num(const std::string& key, uint32_t fallback) const
    {
        auto it = s.find(key);
        return it == s.end() ? fallback : number(it->second);
    }
    std::string text(const std::string& key, const std::string& fallback) const
    {
        auto it = s.find(key);
        return it == s.end() ? fallback : it->second;
    }

  private:
    // A reference, not a copy: the component's map must outlive this object.
    const std::map<std::string, std::string>& s;
};

// Builds the header from the finished image, because the default sizes and the digest come from
// it. Overrides change what the header claims and leave the image bytes alone, which is how
// mismatching pairs are made.
std::vector<uint8_t> header(const Component& c, const Settings& s,
                            const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> h(578, 0);
    const std::string magic = s.text("magic", "AHDR");
    if (magic.size() != 4)
    {
        usage("magic takes four characters");
    }
    std::memcpy(h.data(), magic.data(), 4);
    put32(h, 4, 1);
    put16(h, 10, s.num("id", c.id));
    put32(h, 12, s.num("version", 0x01000000 | c.id));
    put32(h, 16, s.num("svn", 1));
    put32(h, 20, s.num("key", 1));
    put16(h, 24, s.num("customer", 0x5a17)); // a made-up customer
    put16(h, 26, s.num("variant", 1));
    const auto size = static_cast<uint32_t>(image.size());
    put32(h, 28, s.num("full", size));
    const uint32_t verifiable = s.num("verifiable", size);
    put32(h, 32, verifiable);
    const std::string details = s.text("details", c.name + " test image");
    // The text takes at most bytes 36 to 285. Shorter text is followed by the zeros h was filled
    // with; text of 250 bytes or more is cut and gets no terminator.
    std::memcpy(h.data() + 36, details.data(),
                std::min<size_t>(details.size(), 250));
    // The hashed length is capped at the image. With verifiable=9000 on a 6000-byte image the
    // field says 9000, while the digest covers the 6000 bytes there are.
    const auto digest =
        sha384(image.data(), std::min<size_t>(verifiable, image.size()));
    std::copy(digest.begin(), digest.end(), h.begin() + 434);
    if (s.text("digest", "") == "bad")
    {
        // Flipping every bit of one byte makes the stored digest differ from the computed one for
        // certain.
        h[434] ^= 0xFF;
    }
    // Resizing comes last because all the writes above rely on the full 578 bytes. A smaller
    // header-size cuts the end off, a larger one adds zeros.
    h.resize(s.num("header-size", 578), 0);
    return h;
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path out;
    std::filesystem::path flashImage;
    uint32_t seed = 1;
    bool dualRetimer = false;
    bool stageUbbFpga = false;
    std::vector<std::string> sets;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Takes the following argument and moves i past it, so the loop does not read the value as
        // an option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
            {
                usage(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--out")
            out = value();
        else if (arg == "--seed")
            seed = number(value());
        else if (arg == "--flash-image")
            flashImage = value();
        else if (arg == "--set")
            sets.push_back(value());
        else if (arg == "--dual-retimer")
            dualRetimer = true;
        else if (arg == "--stage-ubb-fpga")
            stageUbbFpga = true;
        else
            usage("unknown argument " + arg);
    }
    if (out.empty())
    {
        usage("--out DIR is required");
    }
    std::vector<Component> components{{"ubb-fpga", 0x400, {{"size", "8192"}}},
                                      {"ifwi", 0x500, {{"size", "6000"}}}};
    if (dualRetimer)
    {
        components.push_back({"retimer-1", 0x601, {{"size", "4096"}}});
        components.push_back({"retimer-2", 0x602, {{"size", "4096"}}});
    }
    else
    {
        components.push_back({"retimer", 0x600, {{"size", "4096"}}});
    }
    components.push_back({"vr", 0x700, {{"size", "3072"}}});
    components.push_back({"rm", 0x800, {{"size", "5120"}}});
    components.push_back({"fwbundle", 0x900, {{"size", "2048"}}});
    components.push_back({"smc_fpga_pldm", 0x300, {{"size", "4608"}}});
    // Applied after the whole component list exists, so --set may come before --dual-retimer on
    // the command line. When a key is set twice, the later one wins.
    for (const auto& set : sets)
    {
        // Only the first dot and the first equals sign split the text: "ifwi.details=a.b=c" sets
        // details to "a.b=c". "ifwi=1.2" is refused since its equals sign comes before the dot.
        const auto dot = set.find('.');
        const auto eq = set.find('=');
        if (dot == std::string::npos || eq == std::string::npos || eq < dot)
        {
            usage("--set takes NAME.KEY=VALUE: " + set);
        }
        const std::string name = set.substr(0, dot);
        bool found = false;
        for (auto& c : components)
        {
            if (c.name == name)
            {
                c.settings[set.substr(dot + 1, eq - dot - 1)] =
                    set.substr(eq + 1);
                found = true;
            }
        }
        if (!found)
        {
            usage("no component " + name);
        }
    }
    std::filesystem::create_directories(out);
    if (flashImage.empty())
    {
        // For --out store/a this gives store/ubb-fpga-a.flash, next to the store directory and not
        // inside it.
        flashImage = out.parent_path() /
                     ("ubb-fpga-" + out.filename().string() + ".flash");
    }
    for (size_t n = 0; n < components.size(); ++n)
    {
        const Component& c = components[n];
        const Settings s(c.settings);
        // Each component gets its own default seed: with --seed 1, ubb-fpga uses 16 and ifwi 17.
        // There are at most eight components, so the ranges of neighbouring seeds do not overlap.
        // The position counts: --dual-retimer moves vr from 19 to 20 and so changes its bytes.
        const auto image = payload(s.num("size", 4096),
                                   s.num("seed", seed * 16 + uint32_t(n)));
        const auto h = header(c, s, image);
        // bin=none only skips the file; the header and the printed line still describe the
        // generated image.
        if (s.text("bin", "") != "none")
        {
            if (c.id != 0x400 || stageUbbFpga)
            {
                writeFile(out / (c.name + ".bin"), image);
            }
            if (c.id == 0x400)
            {
                writeFile(flashImage, image);
            }
        }
        // This does not depend on --stage-ubb-fpga: the UBB FPGA's header goes into the store even
        // when its image does not.
        if (s.text("ahdr", "") != "none")
        {
            writeFile(out / (c.name + ".ahdr"), h);
        }
        // Read back from the finished header, so the printed digest shows digest=bad. A header
        // shorter than 482 bytes has no complete digest and prints "-".
        const std::vector<uint8_t> inHeader =
            h.size() >= 482 ? std::vector<uint8_t>(h.begin() + 434,
                                                   h.begin() + 482)
                            : std::vector<uint8_t>{};
        std::printf("%s 0x%03x %zu %s %s\n", c.name.c_str(), c.id,
                    image.size(), hex(sha384(image.data(), image.size())).c_str(),
                    inHeader.empty() ? "-" : hex(inHeader).c_str());
    }
    return 0;
}
