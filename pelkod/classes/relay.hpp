/*
 * Declares the method classes for a relay and for two views of a multiplexer, each holding a HAL
 * reference it doesn't own.
 */
#pragma once

// Relays (a board button line closed, opened or pulsed like a contact)
// and the debug adapter's multiplexer settings.

#include "classes/base.hpp"
#include "hal/relay.hpp"

namespace pelko::classes
{

class relay : public base
{
  public:
    relay(const char* name, hal::IRelay& relayHw);

  private:
    uint32_t set(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t get(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t toggle(inputStream&, outputStream&, statusStream&, statusStream&);

    hal::IRelay& relay_;
    // Null if the HAL object can't pulse. In that case toggle is not registered, which is what
    // allows toggle to use the pointer unchecked.
    hal::IRelay_pulse* pulse_;
};

class fandorQebMux : public base
{
  public:
    fandorQebMux(const char* name, hal::IMux& mux);

  private:
    uint32_t enableGet(inputStream&, outputStream&, statusStream&,
                       statusStream&);
    uint32_t enableSet(inputStream&, outputStream&, statusStream&,
                       statusStream&);

    hal::IMux& mux_;
};

// Unlike fandorQebMux, takes the setting as a full signed integer and can list the options with
// their descriptions.
class mux : public base
{
  public:
    mux(const char* name, hal::IMux& muxHw);

  private:
    uint32_t set(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t get(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t options(inputStream&, outputStream&, statusStream&, statusStream&);

    hal::IMux& mux_;
};

} // namespace pelko::classes
