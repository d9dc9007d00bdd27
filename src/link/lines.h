// Port lines and power: the only code that reads and writes the port registers.
//
// Line map (data register 0x378, status 0x379, control 0x37A):
//   data 0-3 power (0x0F on) | data 4 reset | data 5 ACK / red LED | data 6 A2 / green LED
//   data 7 serial clock | status 3 ready | status 4 target reset | status 5 serial data in
//   status 7 target clock (reads 0 while the clock is high)
//   control 1 serial data out (1 pulls the line low) | control 2 write enable
#pragma once

#include <cstdint>

constexpr std::uint16_t LPT_DATA = 0x378;
constexpr std::uint16_t LPT_STATUS = 0x379;
constexpr std::uint16_t LPT_CONTROL = 0x37A;

extern std::uint8_t lptbyte;  // shadow of the data register

void tolp_outp(std::uint16_t port, std::uint8_t outbyte);
std::uint8_t tolp_inp(std::uint16_t port);
void outbase(std::uint8_t basebyte);
std::uint8_t inbase();

void tolp_rst(std::uint8_t level);
void tolp_a2(std::uint8_t level);
void tolp_wrenable(std::uint8_t enabled);
void tolp_toggle_clk();
void tolp_powerdown();
int tolp_powerup();
void tolp_pgmmode();

// Waits, through the port backend (virtual time on the simulator).
void tolp_wait_ms(unsigned ms);
void tolp_wait_s(unsigned s);
// The short pause after a released data line: four passes of a loop the
// optimiser cannot remove.
void tolp_short_pause();
// Optional extra delay after each bus line change (TOLP_BIT_DELAY_US).
void tolp_line_delay();
