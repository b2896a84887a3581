#pragma once

// The eight GPU objects of the service: the 67 metric properties and
// HostDriverStatus on xyz.openbmc_project.Sensor.Value, registered by hand
// on a plain sd-bus connection (the interface name is shared with other
// property sets).  The members keep the table's order, so a GetAll lists
// them, and runs their getters, in that order.

#include <systemd/sd-bus.h>

#include <array>
#include <functional>
#include <vector>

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
    GpuObjects(sd_bus* bus, boost::asio::io_context& io,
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

    // What a member's callbacks are bound to: index metricPropertyCount is
    // HostDriverStatus.
    struct Binding
    {
        GpuObjects* objects;
        int oam;
        int index;
    };

  private:
    static int getHostDriverStatus(sd_bus*, const char*, const char*,
                                   const char*, sd_bus_message*, void*,
                                   sd_bus_error*);
    static int setHostDriverStatus(sd_bus*, const char*, const char*,
                                   const char*, sd_bus_message*, void*,
                                   sd_bus_error*);
    void drain(int oam);
    void apply(int oam, bool value);
    void emitHostDriverStatus(int oam);

    sd_bus* bus_;
    boost::asio::io_context& io_;
    std::function<void()> kick_;
    sd_bus_slot* root_ = nullptr;
    std::array<sd_bus_slot*, 8> objects_{};
    std::array<std::vector<Binding>, 8> bindings_;
    std::array<bool, 8> kept_{};  // HostDriverStatus values
    std::array<bool, 8> ready_{}; // initialised and announced
};

} // namespace gpumetricd
