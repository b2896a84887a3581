#pragma once

// Owners of the sd-bus objects the VR service's FRU calls use on the
// calling thread's default system-bus connection; each is released on every
// way out.

#include <systemd/sd-bus.h>

#include <string>

class DefaultSystemBus
{
  public:
    // Up to attempts tries, back to back; result() is the last one's code.
    explicit DefaultSystemBus(int attempts = 1)
    {
        for (int i = 0; i < attempts && bus_ == nullptr; ++i)
        {
            result_ = sd_bus_default_system(&bus_);
            if (result_ < 0)
            {
                bus_ = nullptr;
            }
        }
    }
    ~DefaultSystemBus()
    {
        sd_bus_unref(bus_);
    }
    DefaultSystemBus(const DefaultSystemBus&) = delete;
    DefaultSystemBus& operator=(const DefaultSystemBus&) = delete;

    sd_bus* get() const
    {
        return bus_;
    }
    int result() const
    {
        return result_;
    }

  private:
    sd_bus* bus_ = nullptr;
    int result_ = 0;
};

class BusMessage
{
  public:
    BusMessage() = default;
    ~BusMessage()
    {
        sd_bus_message_unref(message_);
    }
    BusMessage(const BusMessage&) = delete;
    BusMessage& operator=(const BusMessage&) = delete;

    sd_bus_message* get() const
    {
        return message_;
    }
    // For an out parameter; drops what was held.
    sd_bus_message** out()
    {
        message_ = sd_bus_message_unref(message_);
        return &message_;
    }

  private:
    sd_bus_message* message_ = nullptr;
};

class BusError
{
  public:
    BusError() = default;
    ~BusError()
    {
        sd_bus_error_free(&error_);
    }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get()
    {
        return &error_;
    }
    // Drops the error of an earlier attempt before the next.
    sd_bus_error* fresh()
    {
        sd_bus_error_free(&error_);
        error_ = SD_BUS_ERROR_NULL;
        return &error_;
    }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};
