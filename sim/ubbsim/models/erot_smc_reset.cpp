// What an eROT system reset does to the SMC.  By default the request
// returns and the SMC goes on running (the tests that drive bootwright on
// its own rely on that).  A board environment that restarts the SMC's
// daemons turns on "restart": the eROT then answers nothing more, the
// reset request included, until the environment says the SMC is back;
// each such reset bumps a count in a notice file the environment watches.

#include "atomic_file.hpp"
#include "erot.hpp"

#include <stdexcept>

namespace ubbsim
{

// The components boot from the side now selected.
void Erot::bootFromSelectedSide()
{
    for (auto& [id, side] : state_.bpr)
    {
        side = state_.inUse;
    }
}

// True when the SMC is being reset: from now on nothing is answered.
bool Erot::restartSmcAtReset()
{
    if (!smcRestart_)
    {
        return false;
    }
    smcHeld_ = true;
    ++smcResets_;
    common::writeFileAtomic(smcResetNotice_, std::to_string(smcResets_) + "\n",
                            0600);
    return true;
}

std::optional<std::string> Erot::smcResetControl(
    const std::vector<std::string>& a)
{
    if (a.size() < 2 || a[1] != "smc-reset")
    {
        return std::nullopt;
    }
    const std::string what = a.size() > 2 ? a[2] : "";
    if (what == "restart" || what == "return")
    {
        smcRestart_ = what == "restart";
        smcHeld_ = smcHeld_ && smcRestart_;
        return "";
    }
    if (what == "now")
    {
        // The SMC restarts of its own (a watchdog, a power-on of the SMC
        // alone): the eROT's state stays as it is.
        if (!restartSmcAtReset())
        {
            throw std::runtime_error("the SMC restarts only in restart mode");
        }
        return "";
    }
    if (what == "done")
    {
        smcHeld_ = false;
        return "";
    }
    if (what.empty())
    {
        return std::string(smcRestart_ ? "restart" : "return") + " resets " +
               std::to_string(smcResets_) + (smcHeld_ ? " held" : "");
    }
    throw std::runtime_error("erot smc-reset [restart|return|now|done]");
}

} // namespace ubbsim
