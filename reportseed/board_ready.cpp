#include "board_ready.hpp"

#include "report_log.hpp"

#include <gpiod.hpp>

namespace reportseed
{

namespace
{

gpiod::line findLine(const std::string& name)
{
    try
    {
        return gpiod::find_line(name);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

void releaseQuietly(gpiod::line& line)
{
    try
    {
        line.release();
    }
    catch (const std::exception&)
    {}
}

} // namespace

bool setGPIOOutput(const std::string& name, int value)
{
    gpiod::line line = findLine(name);
    if (!line)
    {
        REPORT_LOG(level::warning) << "Failed to find the " << name << " line.";
        return false;
    }
    try
    {
        // Requested at the target level: the line may already be high (the
        // power sequencer raises it too), and it must not glitch low.
        line.request(
            {"setGPIOOutput", gpiod::line_request::DIRECTION_OUTPUT, 0}, value);
    }
    catch (const std::exception& e)
    {
        REPORT_LOG(level::error)
            << "Error setting gpio as Output: " << name << e.what();
        return false;
    }
    try
    {
        line.set_value(value);
    }
    catch (const std::exception& e)
    {
        REPORT_LOG(level::error)
            << "Failed to set value for " << name << e.what();
        releaseQuietly(line);
        return false;
    }
    releaseQuietly(line);
    return true;
}

} // namespace reportseed
