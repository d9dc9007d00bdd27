// The passthrough target on the module's back side (target = on): a
// configuration target that drives its clock and reset lines and samples the
// PC's data line on each rising edge of its clock, keeping the bits, least
// significant first, as whole bytes. It runs on the virtual clock: the
// simulator asks it for its next event and hands it the data line then.
#pragma once

#include "sim/module_conf.h"

#include <cstdint>
#include <vector>

namespace sim {

class Target {
public:
    Target() = default;  // no target attached
    explicit Target(const ModuleConf& conf)
        : attached_(conf.target), half_ns_(conf.target_clock_half_ns), bytes_(conf.target_bytes),
          reset_at_bit_(conf.target_reset_at_bit), reset_ns_(conf.target_reset_ns),
          key_after_bits_(conf.key_after_bits), restarts_(conf.target_restarts)
    {}

    bool attached() const { return attached_; }
    bool clock_high() const { return attached_ && clock_high_; }
    bool reset() const { return attached_ && reset_; }
    // When the target acts next (NEVER when it waits, stopped or is not there).
    std::uint64_t next_event() const { return attached_ ? next_event_ : NEVER; }
    const std::vector<std::uint8_t>& received() const { return captured_; }

    // The module was powered at `now`: a target that waits for it starts its
    // reset, with its clock low.
    void power_on(std::uint64_t now);
    // Takes the target's next event when it falls at or before `now`: true,
    // with `at` its time. `data_line` is the PC's data line (high unless the
    // PC pulls it), which a rising edge samples.
    bool step(std::uint64_t now, bool data_line, std::uint64_t& at);
    // The run ends or the module's power goes: the target takes one more
    // rising edge from the line as the run left it, then stops; one that
    // restarts (powered by the module) waits for the next power-up instead,
    // keeping what it received until that power-up resets it.
    void final_edge(bool data_line);
    // The simulated keyboard: a key once the target received key_after_bits
    // bits, or a second after it stopped clocking, so that no run hangs.
    bool key(std::uint64_t now) const;

private:
    enum class Phase { waiting, reset, clocking, stopped };
    void sample(bool data_line);
    void start_reset(std::uint64_t at);

    bool attached_ = false;
    std::uint64_t half_ns_ = 0;
    std::uint64_t bytes_ = 0;         // 0: no limit
    std::uint64_t reset_at_bit_ = 0;  // 0: none
    std::uint64_t reset_ns_ = 0;      // 0: four clock periods
    std::uint64_t key_after_bits_ = 0;
    bool restarts_ = false;

    Phase phase_ = Phase::waiting;
    bool clock_high_ = false;
    bool reset_ = false;
    bool did_reset_at_bit_ = false;
    bool stop_after_fall_ = false;
    bool key_ = false;
    std::uint64_t next_event_ = NEVER;
    std::uint64_t stopped_at_ = 0;
    std::uint64_t bits_total_ = 0;
    std::uint64_t bits_since_reset_ = 0;
    std::uint8_t partial_ = 0;
    std::vector<std::uint8_t> captured_;
};

}  // namespace sim
