// The sideband library over the simulated board: every call is one request
// on a connection of its own, so calls from many threads never share state
// and a slow OAM holds up only the callers that wait for it.

#include "viruzavo64.h"

#include "wire.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace
{

// Longer than any delay the board models, so only a hung board trips it.
constexpr int replyTimeoutSeconds = 20;

// One stream connection to the board's socket, closed on destruction. A failed socket or connect
// leaves fd_ at -1, and send and receiveLine then return false, so callers need no separate check
// after construction.
class Connection
{
  public:
    Connection()
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
        {
            return;
        }
        // Set before connect so that the send timeout also covers a connect that waits on a full
        // backlog. The limit holds for each blocking call, not for the whole round trip.
        timeval timeout{replyTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and the last byte is left out of the copy, so the path always ends in a
        // NUL.
        std::strncpy(addr.sun_path, sideband::socketPath,
                     sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0)
        {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor twice, and the second close could hit a descriptor
    // another thread had just opened.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the whole text, going on after partial writes and interrupted calls. A timeout shows
    // up as a negative result and returns false.
    bool send(const std::string& text)
    {
        size_t done = 0;
        while (fd_ >= 0 && done < text.size())
        {
            // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end
            // the calling process.
            const ssize_t n = ::send(fd_, text.data() + done,
                                     text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }

    // Collects data until a newline and returns the text before it. End of stream, an error or a
    // timeout before the newline gives false, and line may then hold part of a reply.
    bool receiveLine(std::string& line)
    {
        char buffer[256];
        // The length is checked before each read, so line can pass maxLine by at most one buffer
        // of 256 bytes before the loop gives up.
        while (fd_ >= 0 && line.size() <= sideband::maxLine)
        {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                return false;
            }
            line.append(buffer, static_cast<size_t>(n));
            const size_t end = line.find('\n');
            if (end != std::string::npos)
            {
                // Anything after the newline is dropped, which is fine because a connection
                // carries a single reply.
                line.resize(end);
                return true;
            }
        }
        return false;
    }

  private:
    int fd_ = -1;
};

// The calling thread's name for the board's call log ("-" for none).
std::string callerName()
{
    // Linux limits thread names to 16 bytes with the NUL, so this buffer holds any of them.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 ||
        name[0] == '\0')
    {
        return "-";
    }
    std::string text(name);
    for (char& c : text)
    {
        // Replaced one for one, so the name keeps its length.
        if (!sideband::callerChar(c))
        {
            c = '_';
        }
    }
    return text;
}

// One round trip.  The reply's outputs land in outs; a success whose
// outputs are not `expected` many counts as a transport failure.
int call(const char* name, uint8_t oam, std::initializer_list<uint64_t> args,
         std::vector<std::string>& outs, size_t expected)
{
    sideband::Request request{name, oam, args, callerName()};
    Connection connection;
    std::string reply;
    // The || matters: nothing is read unless the whole request was sent.
    if (!connection.send(sideband::formatRequest(request)) ||
        !connection.receiveLine(reply))
    {
        return VIRUZAVO64_ERR_TRANSPORT;
    }
    // The first word is the return code and the rest are outputs. With expected 2, the reply "0 7
    // 9" returns 0 and leaves "7" and "9" in outs.
    outs = sideband::splitWords(reply);
    if (outs.empty())
    {
        return VIRUZAVO64_ERR_TRANSPORT;
    }
    const auto rc = sideband::parseUnsigned(outs.front());
    // Keeps the code within int, so the cast below can't turn a board's code negative.
    if (!rc || *rc > 0x7FFFFFFF)
    {
        return VIRUZAVO64_ERR_TRANSPORT;
    }
    outs.erase(outs.begin());
    // The count is checked only on success, since a failed call may come without outputs. Callers
    // rely on this to index outs without a check of their own.
    if (*rc == 0 && outs.size() != expected)
    {
        return VIRUZAVO64_ERR_TRANSPORT;
    }
    return static_cast<int>(*rc);
}

// Parses one output and refuses a value too large for T instead of cutting it. For uint8_t, ~T{0}
// is -1 as an int and casts back to 255, so 255 passes and 256 fails. On failure *out is
// untouched.
template <class T>
bool number(const std::string& text, T* out)
{
    const auto value = sideband::parseUnsigned(text);
    if (!value || *value > static_cast<uint64_t>(static_cast<T>(~T{0})))
    {
        return false;
    }
    *out = static_cast<T>(*value);
    return true;
}

// The whole word has to be a number: empty text and "41.5C" both fail. errno is cleared first
// because strtof sets it on a range error but never resets it.
bool real(const std::string& text, float* out)
{
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE)
    {
        return false;
    }
    *out = value;
    return true;
}

// Calls whose outputs are all unsigned numbers of the given types.
template <class... T>
int numbers(const char* name, uint8_t oam, std::initializer_list<uint64_t> args,
            T*... out)
{
    // Null pointers are refused before the request goes out, so a bad argument never has an effect
    // on the board.
    if ((... || !out))
    {
        return VIRUZAVO64_ERR_ARGUMENT;
    }
    std::vector<std::string> outs;
    const int rc = call(name, oam, args, outs, sizeof...(T));
    if (rc != 0)
    {
        return rc;
    }
    size_t i = 0;
    // The fold runs left to right and stops at the first bad word, so i++ pairs each word with its
    // pointer. The pointers must therefore be passed in wire order, and outputs before a bad word
    // have already been written.
    const bool ok = (number(outs[i++], out) && ...);
    return ok ? 0 : VIRUZAVO64_ERR_TRANSPORT;
}

// Like numbers, but for a single float; *out is written only when 0 is returned.
int oneFloat(const char* name, uint8_t oam, float* out)
{
    if (out == nullptr)
    {
        return VIRUZAVO64_ERR_ARGUMENT;
    }
    std::vector<std::string> outs;
    const int rc = call(name, oam, {}, outs, 1);
    if (rc != 0)
    {
        return rc;
    }
    return real(outs[0], out) ? 0 : VIRUZAVO64_ERR_TRANSPORT;
}

} // namespace

extern "C" {

int dravik_get_cputemp(uint8_t oam, float* temperature)
{
    return oneFloat("dravik_get_cputemp", oam, temperature);
}

// The pointer types set the accepted ranges: a location above 255 or a temperature above 65535
// makes the call a transport failure.
int get_die_hotspot_info(uint8_t oam, uint8_t* location, uint16_t* temperature)
{
    return numbers("get_die_hotspot_info", oam, {}, location, temperature);
}

int read_dravik_max_hbm_temp(uint8_t oam, float* temperature)
{
    return oneFloat("read_dravik_max_hbm_temp", oam, temperature);
}

int get_mem_hotspot_info(uint8_t oam, uint8_t* location, uint16_t* temperature)
{
    return numbers("get_mem_hotspot_info", oam, {}, location, temperature);
}

int get_slow_down_temp(uint8_t oam, uint8_t kind, uint16_t* temperature)
{
    return numbers("get_slow_down_temp", oam, {kind}, temperature);
}

int get_energy_accum_with_timestamp(uint8_t oam, uint64_t* energy,
                                    uint64_t* timestampNs)
{
    return numbers("get_energy_accum_with_timestamp", oam, {}, energy,
                   timestampNs);
}

// Expects no outputs, so a success reply with any extra word is reported as a transport failure.
// The other calls that pass 0 as the expected count behave the same.
int vorel_recover_dev(uint8_t oam, uint8_t mode)
{
    std::vector<std::string> outs;
    return call("vorel_recover_dev", oam, {mode}, outs, 0);
}

int push_system_sensor_data(uint8_t oam, SystemSensorRecord record)
{
    std::vector<std::string> outs;
    // The record travels as three separate numbers, and their order here is the order on the wire.
    return call("push_system_sensor_data", oam,
                {record.kind, record.item, record.value}, outs, 0);
}

// message must have room for 8 bytes.
int read_quolt_kr0_msg(uint8_t oam, uint8_t* message)
{
    if (message == nullptr)
    {
        return VIRUZAVO64_ERR_ARGUMENT;
    }
    std::vector<std::string> outs;
    const int rc = call("read_quolt_kr0_msg", oam, {}, outs, 1);
    if (rc != 0)
    {
        return rc;
    }
    // Decoded into a local buffer first, so the caller's memory changes only once the whole word
    // has proved valid.
    uint8_t bytes[8];
    if (!sideband::parseHex(outs[0], bytes, sizeof bytes))
    {
        return VIRUZAVO64_ERR_TRANSPORT;
    }
    std::memcpy(message, bytes, sizeof bytes);
    return 0;
}

int request_i2c_bus_ctrl(uint8_t oam)
{
    std::vector<std::string> outs;
    return call("request_i2c_bus_ctrl", oam, {}, outs, 0);
}

int get_i2c_bus_ctrl_status(uint8_t oam, uint8_t* status)
{
    return numbers("get_i2c_bus_ctrl_status", oam, {}, status);
}

int release_i2c_bus_ctrl(uint8_t oam)
{
    std::vector<std::string> outs;
    return call("release_i2c_bus_ctrl", oam, {}, outs, 0);
}

int get_statistics(uint8_t oam, StatisticsRequest request, uint32_t* value)
{
    // The reserved field is sent as well, so the request always has two arguments.
    return numbers("get_statistics", oam, {request.id, request.reserved},
                   value);
}

int clear_statistics(uint8_t oam)
{
    std::vector<std::string> outs;
    return call("clear_statistics", oam, {}, outs, 0);
}

int get_max_board_power(uint8_t oam, uint16_t* value)
{
    return numbers("get_max_board_power", oam, {}, value);
}

int get_selected_card_power(uint8_t oam, uint16_t* value)
{
    return numbers("get_selected_card_power", oam, {}, value);
}

int get_bad_mem_pages_retired(uint8_t oam, uint16_t* value)
{
    return numbers("get_bad_mem_pages_retired", oam, {}, value);
}

int get_max_mem_bw_util(uint8_t oam, uint16_t* maxBandwidth,
                        uint16_t* utilisation)
{
    return numbers("get_max_mem_bw_util", oam, {}, maxBandwidth, utilisation);
}

int get_mclk_fclk_pstates(uint8_t oam, uint8_t pstate, uint16_t* memoryClock,
                          uint16_t* fabricClock)
{
    return numbers("get_mclk_fclk_pstates", oam, {pstate}, memoryClock,
                   fabricClock);
}

// The first output is the maximum and the second the minimum; swapping the pointers would swap the
// results without any error.
int get_max_min_gfx_freq(uint8_t oam, uint16_t* maximum, uint16_t* minimum)
{
    return numbers("get_max_min_gfx_freq", oam, {}, maximum, minimum);
}

int get_clk_freq_limits(uint8_t oam, uint8_t selector, uint16_t* maximum,
                        uint16_t* minimum)
{
    return numbers("get_clk_freq_limits", oam, {selector}, maximum, minimum);
}

int read_max_tdp(uint8_t oam, uint32_t* value)
{
    return numbers("read_max_tdp", oam, {}, value);
}

int read_tdp(uint8_t oam, uint32_t* value)
{
    return numbers("read_tdp", oam, {}, value);
}

int read_current_dfpstate_frequency(uint8_t oam, DfPstateFrequency* record)
{
    // Checked here because numbers sees only the address of the word member, not the record
    // pointer itself.
    if (record == nullptr)
    {
        return VIRUZAVO64_ERR_ARGUMENT;
    }
    return numbers("read_current_dfpstate_frequency", oam, {}, &record->word);
}

int read_current_brisel_bandwidth(uint8_t oam, BandwidthSelector selector,
                                  uint32_t* value)
{
    // The selector is flattened into two arguments, the type before the link.
    return numbers("read_current_brisel_bandwidth", oam,
                   {selector.bwType, selector.linkId}, value);
}

int read_current_io_bandwidth(uint8_t oam, BandwidthSelector selector,
                              uint32_t* value)
{
    return numbers("read_current_io_bandwidth", oam,
                   {selector.bwType, selector.linkId}, value);
}

int get_brisel_pstates(uint8_t oam, uint8_t pstate, uint16_t* speed,
                       uint8_t* widthCode)
{
    return numbers("get_brisel_pstates", oam, {pstate}, speed, widthCode);
}

int get_hbm_dev_info(uint8_t oam, uint8_t* manufacturer, uint8_t* partNumber,
                     uint16_t* capacity)
{
    // Each output is checked against its own width: in the reply "0 1 300 16" the part number 300
    // doesn't fit a uint8_t, so the call fails after *manufacturer was set to 1.
    return numbers("get_hbm_dev_info", oam, {}, manufacturer, partNumber,
                   capacity);
}

int get_pciestats(uint8_t oam, uint8_t counter, uint32_t* value)
{
    return numbers("get_pciestats", oam, {counter}, value);
}

int get_pci_dev_identification(uint8_t oam, uint16_t* vendorId,
                               uint16_t* deviceId)
{
    return numbers("get_pci_dev_identification", oam, {}, vendorId, deviceId);
}

// text must have room for 64 bytes. A caller can't count on a terminating NUL, since an answer of
// the full 64 bytes leaves no space for one.
int get_oam_uuid(uint8_t oam, char* text)
{
    if (text == nullptr)
    {
        return VIRUZAVO64_ERR_ARGUMENT;
    }
    std::vector<std::string> outs;
    const int rc = call("get_oam_uuid", oam, {}, outs, 1);
    if (rc != 0)
    {
        return rc;
    }
    // Up to the whole buffer; NUL-terminated when shorter, as the device
    // leaves it.
    uint8_t bytes[64];
    // Two hex digits make one byte, so 72 digits give a length of 36. The length is checked before
    // parseHex, which would otherwise be asked to fill more than bytes holds.
    const size_t length = outs[0].size() / 2;
    if (length > sizeof bytes || !sideband::parseHex(outs[0], bytes, length))
    {
        return VIRUZAVO64_ERR_TRANSPORT;
    }
    std::memcpy(text, bytes, length);
    // With 36 bytes the NUL goes to text[36]; with 64 it would land past the buffer, so it is left
    // out.
    if (length < sizeof bytes)
    {
        text[length] = '\0';
    }
    return 0;
}

int get_psn(uint8_t oam, uint8_t index, uint64_t* value)
{
    return numbers("get_psn", oam, {index}, value);
}

int get_jev_idle_residency(uint8_t oam, uint32_t* value)
{
    return numbers("get_jev_idle_residency", oam, {}, value);
}

int get_pci_device_info(uint8_t oam, uint8_t index, uint32_t* value)
{
    return numbers("get_pci_device_info", oam, {index}, value);
}

int get_alarms(uint8_t oam, uint8_t kind, uint32_t* value)
{
    return numbers("get_alarms", oam, {kind}, value);
}

int get_host_status(uint8_t oam, uint8_t* status)
{
    return numbers("get_host_status", oam, {}, status);
}

int set_board_power_limit(uint8_t oam, uint32_t watts)
{
    std::vector<std::string> outs;
    // The limit is passed on as given, with no range check on this side; a refusal comes back as
    // the board's return code.
    return call("set_board_power_limit", oam, {watts}, outs, 0);
}

int get_npm_status(uint8_t oam, uint32_t* status)
{
    return numbers("get_npm_status", oam, {}, status);
}

int set_npm_status(uint8_t oam, uint8_t on)
{
    std::vector<std::string> outs;
    // on is sent unchanged, not reduced to 0 or 1.
    return call("set_npm_status", oam, {on}, outs, 0);
}

int get_node_power_limit(uint8_t oam, uint32_t* watts)
{
    return numbers("get_node_power_limit", oam, {}, watts);
}

int set_node_power_limit(uint8_t oam, uint16_t watts)
{
    std::vector<std::string> outs;
    // The 16-bit parameter caps this limit at 65535, while the board limit above takes 32 bits.
    return call("set_node_power_limit", oam, {watts}, outs, 0);
}

// The returned pointer stays valid until the same thread next gets a message or ends; other
// threads don't disturb it. Null is returned for a negative code, a failed call or a text that is
// too long or not valid hex.
const char* trelm_get_err_msg(int code)
{
    // The board keeps the texts (settable per code); each thread keeps the
    // last one it was given.
    thread_local std::string text;
    // Refused before the cast below, which would turn -1 into the largest 64-bit number.
    if (code < 0)
    {
        return nullptr;
    }
    std::vector<std::string> outs;
    // The texts don't belong to one OAM, so the request always names OAM 0.
    if (call("trelm_get_err_msg", 0, {static_cast<uint64_t>(code)}, outs, 1) !=
        0)
    {
        return nullptr;
    }
    uint8_t bytes[128];
    const size_t length = outs[0].size() / 2;
    if (length > sizeof bytes || !sideband::parseHex(outs[0], bytes, length))
    {
        return nullptr;
    }
    // Assigned by length because bytes has no terminator; c_str supplies it. Failures return
    // earlier, so they leave the thread's previous text in place.
    text.assign(reinterpret_cast<const char*>(bytes), length);
    return text.c_str();
}

} // extern "C"
