// The module simulator behind the three port registers (TOLP_PORT=sim:DIR).
// It sees every register write when it happens and answers every read from the
// line levels at that moment. Waits and register accesses advance a virtual
// clock, on which the ready delay, the chips' write cycles and the target's
// clock run.
//
// State folder DIR: socket0.bin, socket1.bin (131,072 bytes each), module.conf
// (optional settings), port.state (data and control registers), target.bin
// (what the simulated target received in passthrough).
#pragma once

#include "platform/port.h"
#include "sim/chip.h"
#include "sim/chip_timing.h"
#include "sim/module_conf.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Simulator final : public platform::Port {
public:
    // Opens (and on first use makes) the state folder. On failure `error` says why.
    static std::unique_ptr<Simulator> open(const std::string& dir, std::string& error);
    ~Simulator() override;
    std::string name() const override { return "sim:" + dir_; }

    // Register accesses. Those of the bus (a clock edge: only bit 7 of the
    // data register changes; a data line change: only bit 1 of control; the
    // status sample) take a fast path while the bus is live and nothing is
    // logged, traced or faulty; everything else takes the general path.
    void write_data(std::uint8_t v) override { write_data_fast(v, take_hold()); }
    void write_control(std::uint8_t v) override { write_control_fast(v, take_hold()); }
    std::uint8_t read_data() override;
    std::uint8_t read_control() override { return read_control_fast(); }
    std::uint8_t read_status() override { return read_status_fast(take_hold()); }
    std::uint64_t clock_ns() override { return now_; }
    // The next access that changes or samples a line lands no earlier than t
    // (the read of a frob does neither).
    void hold_until_ns(std::uint64_t t) override { hold_ = t > hold_ ? t : hold_; }
    std::uint64_t write_data_at(std::uint8_t v, std::uint64_t not_before) override
    {
        write_data_fast(v, not_before);
        return now_;
    }
    // The bus's timed accesses: when no timed event falls before the access
    // lands, it takes the fast path at once, with nothing to call on the way;
    // else each register access its own way. A frob is a read and a write of
    // the control register.
    std::uint64_t frob_control_at(std::uint8_t mask, std::uint8_t value, std::uint64_t not_before) override
    {
        const std::uint64_t read_at = now_ + conf_.port_access_ns;
        const std::uint64_t landed = std::max(read_at + conf_.port_access_ns, not_before);
        if (!fast_ || landed >= next_event_) [[unlikely]] return frob_control_one_by_one(mask, value, not_before);
        now_ = landed;
        ++reads_;
        ++writes_;
        const auto v = static_cast<std::uint8_t>((control_ & ~mask) | (value & mask));
        if ((control_ ^ v) & ~0x02) [[unlikely]] return write_control_landed(v);
        const bool old_line = bus_line();
        control_ = v;
        const bool line = bus_line();
        if (data_ & 0x80) [[unlikely]] {  // a START or a STOP
            if (line != old_line) return data_line_changed(old_line, line);
            return now_;
        }
        mark_data_line(old_line, line);  // a data bit, set while the clock is low
        return now_;
    }
    std::uint8_t read_status_at(std::uint64_t not_before) override
    {
        const std::uint64_t landed = std::max(now_ + conf_.port_access_ns, not_before);
        if (!fast_ || landed >= next_event_) [[unlikely]] return read_status_one_by_one(not_before);
        now_ = landed;
        ++reads_;
        return status_of_the_bus();
    }
    // The clock's pulse of a bit, with no timed event inside it: the chips
    // take both edges at its end, as nothing but its two writes changes the
    // bus in between. Anything else is two writes.
    Pulse pulse_data_at(std::uint8_t high, std::uint8_t low, std::uint64_t not_before, std::uint32_t high_ns) override
    {
        const std::uint64_t up = std::max(now_ + conf_.port_access_ns, not_before);
        const std::uint64_t down = std::max(up + conf_.port_access_ns, up + high_ns);
        if ((data_ ^ high) != 0x80 || low != data_ || (data_ & 0x80) || !fast_ || down >= next_event_) [[unlikely]]
            return pulse_one_by_one(high, low, not_before, high_ns);
        now_ = up;
        data_ = high;
        bool line = bus_line();
        rose<false>(line);
        now_ = down;
        data_ = low;
        writes_ += 2;
        fell();  // never strict here: a strict chip takes the general path
        if (both_busy_ || (talker_ && !talker_->in_mid_byte())) [[unlikely]] return chips_take_pulse(line, up, down);
        if (talker_) talker_->mid_byte_pulse(line);
        chips_released_ = !talker_ || talker_->releases();
        mark_data_line(line, bus_line());
        return {up, down};
    }
    void frob_control(std::uint8_t mask, std::uint8_t value) override { frob_control_at(mask, value, take_hold()); }
    void wait_ms(unsigned ms) override { advance(static_cast<std::uint64_t>(ms) * 1000000ULL); }
    void wait_us(unsigned us) override { advance(static_cast<std::uint64_t>(us) * 1000ULL); }
    bool key_hit() override;
    bool close() override;

    // For tests and benchmarks.
    struct Access {
        char kind;  // 'w' write, 'r' read, 't' wait
        std::uint16_t reg;  // 0x378, 0x379, 0x37A; 0 for a wait
        std::uint8_t value;
        std::uint64_t at_ns;
    };
    void record_accesses(bool on)
    {
        log_on_ = on;
        update_slow();
    }
    const std::vector<Access>& accesses() const { return log_; }
    void clear_accesses() { log_.clear(); }
    std::uint64_t now_ns() const { return now_; }
    std::uint64_t reads() const { return reads_; }
    std::uint64_t writes() const { return writes_; }
    std::uint64_t page_writes() const { return ctx_.page_writes; }
    Chip* chip(int socket) { return chips_[socket] ? &*chips_[socket] : nullptr; }
    const ModuleConf& conf() const { return conf_; }
    const std::vector<std::uint8_t>& target_received() const { return target_.captured; }
    std::uint64_t timing_violations(TimingKind kind) const { return violations_[kind]; }
    std::uint64_t timing_violations() const;

