/*
 * Drives ubbsim's eROT model through text requests and puts a busdock process in front of it on
 * bus 15. Requests go through erot; Busdock resets the model before it starts the daemon and
 * throws if the daemon's bus name does not appear.
 */
#include "erot_endpoint.hpp"

#include <control_client.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace erot_endpoint
{

std::string erot(const std::string& request)
{
    return ubbsim::control("erot " + request);
}

std::string erotState(const std::string& field)
{
    // dump keeps JSON syntax, so a text field comes back in quotes; a missing field throws.
    return nlohmann::json::parse(erot("state")).at(field).dump();
}

void factoryErot()
{
    erot("silent 0");
    erot("fault clear");
    erot("reply clear");
    erot("delay 0");
    erot("state reset");
}

Busdock::Busdock(const std::string& timeScale)
{
    factoryErot();
    daemon = std::make_unique<testing_board::Daemon>(
        std::vector<std::string>{testing_board::buildPath("busdock/busdock"),
                                 "-b", "15"},
        std::vector<std::string>{"UBB_TIME_SCALE=" + timeScale});
    if (!daemon->waitForName("xyz.openbmc_project.MCTP.SMBus15"))
    {
        throw std::runtime_error("busdock did not come up: " +
                                 daemon->output());
    }
}

bool Busdock::serving()
{
    return daemon && daemon->running();
}

void Busdock::stop()
{
    daemon.reset();
}

std::string Busdock::output() const
{
    return daemon ? daemon->output() : "";
}

} // namespace erot_endpoint
