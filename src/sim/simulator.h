// The module simulator behind the three port registers (TOLP_PORT=sim:DIR).
// It sees every register write when it happens and answers every read from the
// line levels at that moment. Waits and register accesses advance a virtual
// clock, on which the ready delay, the chips' write cycles and the target's
// clock run.
//
// The layer's failures: a bool with the message in a string, for the one who
// prints it; a store that failed mid-run is kept and reported when the run
// ends.
//
// It composes the rooms of the model: the registers and the module's lines
// (module_lines.h), the chips' bus (chip_bus.h), the data line and its
// analogue side (data_line.h), the virtual clock, the target on the back
// side, the simulated user, the trace and the state folder. The simulator
// itself decides which of them an access reaches.
//
// Of the analogue side of the lines it models what decides a bit, as
// data_line.h says. What it does not model: any other line's edges (each
// changes at once), noise and ringing, a chip's identification register (a
// read returns memory), and the port's own modes (EPP, ECP).
#pragma once

#include "platform/port.h"
#include "sim/chip_bus.h"
#include "sim/data_line.h"
#include "sim/module_conf.h"
#include "sim/module_lines.h"
#include "sim/state_folder.h"
#include "sim/target.h"
#include "sim/trace.h"
#include "sim/user.h"
#include "sim/virtual_clock.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Aligned to a cache line: its hot state (registers, virtual clock, the fast
// path's flags, the chips' marks) then sits on the same lines wherever the
// allocator puts it. Unaligned, its place followed the allocations made
// before it (the state folder's path among them), and a path of 20
// characters ran W 1.3 times slower than others.
class alignas(64) Simulator final : public platform::Port {
public:
    // Opens (and on first use makes) the state folder. On failure `error` says why.
    static std::unique_ptr<Simulator> open(const std::string& dir, std::string& error);
    ~Simulator() override;
    std::string name() const override { return "sim:" + folder_.dir(); }

    // Register accesses. Those of the bus (a clock edge: only the clock bit
    // of the data register changes; a data line change: only the pull bit of
    // control; the status sample) take a fast path while the bus is live,
    // nothing is logged or traced and every room is steady; everything else
    // takes the general path. Both run the same code for the status byte,
    // the clock's edges and the data line's changes: the fast path skips
    // only the log, the trace and the events that a steady room never has.
    void write_data(std::uint8_t v) override;
    void write_control(std::uint8_t v) override;
    std::uint8_t read_data() override;
    std::uint8_t read_control() override;
    std::uint8_t read_status() override;
    // The port as tolp's hardware backends use it, on the virtual clock: a
    // clock read costs clock_read_ns; a hold busy-waits, reading the clock
    // until it reads the hold's end plus one step of the clock (a read) or
    // later, and only then does the access come; each timed write is marked
    // by a clock read after it. These are the same accesses at the same times
    // as the ppdev and direct I/O backends make on a machine whose clock read
    // costs clock_read_ns, so that a run takes one bus time on every path.
    std::uint64_t clock_ns() override
    {
        pass_time(conf_.clock_read_ns);
        return clock_.now;
    }
    void hold_until_ns(std::uint64_t t) override { pass_time(busy_wait_end(t) - clock_.now); }
    // With no timed event before the access's mark, the bus's timed accesses
    // (a clock edge, a data line change, a status read) take the fast path at
    // once, with nothing to call on the way; else each step its own way. A
    // frob is one write of the control register from its copy, as the
    // kernel's parport_pc and the direct I/O backend keep one.
    std::uint64_t write_data_at(std::uint8_t v, std::uint64_t not_before) override;
    std::uint64_t frob_control_at(std::uint8_t mask, std::uint8_t value, std::uint64_t not_before) override;
    std::uint8_t read_status_at(std::uint64_t not_before) override;
    // The clock's pulse of a bit, with no timed event inside it: the chips
    // take both edges at its end, as nothing but its two writes changes the
    // bus in between. Anything else is two timed writes.
    Pulse pulse_data_at(std::uint8_t high, std::uint8_t low, std::uint64_t not_before, std::uint32_t high_ns) override;
    // The same with the status read while the clock is high: the chips'
    // output is as it was before the rise (a chip changes it only after a
    // fall), and the read is taken at its own time.
    PulseRead pulse_reading_at(std::uint8_t high, std::uint8_t low, std::uint64_t not_before,
                               std::uint64_t read_not_before, std::uint32_t high_ns) override;
    void frob_control(std::uint8_t mask, std::uint8_t value) override;
    // A wait reads the clock once for its deadline, then sleeps exactly, as
    // platform::real_wait_us does; a long one in steps of a second.
    void wait_ms(unsigned ms) override;
    void wait_us(unsigned us) override
    {
        pass_time(conf_.clock_read_ns);
        advance(static_cast<std::uint64_t>(us) * 1000ULL);
    }
    bool key_hit() override;
    bool close() override;

