// link: the device link toward the module's memories. This file: the port
// lines and power, the only code that reads and writes the port registers.
#pragma once

#include "base/interrupt.h"
#include "link/bus_state.h"
#include "link/line_map.h"
#include "platform/port.h"

#include <cstdint>

constexpr std::uint16_t LPT_DATA = 0x378;
constexpr std::uint16_t LPT_STATUS = 0x379;
constexpr std::uint16_t LPT_CONTROL = 0x37A;

extern std::uint8_t lptbyte;  // shadow of the data register

void tolp_outp(std::uint16_t port, std::uint8_t outbyte);
std::uint8_t tolp_inp(std::uint16_t port);
void outbase(std::uint8_t basebyte);
std::uint8_t inbase();

namespace devlink {
// Sets one output line: a data-register line through lptbyte, a control line
// through the port's frob (the other control bits kept).
void set_line(const PortLine& l, bool level);

// The open port; on first use without one a quiet attempt that never waits
// or prints.
inline platform::Port* current_port()
{
    platform::Port* p = platform::port_current();
    return p ? p : platform::port_open_quiet();
}

// The bus's timed forms, inline as they run for every bit, on the port the
// bus looked up (nullptr: no port, nothing is done): the access lands no
// earlier than not_before; the change of a data or control register line
// (known when compiled) returns the clock when it landed; the read is of a
// status line.
template <const PortLine& l>
inline std::uint64_t set_line_at(platform::Port* p, bool level, std::uint64_t not_before)
{
    base::interrupt_point();
    if (!p) return 0;
    if constexpr (l.reg == PortRegister::data) {
        lptbyte = level != l.inverted ? static_cast<std::uint8_t>(lptbyte | l.mask)
                                      : static_cast<std::uint8_t>(lptbyte & ~l.mask);
        return p->write_data_at(lptbyte, not_before);
    } else {
        return p->frob_control_at(l.mask, level != l.inverted ? l.mask : 0, not_before);
    }
}

inline bool read_line_at(platform::Port* p, const PortLine& l, std::uint64_t not_before)
{
    base::interrupt_point();
    return line_level(p ? p->read_status_at(not_before) : 0xFF, l);
}
// Reads the register of `l` and gives the line's level.
bool read_line(const PortLine& l);

// Throws PortFailure when the port no longer answers as a working one: the
// data register does not read back what was last written to it (a port that
// went away reads 0 under the kernel's dead operations, a PCI card that is
// gone reads 0xFF), or the port's device is gone. What such a port reads must
// never be taken for data. `moved_elsewhere` names data bits that are written
// around lptbyte (the ACK of passthrough).
void check_port_answers(std::uint8_t moved_elsewhere = 0);
[[noreturn, gnu::cold]] void data_read_back_failed(std::uint8_t seen);
// The same test on a data register value the caller has just read, inline as
// passthrough makes it on every pass (no port: nothing to test).
inline void check_data_read_back(std::uint8_t seen, std::uint8_t moved_elsewhere)
{
    if (((seen ^ lptbyte) & ~moved_elsewhere) != 0 && platform::port_current()) [[unlikely]]
        data_read_back_failed(seen);
}
}  // namespace devlink

void tolp_rst(std::uint8_t level);
void tolp_a2(std::uint8_t level);
void tolp_wrenable(std::uint8_t enabled);
void tolp_toggle_clk();
void tolp_powerdown();
// Powers the module up and waits for its ready line (up to 3 s); 1 when it
// came. A module found powered gets a real power-on reset first: control 0
// (the write-enable line can feed the module through its input), then held
// unpowered for POWER_OFF_MS and until its ready line drops (at most
// READY_DROP_MS more; a warning when it never does). READY_TO_WRITE_MS pass
// after ready before anything else goes on the bus.
int tolp_powerup();
constexpr unsigned POWER_OFF_MS = 100;
constexpr unsigned READY_DROP_MS = 900;
constexpr unsigned READY_TO_WRITE_MS = 10;
// Reset, write-enable and A2 are held this long after a change before the
// next access, as the bus's phases are: the module's logic sees each level.
constexpr std::uint32_t MODE_LINE_HOLD_NS = 5000;
void tolp_pgmmode();

namespace devlink {
// Waits, through the port backend (virtual time on the simulator).
void wait_ms(unsigned ms);
void wait_us(unsigned us);
void wait_s(unsigned s);
// The short pause after a released data line: four passes of a loop the
// optimiser cannot remove.
void short_pause();
}  // namespace devlink
namespace devlink {
// The extra delay after each bus line change (TOLP_BIT_DELAY_US): 0, the
// default, for none.
void wait_line_delay();
inline void line_delay()
{
    if (bus().settings.line_delay_us) wait_line_delay();
}

// The data register with line `l` high and with it low, for a pulse of it:
// the low one, where the pulse ends, is kept as lptbyte.
struct PulseLevels {
    std::uint8_t high, low;
};
template <const PortLine& l>
inline PulseLevels pulse_levels()
{
    static_assert(l.reg == PortRegister::data && !l.inverted);
    const PulseLevels levels{static_cast<std::uint8_t>(lptbyte | l.mask), static_cast<std::uint8_t>(lptbyte & ~l.mask)};
    lptbyte = levels.low;
    return levels;
}

// A pulse of a data-register line that rests low (the clock): up no earlier
// than `up_not_before`, down `high_ns` after it landed, each change held for
// the extra delay; `up` and `down` get the landing times.
template <const PortLine& l>
inline void pulse_line_at(platform::Port* p, std::uint64_t up_not_before, std::uint32_t high_ns, std::uint64_t& up,
                          std::uint64_t& down)
{
    base::interrupt_point();
    if (!p) return;
    const auto [high, low] = pulse_levels<l>();
    if (bus().settings.line_delay_us) [[unlikely]] {
        up = p->write_data_at(high, up_not_before);
        wait_line_delay();
        down = p->write_data_at(low, up + high_ns);
        wait_line_delay();
        return;
    }
    const platform::Port::Pulse landed = p->pulse_data_at(high, low, up_not_before, high_ns);
    up = landed.up;
    down = landed.down;
}

// The same pulse with line `in` read while the clock is high, after the rise
// and no earlier than `read_not_before`: gives its level.
template <const PortLine& l>
inline bool pulse_line_reading_at(platform::Port* p, std::uint64_t up_not_before, std::uint64_t read_not_before,
                                  std::uint32_t high_ns, const PortLine& in, std::uint64_t& up, std::uint64_t& down)
{
    base::interrupt_point();
    if (!p) return line_level(0xFF, in);
    const auto [high, low] = pulse_levels<l>();
    if (bus().settings.line_delay_us) [[unlikely]] {
        up = p->write_data_at(high, up_not_before);
        wait_line_delay();
        const bool level = line_level(p->read_status_at(up > read_not_before ? up : read_not_before), in);
        down = p->write_data_at(low, up + high_ns);
        wait_line_delay();
        return level;
    }
    const platform::Port::PulseRead landed = p->pulse_reading_at(high, low, up_not_before, read_not_before, high_ns);
    up = landed.pulse.up;
    down = landed.pulse.down;
    return line_level(landed.status, in);
}
}  // namespace devlink
