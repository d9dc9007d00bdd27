// The two-wire serial bus driven bit by bit on the lines line::clock,
// line::data_out and line::data_in.
// Address bytes go most significant bit first, data bytes least significant first.
#pragma once

#include "link/bus_timing.h"

#include <cstdint>

// The timing the bus keeps (standard until set).
void tolp_set_bus_timing(const BusTiming& timing);

namespace devlink {
// The time a released data line takes to read high on this port's cable,
// measured by the bus check (tolp_bus_fault) or set (TOLP_RISE_NS). Every
// hold that begins at a release of the line (data setup, the sample after
// the clock falls, START and STOP setup) is the profile's minimum plus it;
// the profile none keeps no floor at all.
void set_line_rise_ns(std::uint32_t ns);
// A rise that the user set: the bus check then does not measure one.
void fix_line_rise_ns(std::uint32_t ns);
std::uint32_t line_rise_ns();
// Prints the rise the run uses on the console when the bus check is made.
void show_line_rise(bool on);
}  // namespace devlink

void tolp_write_bit(std::uint8_t bit);
void tolp_write_startbit();
void tolp_write_stopbit();
void tolp_write_data_byte(std::uint8_t wrbyte);
int tolp_write_addressbyte(std::uint8_t wrbyte);
// Device address and three memory-address bytes; up to 500 attempts on the
// device address, 1 ms apart (this is also the wait for a write cycle).
int tolp_write_address(std::uint8_t addrbyte, std::uint8_t ab2, std::uint8_t ab1, std::uint8_t ab0);
// Acknowledge polling: addresses the chip until it answers (its write cycle is
// over), with the same attempts, then a STOP. 1 when it answered.
int tolp_poll_chip(std::uint8_t addrbyte);
std::uint8_t tolp_read_bit();
std::uint8_t tolp_read_data_byte();

constexpr int ADDRESS_ATTEMPTS = 500;

// A device address that no chip of the module answers.
constexpr std::uint8_t UNUSED_DEVICE_ADDRESS = 0x30;

// Whether the bus works at all, before anything read on it is believed (as
// Linux i2c-algo-bit's test_bus checks): released, the data line reads high;
// driven low, it reads low; an unused device address is not acknowledged. A
// port that reads 0 everywhere (no module, a port that went away) would
// otherwise acknowledge every address and read every byte as 0x00. Returns
// nullptr when it works, or what failed. Call with the module in
// programming mode and the clock low. When the bus works, the data line's
// rise is measured (the longest of a few releases).
const char* tolp_bus_fault();
