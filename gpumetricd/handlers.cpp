// The common handler shape (gate, one library call, conversion, failure
// line) and the handlers built on it.

#include "handlers.hpp"

#include "viruzavo64.h"

#include "host_status.hpp"
#include "log.hpp"
#include "metric_table.hpp"
#include "power_state.hpp"

namespace gpumetricd
{

namespace
{

// The out-values of one library call.
struct Readings
{
    uint64_t value[3] = {};
};

// One metric of the common shape: its library call with the fixed
// arguments, how its readings become cells, and its failure line's words.
struct CommonMetric
{
    int metric;
    int (*read)(uint8_t oam, Readings& out);
    void (*store)(int oam, const Readings& in);
    const char* logWord;
};

void runCommon(const CommonMetric& m, int oam)
{
    if (!presentWithHostDriver(oam))
    {
        writeNotAvailable(m.metric, oam);
        return;
    }
    Readings readings;
    if (m.read(static_cast<uint8_t>(oam), readings) == 0)
    {
        m.store(oam, readings);
        return;
    }
    if (checkHostStatus(oam) == 1)
    {
        GM_LOG(3) << "Failed to get OAM" << oam << m.logWord;
    }
    writeNotAvailable(m.metric, oam);
}

template <int (*Call)(uint8_t, uint16_t*)>
int readU16(uint8_t oam, Readings& out)
{
    uint16_t value = 0;
    const int rc = Call(oam, &value);
    out.value[0] = value;
    return rc;
}

template <int Row>
void storeI32(int oam, const Readings& in)
{
    metricCacheI32[Row][oam] = static_cast<int32_t>(in.value[0]);
}

constexpr CommonMetric maxBoardPower{2, readU16<get_max_board_power>,
                                     storeI32<1>, " max board power"};
constexpr CommonMetric selectedCardPower{4, readU16<get_selected_card_power>,
                                         storeI32<3>, " selected card power"};

} // namespace

bool presentWithHostDriver(int oam)
{
    return ((oamPresentMask.load() >> oam) & 1U) != 0 &&
           hostDriverUp[oam].load() != 0;
}

void refreshMaxBoardPower(int oam)
{
    runCommon(maxBoardPower, oam);
}

void refreshSelectedCardPower(int oam)
{
    runCommon(selectedCardPower, oam);
}

void refreshCurrentCardPower(int oam)
{
    const OamPowerRecord& record = oamPowerRecords[oam];
    metricCacheI32[2][oam] = record.valid ? record.cardPower : -2;
}

void refreshNone(int /*oam*/) {}

} // namespace gpumetricd
