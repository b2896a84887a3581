// The accelerator model lookup against stand-ins of the object mapper and
// the FRU device service, for the replies the board's own never give: a
// failing subtree query, a failing GetAll, a product name that is not a
// string.  The maximum clocks show the model: the maximum pstate, or the
// current one with its warning for the models that report no maximum (the
// model's own 1600 and 1300).

#include "control_client.hpp"
#include "power_standins.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gpumetricd_test
{
namespace
{

using namespace std::chrono_literals;
using testing_board::eventually;

const std::string fruRoot = "/xyz/openbmc_project/FruDevice";
const std::string fruInterface = "xyz.openbmc_project.FruDevice";
const std::string treeLine = "Failed to get FRU product name, ERROR= ";
const std::string getAllLine =
    "failed to make a d-bus get PRODUCT_PRODUCT_NAME property, ERROR= ";
const std::string warningLine =
    "Reverting to current pstate instead of max for QZ75x. See QUNDA-1767\n";

// What one FRU object answers for its product name.
struct Fru
{
    std::string leaf; // the path below fruRoot
    enum Kind
    {
        name,
        number,
        failing
    } kind;
    std::string productName;
};

using SubTree =
    std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The object mapper: the FRU objects under fruRoot, or an error reply.
class MapperStandin : public ServiceStandin
{
  public:
    MapperStandin(const std::vector<Fru>& frus, bool fails) :
        ServiceStandin("xyz.openbmc_project.ObjectMapper")
    {
        for (const Fru& f : frus)
        {
            tree_[fruRoot + "/" + f.leaf]["xyz.openbmc_project.FruDevice"] = {
                fruInterface};
        }
        auto& mapper = object("/xyz/openbmc_project/object_mapper");
        mapper.registerMethod("GetSubTree")
            .onInterface("xyz.openbmc_project.ObjectMapper")
            .implementedAs([this, fails](const std::string& path, int32_t depth,
                                         const std::vector<std::string>& ifs) {
                ++calls_;
                if (path != fruRoot || depth != 0 ||
                    ifs != std::vector<std::string>{fruInterface})
                {
                    ++wrongCalls_;
                }
                if (fails)
                {
                    throw sdbus::Error("org.freedesktop.DBus.Error.Failed",
                                       "the mapper is rebuilding");
                }
                return tree_;
            });
        mapper.finishRegistration();
        bus_->enterEventLoopAsync();
    }

    size_t calls() const
    {
        return calls_.load();
    }
    size_t wrongCalls() const
    {
        return wrongCalls_.load();
    }

  private:
    SubTree tree_;
    std::atomic<size_t> calls_{0};
    std::atomic<size_t> wrongCalls_{0};
};

// The FRU device service: one object per Fru, its product name read once
// per GetAll.
class FruStandin : public ServiceStandin
{
  public:
    explicit FruStandin(const std::vector<Fru>& frus) :
        ServiceStandin("xyz.openbmc_project.FruDevice")
    {
        for (const Fru& f : frus)
        {
            auto& fru = object(fruRoot + "/" + f.leaf);
            auto& reads = reads_[f.leaf];
            // The registration completes at the end of each statement.
            if (f.kind == Fru::name)
            {
                fru.registerProperty("PRODUCT_PRODUCT_NAME")
                    .onInterface(fruInterface)
                    .withGetter([&reads, n = f.productName] {
                        ++reads;
                        return n;
                    });
            }
            else if (f.kind == Fru::number)
            {
                fru.registerProperty("PRODUCT_PRODUCT_NAME")
                    .onInterface(fruInterface)
                    .withGetter([&reads] {
                        ++reads;
                        return uint32_t{755};
                    });
            }
            else
            {
                fru.registerProperty("PRODUCT_PRODUCT_NAME")
                    .onInterface(fruInterface)
                    .withGetter([&reads]() -> std::string {
                        ++reads;
                        throw sdbus::Error("org.freedesktop.DBus.Error.IOError",
                                           "EEPROM read failed");
                    });
            }
            fru.finishRegistration();
        }
        bus_->enterEventLoopAsync();
    }

    size_t reads(const std::string& leaf) const
    {
        return reads_.at(leaf).load();
    }

  private:
    std::map<std::string, std::atomic<size_t>> reads_;
};

// The board's object mapper and FRU device service taken away (for the
// rest of this environment: nothing else here looks them up), so that the
// tests' stand-ins can own their names.
class BoardWithFruStandins : public BoardWithoutBootwright
{
  protected:
    void SetUp() override
    {
        BoardWithoutBootwright::SetUp();
        for (const auto& [pidVariable, name] :
             {std::pair{"UBB_OBJECT_MAPPER_PID",
                        "xyz.openbmc_project.ObjectMapper"},
              std::pair{"UBB_FRU_DEVICE_PID", "xyz.openbmc_project.FruDevice"}})
        {
            const char* pid = std::getenv(pidVariable);
            if (pid != nullptr && testing_board::nameHasOwner(name))
            {
                ::kill(std::atoi(pid), SIGTERM);
            }
            ASSERT_TRUE(eventually(
                [name = std::string(name)] {
                    return !testing_board::nameHasOwner(name);
                },
                30s))
                << name;
        }
    }
};

// No lookup while the host driver is down; then, per read, the lookups
// that find no model and their lines.
TEST_F(BoardWithFruStandins, LookupFailuresAreLoggedPerLookupAndNotCached)
{
    PowerStatusStandin power("On");
    const Fru other{"Other", Fru::name, "UBB QZ755 Baseboard"};
    const Fru ubb755{"UBB_B", Fru::name, "UBB QZ755 Baseboard"};
    struct Case
    {
        const char* what;
        std::vector<Fru> frus;
        bool treeFails;
        const char* maxMemClk;
        size_t lookupsPerRead;   // GetSubTree calls of each read
        const std::string* line; // logged once per lookup, or none
        size_t warnings;
    };
    const Case cases[] = {
        {"the subtree query fails",
         {other, ubb755},
         true,
         "i 1600\n",
         3,
         &treeLine,
         0},
        {"GetAll fails on the first UBB path",
         {other, {"UBB_A", Fru::failing, ""}, ubb755},
         false,
         "i 1600\n",
         3,
         &getAllLine,
         0},
        {"the first UBB path's name is no string",
         {other, {"UBB_A", Fru::number, ""}, ubb755},
         false,
         "i 1300\n",
         0,
         nullptr,
         1},
        {"no UBB path", {other}, false, "i 1600\n", 3, nullptr, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        MapperStandin mapper(c.frus, c.treeFails);
        FruStandin frus(c.frus);
        // Every host driver down, so that nothing looks the model up
        // before OAM 3's reads (the model is one for the board).
        for (int n = 0; n < 8; ++n)
        {
            ubbsim::control("gpu " + std::to_string(n) + " set host down");
        }
        auto daemon = startGpumetricd();
        EXPECT_EQ("i -2\n", get(3, "Get_max_mem_clk"));
        EXPECT_EQ(0U, mapper.calls());
        ubbsim::control("gpu 3 set host auto");
        ASSERT_TRUE(eventually([] { return hostDriverUp(3); }))
            << daemon->output();
        // A found model is looked up once for good, by the first read.
        const size_t first = c.lookupsPerRead == 0 ? 1 : c.lookupsPerRead;
        EXPECT_EQ(c.maxMemClk, get(3, "Get_max_mem_clk"));
        EXPECT_EQ(first, mapper.calls());
        EXPECT_EQ(c.maxMemClk, get(3, "Get_max_mem_clk"));
        EXPECT_EQ(first + c.lookupsPerRead, mapper.calls());
        EXPECT_EQ(0U, mapper.wrongCalls());
        // Paths without "UBB" are never read, nor those after a failure.
        EXPECT_EQ(0U, frus.reads("Other"));
        if (c.frus.size() == 3)
        {
            const bool failed = c.frus[1].kind == Fru::failing;
            EXPECT_EQ(failed ? 0U : 1U, frus.reads("UBB_B"));
        }
        const std::string out = daemon->output();
        EXPECT_EQ(c.line == nullptr ? 0U : 2 * c.lookupsPerRead,
                  c.line == nullptr ? testing_board::occurrences(out, "ERROR=")
                                    : testing_board::occurrences(out, *c.line))
            << out;
        EXPECT_EQ(c.warnings, testing_board::occurrences(out, warningLine))
            << out;
    }
}

} // namespace
} // namespace gpumetricd_test