    // For tests and benchmarks.
    struct Access {
        char kind;          // 'w' write, 'r' read, 't' wait
        std::uint16_t reg;  // 0x378, 0x379, 0x37A; 0 for a wait
        std::uint8_t value;
        std::uint64_t at_ns;
    };
    void record_accesses(bool on)
    {
        log_on_ = on;
        update_path();
    }
    const std::vector<Access>& accesses() const { return log_; }
    void clear_accesses() { log_.clear(); }
    std::uint64_t now_ns() const { return clock_.now; }
    std::uint64_t reads() const { return reads_; }
    std::uint64_t writes() const { return writes_; }
    std::uint64_t page_writes() const { return chips_.page_writes(); }
    Chip* chip(int socket) { return chips_.chip(socket); }
    const ModuleConf& conf() const { return conf_; }
    std::uint64_t timing_violations(TimingKind kind) const { return chips_.violations(kind); }
    std::uint64_t timing_violations() const { return chips_.violations(); }
    // For a model of the machine around the port (the ppdev test double): time
    // that passes with no register access, what one access costs where the
    // machine's own clock times the accesses (module.conf's port_access_ns
    // otherwise), and whether the port has gone away.
    void wait_ns(std::uint64_t ns) { pass_time(ns); }
    void set_port_access_ns(std::uint64_t ns) { conf_.port_access_ns = ns; }
    bool port_gone() const { return dead_; }

private:
    Simulator() = default;
    // The steps of open().
    bool load_settings(std::string& error);
    bool load_chips(std::string& error);
    bool load_port_state(std::string& error);
    bool start_trace(std::string& error);

    [[gnu::always_inline]] inline void write_data_fast(std::uint8_t v);
    [[gnu::always_inline]] inline void write_control_fast(std::uint8_t v);
    [[gnu::always_inline]] inline std::uint8_t read_control_fast();
    [[gnu::always_inline]] inline std::uint8_t read_status_fast();
    // A data write that changes the clock bit alone, on the fast path.
    [[gnu::always_inline]] inline void clock_written(std::uint8_t v);
    // The code that both paths run, as templates on `fast`: the bus is live
    // (powered, programming, ready) and every room steady, which the
    // compiler may then take as known.
    //
    // The status register's byte at this moment.
    template <bool fast>
    std::uint8_t status();
    // The clock bit of the data register changed: the chips take the edge;
    // `old_line` is the data line as they saw it before.
    template <bool fast>
    void clock_changed(bool old_line);
    // What follows a clock fall that the chips took.
    template <bool fast>
    void after_clock_fell(bool old_line);
    // The data line changed from `old_line` to `line` with the clock as it is.
    template <bool fast>
    void data_line_changed(bool old_line, bool line);
    // A register write in programming mode: the edge or the data change it made.
    template <bool fast>
    void bus_events(bool old_scl, bool old_sda);
    // The data line as the chips see it, and as the status register reads
    // it; out of programming mode, the back side's stream.
    template <bool fast>
    bool sda() const
    {
        if constexpr (fast) return line_.as_chips_see<true>(regs_.pc_releases(), chips_, clock_.now);
        if (line_.stuck_low()) return false;
        const bool line = regs_.pc_releases();
        if (!regs_.powered()) return line;
        if (regs_.programming()) return line_.as_chips_see<false>(line, chips_, clock_.now);
        // The back side's stream: high while reset is held, and behind the cascade's end.
        return line && (!ready() || (regs_.data & lines::RESET) || chips_.stream_bit(stream_pos_));
    }
    template <bool fast>
    bool pc_sda() const
    {
        if constexpr (fast) return line_.as_port_reads<true>(regs_.pc_releases(), chips_, clock_.now);
        if (!regs_.programming()) return sda<false>();
        return line_.as_port_reads<false>(regs_.pc_releases(), chips_, clock_.now);
    }
    [[gnu::noinline]] void advance(std::uint64_t ns);
    // One register access: it takes port_access_ns; the target and the
    // simulated user act at their times.
    inline void tick();
    // Time that passes with no access (a clock read), events at their times.
    void pass_time(std::uint64_t ns)
    {
        clock_.now += ns;
        if (clock_.now >= clock_.next_event) timed_events();
    }
    // When a busy-wait for t that starts now ends: the first of the clock's
    // reads, one every clock_read_ns, that reads t plus one read or later;
    // now when t is 0 (no hold).
    std::uint64_t busy_wait_end(std::uint64_t t) const { return busy_wait_end(clock_.now, t); }
    std::uint64_t busy_wait_end(std::uint64_t from, std::uint64_t t) const
    {
        if (t == 0) return from;
        const std::uint64_t read = conf_.clock_read_ns, first = from + read, end = t + read;
        return first >= end ? first : first + (end - first + read - 1) / read * read;
    }
    [[gnu::noinline]] void timed_events();
    void update_next_event()
    {
        clock_.next_event =
            std::min({target_.next_event(), user_.signal_at(), dies_at_, host_stall_at_, line_.next_event()});
    }
    // The port goes away (dies_at_ms).
    void port_died();
    bool ready() const { return regs_.powered() && clock_.now >= ready_at_; }
    bool bus_live() const { return regs_.programming() && clock_.now >= ready_at_; }
    // The fast path is taken while the bus is live and nothing is logged or
    // traced, the port answers and every room that has faults of its own
    // says it is steady: the data line with no analogue effect or fault, the
    // chips that only count.
    void update_path()
    {
        slow_ = log_on_ || trace_.on() || dead_ || !line_.steady() || !chips_.steady();
        fast_ = live_ && !slow_;
    }
    void set_live(bool live)
    {
        live_ = live;
        fast_ = live_ && !slow_;
    }
    [[gnu::noinline]] void write_data_general(std::uint8_t v);
    [[gnu::noinline]] void write_control_general(std::uint8_t v);
    [[gnu::noinline]] std::uint8_t read_control_general();
    [[gnu::noinline]] std::uint8_t read_status_general();
    // The bus's accesses one register access at a time, each with its own
    // timed events; they give the clock when the last access landed.
    [[gnu::noinline]] std::uint64_t write_data_one_by_one(std::uint8_t v, std::uint64_t not_before);
    [[gnu::noinline]] std::uint64_t frob_control_one_by_one(std::uint8_t mask, std::uint8_t value,
                                                            std::uint64_t not_before);
    [[gnu::noinline]] std::uint8_t read_status_one_by_one(std::uint64_t not_before);
    [[gnu::noinline]] PulseRead pulse_reading_one_by_one(std::uint8_t high, std::uint8_t low, std::uint64_t not_before,
                                                         std::uint64_t read_not_before, std::uint32_t high_ns);
    [[gnu::noinline]] Pulse pulse_one_by_one(std::uint8_t high, std::uint8_t low, std::uint64_t not_before,
                                             std::uint32_t high_ns);
    // The rest of a control write that landed; it gives the clock.
    [[gnu::noinline]] std::uint64_t write_control_landed(std::uint8_t v);
    // A data line change while the clock is high: a START or a STOP.
    void data_edge(bool line);
    // Someone pulls the data line low: the PC or a chip.
    bool line_pulled() const { return !(regs_.pc_releases() && chips_.released()); }
    // After a change of who pulls the data line: a release starts its rise.
    void note_release(bool pulled_before);
    // The rise of a released line has come: the chips see it now.
    void line_rose();
    // A chip's output after a clock fall (its tAA) has come.
    void chip_output_settled();
    void power_changed();
    void log(char kind, std::uint16_t reg, std::uint8_t value)
    {
        if (log_on_) log_.push_back({kind, reg, value, clock_.now});
    }