private:
    Simulator() = default;

    [[gnu::always_inline]] void write_data_fast(std::uint8_t v, std::uint64_t not_before)
    {
        tick(not_before);
        ++writes_;
        if (!fast_ || ((data_ ^ v) & 0x7F)) return write_data_general(v);
        const bool rising = v & 0x80;
        const bool changed = rising != static_cast<bool>(data_ & 0x80);
        data_ = v;
        if (!changed) return;
        const bool line = bus_line();
        if (rising) {
            clock_rose<false>(line);
        } else {
            clock_fell<false>();
            mark_data_line(line, bus_line());
        }
    }
    [[gnu::always_inline]] void write_control_fast(std::uint8_t v, std::uint64_t not_before)
    {
        tick(not_before);
        ++writes_;
        if (!fast_ || ((control_ ^ v) & ~0x02)) return write_control_general(v);
        const bool old_line = bus_line();
        control_ = v;
        const bool line = bus_line();
        if (line != old_line) data_line_changed(old_line, line);
    }
    [[gnu::always_inline]] std::uint8_t read_control_fast()
    {
        tick();
        ++reads_;
        return slow_ ? read_control_general() : control_;
    }
    [[gnu::always_inline]] std::uint8_t read_status_fast(std::uint64_t not_before)
    {
        tick(not_before);
        ++reads_;
        if (!fast_) return read_status_general();
        return status_of_the_bus();
    }
    // The status register while the bus is live (the fast path).
    std::uint8_t status_of_the_bus()
    {
        std::uint8_t s = 0x08;
        if (conf_.target && target_.reset) s |= 0x10;
        if (bus_line()) s |= 0x20;
        if (!(conf_.target && target_.clock_high)) s |= 0x80;  // the port inverts the target clock
        if (!(data_ & 0x80)) too_soon(kValid, bus_.fell);
        return s;
    }
    [[gnu::noinline]] void advance(std::uint64_t ns);
    // One register access: it takes port_access_ns and lands no earlier than
    // not_before; the target and the simulated user act at their times.
    void tick(std::uint64_t not_before = 0)
    {
        now_ += conf_.port_access_ns;
        if (now_ < not_before) advance(not_before - now_);  // a hold the access itself did not cover
        if (now_ >= next_event_) timed_events();
    }
    // The hold asked for by hold_until_ns, for the next access that changes or samples a line.
    std::uint64_t take_hold()
    {
        const std::uint64_t t = hold_;
        hold_ = 0;
        return t;
    }
    [[gnu::noinline]] void timed_events();
    // The earliest time at which the target or the simulated user acts.
    void update_next_event() { next_event_ = std::min(conf_.target ? target_.next_event : NEVER, signal_at_); }
    [[gnu::noinline]] void send_signal();
    bool powered() const { return (data_ & 0x0F) == 0x0F; }
    bool ready() const { return powered() && now_ >= ready_at_; }
    bool programming() const { return powered() && !(control_ & 0x04); }
    bool configuration() const { return powered() && (control_ & 0x04); }
    bool pc_releases() const { return !(control_ & 0x02); }
    // The data line in programming mode: high unless the PC or a chip pulls it
    // low. Computed without a branch, as it follows the data's bits.
    bool bus_line() const { return pc_releases() & chips_released_; }
    bool chips_release() const;
    // Keeps talker_ and both_busy_ after a chip event that may start or end a chip's transfer.
    void note_busy_chips();
    // The bus's own accesses (a clock edge, a data line change, a status read
    // in programming mode) take a fast path; everything else, and every access
    // while a log or trace is kept or a fault key is set, the general one.
    bool bus_live() const { return (data_ & 0x0F) == 0x0F && !(control_ & 0x04) && now_ >= ready_at_; }
    void update_slow()
    {
        slow_ = log_on_ || trace_ || conf_.dead_port || conf_.data_stuck_low || conf_.timing_misbehaves;
        fast_ = live_ && !slow_;
    }
    void set_live(bool live)
    {
        live_ = live;
        fast_ = live_ && !slow_;
    }
    [[gnu::noinline]] void write_data_general(std::uint8_t v);
    [[gnu::noinline]] std::uint8_t read_control_general();
    [[gnu::noinline]] std::uint8_t read_status_general();
    // A clock edge: the chips' timing checked (with `strict`, timing = strict,
    // a violating edge is missed), then the edge given to the chips; `line` is
    // the data line as they sample it. The fast path is never strict.
    template <bool strict>
    void clock_rose(bool line);
    template <bool strict>
    void clock_fell();
    // The edges' own part: the chips' timing checked and the edge marked; the
    // rise gives false when a strict chip misses it, and may change the line
    // a strict chip samples.
    template <bool strict>
    bool rose(bool& line);
    bool fell();
    // What a chip that sees its timing violated does with an edge (timing =
    // strict): false when it misses the edge; an early rise takes the data as
    // it was before it changed.
    [[gnu::cold, gnu::noinline]] bool strict_rise(bool short_low, bool early_data, bool& line);
    [[gnu::cold, gnu::noinline]] bool strict_fall(bool violated);
    // The bus's accesses one register access at a time, each with its own
    // timed events; they give the clock when the last access landed.
    [[gnu::noinline]] std::uint64_t frob_control_one_by_one(std::uint8_t mask, std::uint8_t value, std::uint64_t not_before)
    {
        const std::uint8_t c = read_control_fast();
        write_control_fast(static_cast<std::uint8_t>((c & ~mask) | (value & mask)), not_before);
        return now_;
    }
    [[gnu::noinline]] std::uint8_t read_status_one_by_one(std::uint64_t not_before) { return read_status_fast(not_before); }
    [[gnu::noinline]] Pulse pulse_one_by_one(std::uint8_t high, std::uint8_t low, std::uint64_t not_before,
                                             std::uint32_t high_ns)
    {
        return Port::pulse_data_at(high, low, not_before, high_ns);
    }
    // The chips' part of a pulse at a byte's end or its acknowledge: each edge whole.
    [[gnu::noinline]] Pulse chips_take_pulse(bool line, std::uint64_t up, std::uint64_t down)
    {
        if (talker_) {
            talker_->rise(line, ctx_);
            talker_->fall(ctx_);
            chips_released_ = talker_->releases();
            if (talker_->idle()) note_busy_chips();
        } else {
            bool released = true;
            for (auto& c : chips_) {
                if (!c || c->idle()) continue;
                c->rise(line, ctx_);
                c->fall(ctx_);
                released = released && c->releases();
            }
            chips_released_ = released;
            note_busy_chips();
        }
        mark_data_line(line, bus_line());
        return {up, down};
    }
    // The rest of a control write that landed; both give the clock.
    [[gnu::noinline]] std::uint64_t write_control_landed(std::uint8_t v)
    {
        write_control_general(v);
        return now_;
    }
    [[gnu::noinline]] std::uint64_t data_line_changed(bool old_line, bool line);
    [[gnu::noinline]] void write_control_general(std::uint8_t v);
    void data_edge(bool line);  // the data line changed while the clock is high
    void mark_data_line(bool before, bool after)
    {
        if (before == after) return;
        bus_.sda_changed = now_;
        bus_.sda_before_change = before;
    }
    bool stream_bit() const;
    bool sda() const;
    void power_changed();
    void bus_events(bool old_scl, bool old_sda);
    // Counts a violation of `kind` when less than its minimum has passed since `since`.
    bool too_soon(TimingKind kind, std::uint64_t since)
    {
        if (now_ - since >= kChipMinimumNs[kind]) return false;
        ++violations_[kind];
        return true;
    }

    // The passthrough target on the back side.
    struct Target {
        enum class Phase { waiting, reset, clocking, stopped } phase = Phase::waiting;
        bool clock_high = false;
        bool reset = false;
        bool did_reset_at_bit = false;
        bool stop_after_fall = false;
        bool key = false;
        std::uint64_t next_event = NEVER;
        std::uint64_t stopped_at = 0;
        std::uint64_t bits_total = 0;
        std::uint64_t bits_since_reset = 0;
        std::uint8_t partial = 0;
        std::vector<std::uint8_t> captured;
    };
    [[gnu::noinline]] void run_target();
    void target_power_on();
    void target_final_edge();
    void target_sample(std::uint64_t at);
    void target_start_reset(std::uint64_t at);

    // Trace of the lines as a Value Change Dump.
    std::uint32_t line_levels() const;
    void trace(std::uint64_t at);
    void trace_header();

    bool save(std::string& error);
    // Writes the pages the chips programmed into their chip files, and the
    // port registers into port.state: a run that is killed leaves what a real
    // module and port would keep. A failure is kept for the end of the run.
    void store_programmed_pages();
    void store_port_state();
    bool store_file(const std::string& path, const void* data, std::size_t n);

    std::string dir_;
    ModuleConf conf_;
    std::uint8_t data_ = 0x00;
    std::uint8_t control_ = 0x04;
    std::uint8_t saved_data_ = 0x00, saved_control_ = 0x04;
    bool port_file_exists_ = false;
    std::uint64_t now_ = 0;
    std::uint64_t hold_ = 0;
    bool slow_ = false;
    bool live_ = false;  // bus_live() as the last general access found it: powered, programming, ready
    bool fast_ = false;  // live_ and not slow_: the bus's accesses take the fast path
    bool chips_released_ = true;  // no chip pulls the data line low (kept after every chip event)
    // The one chip that is not idle, or nullptr when none or both are (both_busy_).
    Chip* talker_ = nullptr;
    bool both_busy_ = false;
    std::uint64_t ready_at_ = NEVER;
    std::uint64_t first_key_poll_ = NEVER;
    std::uint64_t signal_at_ = NEVER;
    std::uint64_t next_event_ = NEVER;  // update_next_event()
    std::uint64_t reads_ = 0, writes_ = 0;
    BusContext ctx_;
    // When the bus lines last changed, for the timing checks.
    struct BusMarks {
        std::uint64_t fell = 0, rose = 0, sda_changed = 0, started = 0, stopped = 0;
        bool stop_seen = false;
        bool sda_before_change = true;            // the level before sda_changed
        bool chips_released_before_fall = true;   // the chips' output before the last fall
        bool skip_fall = false;                   // the chips missed the rise of this pulse
    } bus_;
    std::uint64_t violations_[kTimingKinds] = {};
    std::optional<Chip> chips_[2];
    bool chip_file_new_[2] = {false, false};
    int chip_fd_[2] = {-1, -1};
    std::string store_error_;  // the first store that failed
    std::uint32_t stream_pos_ = 0;
    Target target_;

    bool log_on_ = false;
    std::vector<Access> log_;

    std::FILE* trace_ = nullptr;
    std::uint32_t traced_levels_ = 0;
    std::uint64_t traced_at_ = 0;
    bool traced_ready_ = false;
    bool closed_ = true;  // until open succeeds: a refused folder is left as it was
    int lock_fd_ = -1;
};

