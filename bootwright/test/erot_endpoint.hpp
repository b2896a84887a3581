#pragma once

// The eROT as bootwright reaches it on the simulated board: busdock
// serving bus 15 in front of ubbsim's eROT model, which starts from its
// factory state (side A everywhere, persist record zeroed).

#include "board_test.hpp"

#include <memory>
#include <string>

namespace erot_endpoint
{

// ubbsim-ctl "erot REQUEST".
std::string erot(const std::string& request);
// The model's state field as JSON text.
std::string erotState(const std::string& field);
// Factory state, no scripted replies, faults or delays.
void factoryErot();

// The eROT model reset to its factory state, then busdock on bus 15 for
// the life of the object, once its name is taken.
// Its waits run ten times faster than real time unless timeScale says
// otherwise, so a silent eROT times out in well under a second per attempt.
class Busdock
{
  public:
    explicit Busdock(const std::string& timeScale = "0.1");
    bool serving();
    void stop();
    std::string output() const;

  private:
    std::unique_ptr<testing_board::Daemon> daemon;
};

} // namespace erot_endpoint
