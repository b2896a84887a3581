// The GPU objects on the board's bus, without the rest of gpumetricd: a
// HostDriverStatus write whose change signal cannot go out fails that
// write alone, and the service lives on.

#include "gpu_objects.hpp"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using gpumetricd::GpuObjects;

struct BusCloser
{
    void operator()(sd_bus* bus) const
    {
        sd_bus_flush_close_unref(bus);
    }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

Bus systemBus(bool trusted = false)
{
    sd_bus* bus = nullptr;
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    int rc = sd_bus_new(&bus);
    if (rc >= 0)
    {
        rc = sd_bus_set_address(
            bus, address != nullptr ? address
                                    : "unix:path=/run/dbus/system_bus_socket");
    }
    if (rc >= 0)
    {
        rc = sd_bus_set_bus_client(bus, 1);
    }
    if (rc >= 0)
    {
        rc = sd_bus_set_trusted(bus, trusted ? 1 : 0);
    }
    if (rc >= 0)
    {
        rc = sd_bus_start(bus);
    }
    EXPECT_GE(rc, 0) << "system bus: " << -rc;
    return Bus(rc >= 0 ? bus : nullptr);
}

struct Answer
{
    bool done = false;
    std::string error;
};

int answered(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto* answer = static_cast<Answer*>(userdata);
    answer->done = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(reply))
    {
        answer->error = e->name != nullptr ? e->name : "?";
    }
    return 0;
}

// Whether the Set is waiting, unread, on the service's socket (within a
// minute).
bool writeArrived(int fd)
{
    const std::string member = "HostDriverStatus";
    for (int tries = 0; tries < 600; ++tries)
    {
        char bytes[4096];
        const ssize_t n =
            recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 && std::string(bytes, static_cast<size_t>(n)).find(member) !=
                         std::string::npos)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(GpuObjectsOnBus, AWriteWhoseChangeSignalCannotGoOutFailsAlone)
{
    // No sender check: it asks the bus daemon, which cannot be asked once
    // the sending side is gone, and the setter is what this case is about.
    Bus service = systemBus(true);
    ASSERT_TRUE(service);
    ASSERT_GE(sd_bus_request_name(service.get(), gpumetricd::serviceName, 0),
              0);
    boost::asio::io_context io;
    GpuObjects objects(service.get(), io, [] {});
    objects.registerOam(3);
    while (sd_bus_process(service.get(), nullptr) > 0)
    {}

    Bus writer = systemBus();
    ASSERT_TRUE(writer);
    const std::string path = std::string(gpumetricd::gpuPathPrefix) + "3";
    Answer answer;
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_call_method_async(
                  writer.get(), &slot, gpumetricd::serviceName, path.c_str(),
                  "org.freedesktop.DBus.Properties", "Set", answered, &answer,
                  "ssv", gpumetricd::gpuInterface, "HostDriverStatus", "b", 1),
              0);
    ASSERT_GE(sd_bus_flush(writer.get()), 0);

    // The write has reached the service; then its sending side goes, as
    // when the bus daemon drops a connection it cannot write to.
    const int fd = sd_bus_get_fd(service.get());
    ASSERT_TRUE(writeArrived(fd)) << "the write never came";
    ASSERT_EQ(0, shutdown(fd, SHUT_WR)) << errno;
    // The setter runs here.  No exception may leave it: one that passes
    // through the bus library's C code leaves the library's state half
    // changed.
    EXPECT_NO_THROW({
        while (sd_bus_process(service.get(), nullptr) > 0)
        {}
    });

    // The writer hears of the failure rather than of a success.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!answer.done && std::chrono::steady_clock::now() < deadline)
    {
        ASSERT_GE(sd_bus_wait(writer.get(), 1'000'000), 0);
        ASSERT_GE(sd_bus_process(writer.get(), nullptr), 0);
    }
    ASSERT_TRUE(answer.done) << "the write was never answered";
    EXPECT_FALSE(answer.error.empty());
    sd_bus_slot_unref(slot);
    objects.release();
}

} // namespace
