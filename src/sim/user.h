// The simulated user at the keyboard: the signal that module.conf has them
// send at a virtual moment (signal_at_ms), and their key for passthrough. With
// a target the target decides when a key comes; without one nothing ever
// clocks, and the key comes a second after the first poll.
#pragma once

#include "sim/module_conf.h"
#include "sim/target.h"

#include <cstdint>

namespace sim {

class SimulatedUser {
public:
    SimulatedUser() = default;  // a user who sends nothing
    explicit SimulatedUser(const ModuleConf& conf)
        : signal_(conf.signal), signal_at_(conf.signal != 0 ? conf.signal_at_ms * 1000000ULL : NEVER)
    {}
    // When the user sends the signal (NEVER once sent, or when none is set).
    std::uint64_t signal_at() const { return signal_at_; }
    // Sends it, once.
    void send_signal();
    bool key(std::uint64_t now, const Target& target);

private:
    int signal_ = 0;
    std::uint64_t signal_at_ = NEVER;
    std::uint64_t first_key_poll_ = NEVER;
};

}  // namespace sim
