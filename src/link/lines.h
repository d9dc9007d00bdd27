// link: the device link toward the module's memories. This file: the port
// lines and power, the only code that reads and writes the port registers.
#pragma once

#include "link/line_map.h"

#include <cstdint>

constexpr std::uint16_t LPT_DATA = 0x378;
constexpr std::uint16_t LPT_STATUS = 0x379;
constexpr std::uint16_t LPT_CONTROL = 0x37A;

extern std::uint8_t lptbyte;  // shadow of the data register

void tolp_outp(std::uint16_t port, std::uint8_t outbyte);
std::uint8_t tolp_inp(std::uint16_t port);
void outbase(std::uint8_t basebyte);
std::uint8_t inbase();

// Sets one output line: a data-register line through lptbyte, a control line
// through the port's frob (the other control bits kept).
void tolp_set_line(PortLine l, bool level);

// The port's clock (ns), and a hold until it reaches t: what the bus timing
// is kept by.
std::uint64_t tolp_clock_ns();
void tolp_hold_until_ns(std::uint64_t t);
// The bus's timed forms: the access lands no earlier than not_before; the
// line change returns the clock when it landed. A status-register line only.
std::uint64_t tolp_set_line_at(PortLine l, bool level, std::uint64_t not_before);
bool tolp_line_at(PortLine l, std::uint64_t not_before);
// Reads the register of `l` and gives the line's level.
bool tolp_line(PortLine l);

void tolp_rst(std::uint8_t level);
void tolp_a2(std::uint8_t level);
void tolp_wrenable(std::uint8_t enabled);
void tolp_toggle_clk();
void tolp_powerdown();
// Powers the module up and waits for its ready line (up to 3 s); 1 when it
// came. A module found powered is first held unpowered for POWER_OFF_MS, and
// READY_TO_WRITE_MS pass after ready before anything else goes on the bus.
int tolp_powerup();
constexpr unsigned POWER_OFF_MS = 100;
constexpr unsigned READY_TO_WRITE_MS = 10;
void tolp_pgmmode();

// Waits, through the port backend (virtual time on the simulator).
void tolp_wait_ms(unsigned ms);
void tolp_wait_s(unsigned s);
// The short pause after a released data line: four passes of a loop the
// optimiser cannot remove.
void tolp_short_pause();
// The extra delay after each bus line change (TOLP_BIT_DELAY_US): 0, the
// default, for none.
extern unsigned g_line_delay_us;
void tolp_wait_line_delay();
inline void tolp_line_delay()
{
    if (g_line_delay_us) tolp_wait_line_delay();
}
void tolp_set_line_delay_us(unsigned us);
