// The simulator's port registers: every access a backend makes, the fast
// path that most of a bus run takes (no log, no trace, every room steady,
// nothing due) and the general path, with what each access does to the
// module's lines. Both paths run the same code for what an access does to
// the bus; the fast one is that code with the steady rooms known.
#include "sim/simulator.h"

#include <algorithm>

namespace sim {

// Charges one port access to the virtual clock. The accesses call it first, so an access takes
// effect at the end of its cost, not at the start.
void Simulator::tick() { pass_time(conf_.port_access_ns); }

template <bool fast>
std::uint8_t Simulator::status()
{
    const bool bus = fast || (regs_.programming() && ready());
    std::uint8_t s = fast || ready() ? lines::READY : 0;
    if (target_.reset()) s |= lines::TARGET_RESET;
    bool line = pc_sda<fast>();
    // A sample before the chips' output is valid is counted; a strict chip's
    // line then still shows the bit it drove before the fall.
    if (bus && !regs_.clock() && chips_.sample_too_soon(clock_.now) && chips_.strict())
        line = line_.as_driven_before_the_fall(regs_.pc_releases(), chips_);
    if (line) s |= lines::DATA;
    if (!target_.clock_high()) s |= lines::TARGET_CLOCK_LOW;
    if (!fast && dead_) s = 0;
    return s;
}

template <bool fast>
void Simulator::clock_changed(bool old_line)
{
    const bool line = sda<fast>();
    const bool strict = !fast && chips_.strict();
    if (regs_.clock()) {  // a rise changes no chip's output: the line stays as it was
        strict ? chips_.clock_rose<true>(clock_.now, line) : chips_.clock_rose<false>(clock_.now, line);
        return;
    }
    strict ? chips_.clock_fell<true>(clock_.now) : chips_.clock_fell<false>(clock_.now);
    after_clock_fell<fast>(old_line);
}

template <bool fast>
void Simulator::after_clock_fell(bool old_line)
{
    if constexpr (!fast) {  // a steady line has no tAA and no fall time
        line_.clock_fell(clock_.now, chips_.talking_socket());
        update_next_event();
    }
    chips_.mark_data_line(clock_.now, old_line, sda<fast>());
}

template <bool fast>
void Simulator::data_line_changed(bool old_line, bool line)
{
    if (regs_.clock()) {
        data_edge(line);
    } else if (!fast && line_.chips_see_clock_high(clock_.now)) {
        // The chips still see the clock high: to them this is a START or a
        // STOP, which a strict chip takes as one.
        chips_.data_change_before_clock_fell();
        if (chips_.strict()) data_edge(line);
    }
    chips_.mark_data_line(clock_.now, old_line, sda<fast>());
}

template <bool fast>
void Simulator::bus_events(bool old_scl, bool old_sda)
{
    if (!fast && !ready()) return;
    if (regs_.clock() != old_scl)
        clock_changed<fast>(old_sda);
    else if (const bool line = sda<fast>(); line != old_sda)
        data_line_changed<fast>(old_sda, line);
}

void Simulator::write_data_fast(std::uint8_t v)
{
    tick();
    ++writes_;
    if (!fast_ || ((regs_.data ^ v) & ~lines::CLOCK)) return write_data_general(v);
    clock_written(v);
}

void Simulator::clock_written(std::uint8_t v)
{
    // Only the clock may have changed, and a clock edge leaves the line as it was.
    const bool old_scl = regs_.clock();
    regs_.data = v;
    if (regs_.clock() != old_scl) clock_changed<true>(sda<true>());
}

void Simulator::write_control_fast(std::uint8_t v)
{
    tick();
    ++writes_;
    if (!fast_ || ((regs_.control ^ v) & ~lines::PULL_DATA)) return write_control_general(v);
    const bool old_line = sda<true>();
    regs_.control = v;
    bus_events<true>(regs_.clock(), old_line);
}

std::uint8_t Simulator::read_control_fast()
{
    tick();
    ++reads_;
    // Reading this register does not touch the chips, so the test is slow_ and not the
    // stricter-looking fast_ of the other accesses.
    return slow_ ? read_control_general() : regs_.control;
}

std::uint8_t Simulator::read_status_fast()
{
    tick();
    ++reads_;
    if (!fast_) return read_status_general();
    return status<true>();
}

void Simulator::write_data(std::uint8_t v) { write_data_fast(v); }

void Simulator::write_control(std::uint8_t v) { write_control_fast(v); }

std::uint8_t Simulator::read_control() { return read_control_fast(); }

std::uint8_t Simulator::read_status() { return read_status_fast(); }

void Simulator::wait_ms(unsigned ms)
{
    // Pieces of one second keep ms * 1000 within an unsigned: with 32 bits it would wrap above
    // 4294967 ms. 2500 ms becomes two waits of a second and one of 500000 us.
    for (; ms > 1000; ms -= 1000) wait_us(1000000);
    wait_us(ms * 1000);
}

std::uint64_t Simulator::write_data_at(std::uint8_t v, std::uint64_t not_before)
{
    const std::uint64_t landed = busy_wait_end(not_before) + conf_.port_access_ns;
    const std::uint64_t marked = landed + conf_.clock_read_ns;
    if (!fast_ || marked >= clock_.next_event || ((regs_.data ^ v) & ~lines::CLOCK)) [[unlikely]]
        return write_data_one_by_one(v, not_before);
    clock_.now = landed;
    ++writes_;
    clock_written(v);
    clock_.now = marked;
    return marked;
}

std::uint64_t Simulator::write_data_one_by_one(std::uint8_t v, std::uint64_t not_before)
{
    hold_until_ns(not_before);
    write_data_fast(v);
    return clock_ns();
}

std::uint64_t Simulator::frob_control_at(std::uint8_t mask, std::uint8_t value, std::uint64_t not_before)
{
    const std::uint64_t landed = busy_wait_end(not_before) + conf_.port_access_ns;
    const std::uint64_t marked = landed + conf_.clock_read_ns;
    if (!fast_ || marked >= clock_.next_event) [[unlikely]]
        return frob_control_one_by_one(mask, value, not_before);
    clock_.now = landed;
    ++writes_;
    const auto v = static_cast<std::uint8_t>((regs_.control & ~mask) | (value & mask));
    if ((regs_.control ^ v) & ~lines::PULL_DATA) [[unlikely]]
        return write_control_landed(v);
    const bool old_line = sda<true>();
    regs_.control = v;
    if (regs_.clock()) [[unlikely]] {  // a START or a STOP
        bus_events<true>(true, old_line);
        return clock_ns();
    }
    bus_events<true>(false, old_line);  // a data bit, set while the clock is low
    clock_.now = marked;
    return marked;
}

std::uint8_t Simulator::read_status_at(std::uint64_t not_before)
{
    const std::uint64_t landed = busy_wait_end(not_before) + conf_.port_access_ns;
    if (!fast_ || landed >= clock_.next_event) [[unlikely]]
        return read_status_one_by_one(not_before);
    clock_.now = landed;
    ++reads_;
    return status<true>();
}

Simulator::Pulse Simulator::pulse_data_at(std::uint8_t high, std::uint8_t low, std::uint64_t not_before,
                                          std::uint32_t high_ns)
{
    const std::uint64_t read = conf_.clock_read_ns;
    const std::uint64_t up = busy_wait_end(not_before) + conf_.port_access_ns;
    const std::uint64_t down = busy_wait_end(up + read, up + read + high_ns) + conf_.port_access_ns;
    if ((regs_.data ^ high) != lines::CLOCK || low != regs_.data || regs_.clock() || !fast_ ||
        down + read >= clock_.next_event) [[unlikely]]
        return pulse_one_by_one(high, low, not_before, high_ns);
    // The data register is `low` again at its end, and the clock's edges do
    // not change the line.
    const bool line = sda<true>();
    writes_ += 2;
    chips_.pulse(up, down, line);  // its two edges, by chips that only count
    clock_.now = down;
    after_clock_fell<true>(line);
    const Pulse marks{up + read, down + read};
    clock_.now = marks.down;
    return marks;
}

Simulator::PulseRead Simulator::pulse_reading_at(std::uint8_t high, std::uint8_t low, std::uint64_t not_before,
                                                 std::uint64_t read_not_before, std::uint32_t high_ns)
{
    const std::uint64_t read = conf_.clock_read_ns, access = conf_.port_access_ns;
    const std::uint64_t up = busy_wait_end(not_before) + access, up_mark = up + read;
    const std::uint64_t sampled = busy_wait_end(up_mark, std::max(up_mark, read_not_before)) + access;
    const std::uint64_t down = busy_wait_end(sampled, up_mark + high_ns) + access;
    if ((regs_.data ^ high) != lines::CLOCK || low != regs_.data || regs_.clock() || !fast_ ||
        down + read >= clock_.next_event) [[unlikely]]
        return pulse_reading_one_by_one(high, low, not_before, read_not_before, high_ns);
    clock_.now = sampled;
    regs_.data = high;
    const std::uint8_t status = this->status<true>();
    regs_.data = low;
    ++reads_;
    writes_ += 2;
    const bool line = sda<true>();
    chips_.pulse(up, down, line);
    clock_.now = down;
    after_clock_fell<true>(line);
    clock_.now = down + read;
    return {{up_mark, down + read}, status};
}

Simulator::PulseRead Simulator::pulse_reading_one_by_one(std::uint8_t high, std::uint8_t low, std::uint64_t not_before,
                                                         std::uint64_t read_not_before, std::uint32_t high_ns)
{
    return Port::pulse_reading_at(high, low, not_before, read_not_before, high_ns);
}

void Simulator::frob_control(std::uint8_t mask, std::uint8_t value)
{
    // The old bits come from the simulator's own copy of the register, so no port read is counted
    // or charged.
    write_control_fast(static_cast<std::uint8_t>((regs_.control & ~mask) | (value & mask)));
}

std::uint64_t Simulator::frob_control_one_by_one(std::uint8_t mask, std::uint8_t value, std::uint64_t not_before)
{
    hold_until_ns(not_before);
    frob_control(mask, value);
    return clock_ns();
}

std::uint8_t Simulator::read_status_one_by_one(std::uint64_t not_before)
{
    hold_until_ns(not_before);
    return read_status_fast();
}

Simulator::Pulse Simulator::pulse_one_by_one(std::uint8_t high, std::uint8_t low, std::uint64_t not_before,
                                             std::uint32_t high_ns)
{
    // The qualified name matters: a plain pulse_data_at would be this class's own, which would
    // come back here without end.
    return Port::pulse_data_at(high, low, not_before, high_ns);
}

std::uint64_t Simulator::write_control_landed(std::uint8_t v)
{
    write_control_general(v);
    return clock_ns();
}

void Simulator::power_changed()
{
    // A dip shorter than POWER_ON_RESET_OFF_NS does not reset the chips' logic:
    // they come back as they were. A longer one resets them, when the power
    // returns or the run ends. A page in its write cycle is torn at the loss.
    if (regs_.powered()) {
        if (chip_reset_pending_ && clock_.now - powered_off_at_ >= POWER_ON_RESET_OFF_NS)
            chips_.power_reset(clock_.now);
        chip_reset_pending_ = false;
    } else {
        chips_.power_lost(clock_.now);  // a page in its write cycle is torn now
        chip_reset_pending_ = true;
        powered_off_at_ = clock_.now;
    }
    store_programmed_pages();
    store_port_state();
    if (regs_.powered()) {
        // NEVER is tested first because multiplying it would wrap to an ordinary time. The default
        // of 10 ms makes the module ready 10000000 ns from now.
        ready_at_ = conf_.ready_after_ms == NEVER ? NEVER : clock_.now + conf_.ready_after_ms * 1000000ULL;
        stream_pos_ = 0;
        target_.power_on(clock_.now);
    } else {
        ready_at_ = NEVER;
        target_.final_edge(regs_.pc_releases());
    }
    // The fast paths compare against clock_.next_event, so it has to follow each change of
    // ready_at_.
    update_next_event();
}

void Simulator::data_edge(bool line)
{
    chips_.data_edge(clock_.now, line);
    if (chips_.pages_to_store()) store_programmed_pages();
}

void Simulator::note_release(bool pulled_before)
{
    if (!regs_.programming()) return;
    const bool pulled = line_pulled();
    if (!pulled_before || pulled) return;
    line_.released(clock_.now);
    update_next_event();
}

void Simulator::line_rose()
{
    const std::uint64_t at = line_.take_rise();
    if (!regs_.programming() || !ready() || !sda<false>()) return;
    const std::uint64_t now = clock_.now;
    clock_.now = at;                     // the chips see the change when it came
    if (regs_.clock()) data_edge(true);  // a STOP, if the clock is still high
    chips_.mark_data_line(clock_.now, false, true);
    clock_.now = now;
}

void Simulator::chip_output_settled()
{
    const std::uint64_t at = line_.take_settle();
    if (!regs_.programming()) return;
    const bool before = regs_.pc_releases() && chips_.released_before_fall();
    const bool after = regs_.pc_releases() && chips_.released();
    if (before == after) return;
    const std::uint64_t now = clock_.now;
    clock_.now = at;  // the change came then
    chips_.mark_data_line(at, before, after);
    note_release(!before);
    clock_.now = now;
}

void Simulator::write_data_general(std::uint8_t v)
{
    log('w', lines::DATA_REGISTER, v);
    if (dead_) return;  // lost with the port
    const bool old_power = regs_.powered();
    const bool old_scl = regs_.clock();
    const bool old_sda = sda<false>();
    const bool pulled_before = line_pulled();
    regs_.data = v;
    if (regs_.powered() != old_power) power_changed();
    if (regs_.configuration()) {
        if (regs_.data & lines::RESET)
            stream_pos_ = 0;
        else if (!old_scl && regs_.clock())
            ++stream_pos_;
    }
    if (regs_.programming()) bus_events<false>(old_scl, old_sda);
    note_release(pulled_before);
    trace(clock_.now);
    set_live(bus_live());
}

void Simulator::write_control_general(std::uint8_t v)
{
    log('w', lines::CONTROL_REGISTER, v);
    if (dead_) return;
    const bool old_sda = sda<false>();
    const bool pulled_before = line_pulled();
    regs_.control = v;
    if (regs_.programming()) bus_events<false>(regs_.clock(), old_sda);
    note_release(pulled_before);
    trace(clock_.now);
    set_live(bus_live());
}

std::uint8_t Simulator::read_data()
{
    tick();
    ++reads_;
    if (dead_) return 0;  // a port that went away reads 0 everywhere
    log('r', lines::DATA_REGISTER, regs_.data);
    return regs_.data;
}

std::uint8_t Simulator::read_control_general()
{
    if (dead_) return 0;
    log('r', lines::CONTROL_REGISTER, regs_.control);
    return regs_.control;
}

std::uint8_t Simulator::read_status_general()
{
    const std::uint8_t s = status<false>();
    log('r', lines::STATUS_REGISTER, s);
    trace(clock_.now);
    return s;
}

}  // namespace sim