    // What the state folder keeps of the run.
    void store_programmed_pages();
    void store_port_state();
    bool save(std::string& error);

    // The trace's lines, and their levels traced at `at`.
    std::uint32_t line_levels() const;
    void trace(std::uint64_t at)
    {
        if (trace_.on()) trace_.record(at, line_levels(), ready_at_);
    }

    ModuleConf conf_;
    Registers regs_;
    VirtualClock clock_;
    bool slow_ = false;  // update_path(): something takes every access the general way
    bool live_ = false;  // bus_live() as the last general access found it: powered, programming, ready
    bool fast_ = false;  // live_ and not slow_: the bus's accesses take the fast path
    std::uint64_t reads_ = 0, writes_ = 0;
    ChipBus chips_;
    std::uint64_t ready_at_ = NEVER;
    // The chips' power-on reset needs the power off this long.
    static constexpr std::uint64_t POWER_ON_RESET_OFF_NS = 1000000;
    bool chip_reset_pending_ = false;
    std::uint64_t powered_off_at_ = 0;
    std::uint64_t dies_at_ = NEVER;        // virtual ns, until the port has gone away
    std::uint64_t host_stall_at_ = NEVER;  // virtual ns, until the host has stalled
    DataLine line_;
    bool dead_ = false;
    std::uint32_t stream_pos_ = 0;  // the back side's bit in configuration mode
    Target target_;
    SimulatedUser user_;

    StateFolder folder_;
    Registers saved_;  // the registers as port.state holds them
    bool port_file_exists_ = false;
    bool chip_file_new_[2] = {false, false};

    bool log_on_ = false;
    std::vector<Access> log_;
    Trace trace_;
    bool closed_ = true;  // until open succeeds: a refused folder is left as it was
};

}  // namespace sim
