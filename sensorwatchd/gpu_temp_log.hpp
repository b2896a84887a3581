#pragma once

// The periodic thread: each second it refreshes the OAMs' sideband
// statistics and appends one row of every OAM's temperatures to a 100-row
// history.  While base power is on and no OAM is in CTF the history is kept
// in a live file in shared memory; base power off or a CTF closes the file
// and moves it into a folder that keeps the last three such logs.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sensorwatchd
{

// Reads and clears the eight statistics of every OAM into the store; a
// failed read stores -1.
void updateVorelStatistics();

// One SMBus byte read of a register on a one-shot open of the bus device;
// 1 when the byte was read into value, 0 otherwise (value untouched).
int i2cReadByteData(const char* device, int address, int reg, uint8_t* value);

// The name of the log being written.
inline const std::string gpuTempLogLiveName = "gpu-temp-log.csv";

// The rotation order of the saved logs: the live name last, every other
// name before it in descending byte order.
bool gpuTempLogNameBefore(const std::string& a, const std::string& b);
void sortGpuTempLogNames(std::vector<std::string>& names);

// The number of a saved copy "gpu-temp-log.<digits>.csv"; -1 for any other
// name, and for a number too large for an int (such a file is left alone).
int savedGpuTempLogNumber(const std::string& name);

// "Timestamp" and the 216 per-OAM column names.
std::string gpuTempLogHeader();

// The closing line of a save caused by CTF register value ctf.
std::string gpuTempLogCtfLine(const std::string& time, uint8_t ctf);

class GpuTempLog
{
  public:
    static constexpr size_t maxRows = 100;

    GpuTempLog(std::string liveFile = "/dev/shm/gpu-temp-log.csv",
               std::string folder = "/var/lib/gpu-temperature-tracking/");

    // Adds a row (without line end), dropping the oldest beyond 100.
    void add(std::string row);

    // One second's step with the CTF register and the base-power state.
    void save(uint8_t ctf, bool basePowerOn, const std::string& time);

    const std::deque<std::string>& rows() const
    {
        return rows_;
    }
    bool persisted() const
    {
        return persisted_;
    }

    // Moves the saved copies one step on (2 and above deleted); false when
    // the folder cannot be listed.  Public for the tests of the rotation.
    bool rotate() const;

  private:
    bool rewrite() const;
    // Appends the closing line, then saves the live file; false (and the
    // failure logged once until a save succeeds) when it could not.
    bool saveWith(const std::string& closingLine);

    std::string liveFile_;
    std::string folder_;
    std::deque<std::string> rows_;
    bool persisted_ = true;
    bool failureLogged_ = false;
};

// Takes one row of the readers and saves the log; called each second.
void logGpuTemperatures(GpuTempLog& log);

// The thread body; never returns.
void periodicMonitorThread();

} // namespace sensorwatchd
