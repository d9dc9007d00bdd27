/*
 * Raises the configured signal in this process and decides when a key comes.
 */
#include "sim/user.h"

#include <csignal>

namespace sim {

void SimulatedUser::send_signal()
{
    // Cleared first, since raise may not return.
    signal_at_ = NEVER;
    std::raise(signal_);
}

bool SimulatedUser::key(std::uint64_t now, const Target& target)
{
    constexpr std::uint64_t kSecond = 1000000000ULL;
    if (target.attached()) return target.key(now);
    if (first_key_poll_ == NEVER) first_key_poll_ = now;
    return now >= first_key_poll_ + kSecond;
}

}  // namespace sim
