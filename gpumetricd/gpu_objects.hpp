#pragma once

// The eight GPU objects of the service: the 67 metric properties and
// HostDriverStatus on xyz.openbmc_project.Sensor.Value, registered by hand
// (the interface name is shared with other property sets).

#include <array>
#include <functional>
#include <memory>

namespace sdbus
{
class IConnection;
class IObject;
} // namespace sdbus

namespace boost::asio
{
class io_context;
} // namespace boost::asio

namespace gpumetricd
{

inline constexpr const char* serviceName = "xyz.openbmc_project.VorelService";
inline constexpr const char* gpuPathPrefix = "/xyz/openbmc_project/Vorel/GPU";
inline constexpr const char* gpuInterface = "xyz.openbmc_project.Sensor.Value";

class GpuObjects
{
  public:
    // The object manager at "/" on the connection; kick() is called after
    // a signal went out from outside the connection's own processing.
    GpuObjects(sdbus::IConnection& bus, boost::asio::io_context& io,
               std::function<void()> kick);
    ~GpuObjects();
    GpuObjects(const GpuObjects&) = delete;
    GpuObjects& operator=(const GpuObjects&) = delete;

    // Registers, announces and initialises the object of one OAM.
    void registerOam(int oam);
    // Publishes HostDriverStatus changes that came before the loop ran.
    void startPublishing();
    // Drops the objects from GPU7 down to GPU0, then the object manager.
    void release();

    // A HostDriverStatus change for the OAM: applied at once on the loop's
    // own thread once the object is initialised, else posted to the loop.
    void publish(int oam);

  private:
    void registerMetricProperty(sdbus::IObject& object, int oam, int index);
    void registerHostDriverStatus(sdbus::IObject& object, int oam);
    void drain(int oam);
    void apply(int oam, bool value);

    sdbus::IConnection& bus_;
    boost::asio::io_context& io_;
    std::function<void()> kick_;
    std::unique_ptr<sdbus::IObject> root_;
    std::array<std::unique_ptr<sdbus::IObject>, 8> objects_;
    std::array<bool, 8> kept_{};  // HostDriverStatus values
    std::array<bool, 8> ready_{}; // initialised and announced
};

} // namespace gpumetricd
