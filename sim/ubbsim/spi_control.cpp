/*
 * Answers the "spi" and "script" control requests, already split into words: word 0 is the
 * request's name, word 1 the operation, and its arguments follow. spiRequest passes its operations
 * on to the board's UBB SPI path, with helpers that copy flash content from and to files.
 * scriptRequest works on a process-wide table of planned exit statuses and recorded runs per
 * script name. Success returns a line starting with "ok"; failures are thrown as exceptions with
 * the error text.
 */
#include "spi_control.hpp"

#include "models/ubb_spi.hpp"
#include "parse.hpp"

#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace ubbsim
{

namespace
{

using Args = std::vector<std::string>;

// Reads word i as a number. A missing word throws from requestWord, so a[i] in the message below
// exists.
unsigned count(const Args& a, size_t i)
{
    auto n = parseNumber(requestWord(a, i));
    if (!n)
    {
        throw std::runtime_error("bad number " + a[i]);
    }
    return *n;
}

FlashArray& flashOf(UbbSpiPath& spi, const Args& a)
{
    // Word 2 names the flash in each request that reaches this helper: load, save and erase.
    FlashArray* flash = spi.flash(requestWord(a, 2));
    if (flash == nullptr)
    {
        throw std::runtime_error("no flash " + a[2] +
                                 " (fpga-a, fpga-b, ifwi-0 .. ifwi-7)");
    }
    return *flash;
}

std::string load(UbbSpiPath& spi, const Args& a)
{
    FlashArray& flash = flashOf(spi, a);
    std::ifstream in(requestWord(a, 3), std::ios::binary);
    if (!in)
    {
        throw std::runtime_error("cannot read " + a[3]);
    }
    const Bytes data{std::istreambuf_iterator<char>(in), {}};
    if (!flash.load(data))
    {
        throw std::runtime_error(a[3] + " does not fit the flash");
    }
    return "ok";
}

// "spi save NAME FILE [LEN]": the flash's first LEN bytes (all by default).
std::string save(UbbSpiPath& spi, const Args& a)
{
    const FlashArray& flash = flashOf(spi, a);
    size_t length = flash.size();
    if (a.size() > 4)
    {
        // A LEN beyond the flash is cut to its size, so the write below stays within the flash's
        // bytes.
        length = std::min<size_t>(count(a, 4), length);
    }
    // Opening truncates the file, so the flash name and LEN are checked before it; a request with
    // a bad one leaves an existing file as it was.
    std::ofstream out(requestWord(a, 3), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.bytes().data()),
              static_cast<std::streamsize>(length));
    // A failed open also leaves the stream in a failed state, so one check covers opening and
    // writing.
    if (!out)
    {
        throw std::runtime_error("cannot write " + a[3]);
    }
    return "ok";
}

// One script's state: the statuses still to be handed out, next one at the front, and the argument
// line of each run so far in order.
struct ScriptRecord
{
    std::deque<unsigned> plan;
    std::vector<std::string> runs;
};

std::map<std::string, ScriptRecord>& scripts()
{
    static std::map<std::string, ScriptRecord> records;
    return records;
}

} // namespace

std::string scriptRequest(const Args& a)
{
    const std::string& op = requestWord(a, 1);
    // Handled before the lookup below, because clear works without a name and must not create a
    // record.
    if (op == "clear")
    {
        if (a.size() > 2)
        {
            scripts().erase(a[2]);
        }
        else
        {
            scripts().clear();
        }
        return "ok";
    }
    // The first mention of a name creates an empty record, so "runs" for a script that has not run
    // answers 0.
    ScriptRecord& record = scripts()[requestWord(a, 2)];
    if (op == "plan")
    {
        for (size_t i = 3; i < a.size(); ++i)
        {
            // New statuses go behind those still waiting. After "plan NAME 1 0" on an empty plan,
            // three runs are answered 1, 0 and 0, the last because the plan is used up.
            record.plan.push_back(count(a, i));
        }
        return "ok";
    }
    if (op == "ran")
    {
        std::string line;
        for (size_t i = 3; i < a.size(); ++i)
        {
            // Joins the arguments with single blanks, so "script ran NAME -a b" is recorded as "-a
            // b".
            line += (i > 3 ? " " : "") + a[i];
        }
        record.runs.push_back(line);
        unsigned status = 0;
        if (!record.plan.empty())
        {
            status = record.plan.front();
            record.plan.pop_front();
        }
        return "ok " + std::to_string(status);
    }
    if (op == "runs")
    {
        return "ok " + std::to_string(record.runs.size());
    }
    if (op == "args")
    {
        const unsigned i = count(a, 3);
        if (i >= record.runs.size())
        {
            throw std::runtime_error("no run " + a[3]);
        }
        // A run without arguments is answered with a bare "ok", without a trailing blank.
        return record.runs[i].empty() ? "ok" : "ok " + record.runs[i];
    }
    throw std::runtime_error("script plan NAME STATUS...|ran NAME ARG...|"
                             "runs NAME|args NAME I|clear [NAME]");
}

std::string spiRequest(Board& board, const Args& a)
{
    // Looked up before the operation is read, so on a board without this path each spi request
    // gets the same error.
    auto* spi = board.findFirst<UbbSpiPath>();
    if (spi == nullptr)
    {
        throw std::runtime_error("no UBB SPI path on this board");
    }
    const std::string& op = requestWord(a, 1);
    const auto& c = spi->counts();
    if (op == "state")
    {
        return "ok bound=" + std::to_string(spi->bound()) +
               " mtd=" + std::to_string(spi->mtdIndex()) +
               " in-use=" + std::to_string(spi->usesInProgress());
    }
    if (op == "counts")
    {
        return "ok binds=" + std::to_string(c.binds) +
               " unbinds=" + std::to_string(c.unbinds) +
               " overlaps=" + std::to_string(c.overlaps) +
               " transfers=" + std::to_string(c.transfers);
    }
    if (op == "overlaps")
    {
        // The text of the last overlap is added only when at least one was counted.
        return c.overlaps == 0 ? "ok 0"
                               : "ok " + std::to_string(c.overlaps) + " last " +
                                     spi->lastOverlap();
    }
    if (op == "clear")
    {
        spi->clearCounts();
        return "ok";
    }
    if (op == "begin")
    {
        spi->beginScript();
        return "ok";
    }
    if (op == "end")
    {
        if (!spi->endScript())
        {
            throw std::runtime_error("no script use in progress");
        }
        return "ok";
    }
    if (op == "mtd")
    {
        // Any word other than "missing" makes the MTD present again.
        spi->setMtdMissing(requestWord(a, 2) == "missing");
        return "ok";
    }
    if (op == "fail-reads")
    {
        spi->failReads(count(a, 2));
        return "ok";
    }
    if (op == "load")
    {
        return load(*spi, a);
    }
    if (op == "save")
    {
        return save(*spi, a);
    }
    if (op == "erase")
    {
        flashOf(*spi, a).load({});
        return "ok";
    }
    throw std::runtime_error(
        "spi state|counts|overlaps|clear|begin|end|mtd missing|present|"
        "fail-reads N|load NAME FILE|save NAME FILE [LEN]|erase NAME");
}

} // namespace ubbsim
