// What both hardware backends share: real time and the terminal's keyboard.
#pragma once

#include "platform/port.h"

namespace platform {

class RealTimePort : public Port {
public:
    std::uint64_t clock_ns() override { return monotonic_ns(); }
    void hold_until_ns(std::uint64_t t) override { real_hold_until_ns(t); }
    void wait_ms(unsigned ms) override { real_wait_ms(ms); }
    void wait_us(unsigned us) override { real_wait_us(us); }
    bool key_hit() override { return terminal_key_hit(); }
};

}  // namespace platform
