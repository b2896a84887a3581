#pragma once

// Temperature, output voltage and output current of the VR rails and
// hot-swap controllers over PMBus: one reader per device model, and the
// dispatchers that pick the reader of a rail by its model in the VR list.
//
// Reserved results: -129 (-129.0) the reading failed, -130 (-130.0) the
// device answered with data it marks invalid.

#include "vr_info.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sensorwatchd
{

class I2cDevice;

class vr_telemetry_I
{
  public:
    virtual ~vr_telemetry_I() = default;
    virtual int32_t initialize()
    {
        return 0;
    }
    virtual int32_t readTemperature(int* status, uint8_t oam,
                                    const std::string& name, I2cDevice* device,
                                    uint8_t address, uint8_t page) = 0;
    virtual double readVoltage(int* status, uint8_t oam,
                               const std::string& name, double low, double high,
                               I2cDevice* device, uint8_t address,
                               uint8_t page) = 0;
    virtual double readCurrent(int* status, uint8_t oam,
                               const std::string& name, I2cDevice* device,
                               uint8_t address, uint8_t page) = 0;
};

struct HscCoefficient
{
    std::string product;
    int32_t ubbHwDesign;
    double m;
    double b;
};

// The hot-swap controller: direct-format current whose coefficients depend
// on the product and the UBB's VR hardware design.
class vr_telemetry_lm5066i : public vr_telemetry_I
{
  public:
    vr_telemetry_lm5066i();
    int32_t initialize() override;
    int32_t readTemperature(int* status, uint8_t oam, const std::string& name,
                            I2cDevice* device, uint8_t address,
                            uint8_t page) override;
    double readVoltage(int* status, uint8_t oam, const std::string& name,
                       double low, double high, I2cDevice* device,
                       uint8_t address, uint8_t page) override;
    double readCurrent(int* status, uint8_t oam, const std::string& name,
                       I2cDevice* device, uint8_t address,
                       uint8_t page) override;

    // Set once before the polling tasks start (initialize, or a test).
    void setBoard(const std::string& boardProduct, int32_t design)
    {
        product = boardProduct;
        ubbHwDesign = design;
    }

  private:
    std::vector<HscCoefficient> oamHscCoefficients;
    std::vector<HscCoefficient> ibcHscCoefficients;
    int32_t ubbHwDesign = -1;
    std::string product;
};

// The process-wide reader of a model; nullptr for an unknown model.
vr_telemetry_I* vrTelemetryOf(int32_t model);
vr_telemetry_lm5066i& hscTelemetry();

// The first rail of that name in the OAM's list (isOam) or the UBB's.
int32_t findVrInfo(bool isOam, const std::string& rail, VrInfo& out,
                   uint8_t oam);

// Temperature: the fallback on -129 and -130, -1 for an unlisted rail.
int32_t readVrTemp(bool isOam, int* status, uint8_t oam,
                   const std::string& rail, I2cDevice* device,
                   int32_t fallback);
// Voltage and current: the fallback on -130 only, -1.0 for an unlisted
// rail.  The voltage's accepted range is its sensor's Fatal range.
double readVrVoltage(bool isOam, int* status, uint8_t oam,
                     const std::string& rail, I2cDevice* device,
                     double fallback);
// fresh (when given) tells a value read now from the fallback.
double readVrCurrent(bool isOam, int* status, uint8_t oam,
                     const std::string& rail, I2cDevice* device,
                     double fallback, bool* fresh = nullptr);

// Reads the UBB's VR hardware design and the product into the hot-swap
// reader; failures are logged, never passed on.
void initVrTelemetry();

} // namespace sensorwatchd