// The fast path of a clock edge, inline in the access.
template <bool strict>
inline bool Simulator::rose(bool& line)
{
    const bool short_low = too_soon(kLow, bus_.fell);
    const bool early_data = bus_.sda_changed > bus_.fell && too_soon(kDataSetup, bus_.sda_changed);
    bus_.rose = now_;
    ctx_.now_ns = now_;
    return !strict || strict_rise(short_low, early_data, line);
}

inline bool Simulator::fell()
{
    const bool short_high = too_soon(kHigh, bus_.rose);
    const bool short_hold = bus_.started > bus_.rose && too_soon(kStartHold, bus_.started);
    bus_.fell = now_;
    bus_.chips_released_before_fall = chips_released_;
    ctx_.now_ns = now_;
    return short_high || short_hold;
}

template <bool strict>
inline void Simulator::clock_rose(bool line)
{
    if (!rose<strict>(line)) return;
    for (auto& c : chips_)
        if (c && !c->idle()) c->rise(line, ctx_);
}

template <bool strict>
inline void Simulator::clock_fell()
{
    const bool violated = fell();
    if (strict && !strict_fall(violated)) return;
    bool released = true;
    for (auto& c : chips_) {
        if (!c || c->idle()) continue;
        c->fall(ctx_);
        released = released && c->releases();
    }
    chips_released_ = released;
    note_busy_chips();
}

}  // namespace sim
