// The two-wire serial bus driven bit by bit on the lines line::clock,
// line::data_out and line::data_in.
// Address bytes go most significant bit first, data bytes least significant first.
#pragma once

#include "link/bus_state.h"

#include <cstdint>

void tolp_write_bit(std::uint8_t bit);
void tolp_write_startbit();
void tolp_write_stopbit();
void tolp_write_data_byte(std::uint8_t wrbyte);
int tolp_write_addressbyte(std::uint8_t wrbyte);
// Device address and three memory-address bytes. The device address is sent
// until a chip acknowledges it, for about half a second (as 500 attempts
// 1 ms apart took): at once, then every 1 ms, and for the chip whose page is
// in its write cycle every 100 us from the cycle's nominal 5 ms on (this is
// also the wait for a write cycle).
int tolp_write_address(std::uint8_t addrbyte, std::uint8_t ab2, std::uint8_t ab1, std::uint8_t ab0);
namespace devlink {
// Acknowledge polling: addresses the chip until it answers (its write cycle is
// over), with the same attempts, then a STOP. 1 when it answered.
int poll_chip(std::uint8_t addrbyte);
}  // namespace devlink
std::uint8_t tolp_read_bit();
std::uint8_t tolp_read_data_byte();

constexpr int ADDRESS_ATTEMPTS = 500;

// A device address that no chip of the module answers.
constexpr std::uint8_t UNUSED_DEVICE_ADDRESS = 0x30;

namespace devlink {
// Whether the bus works at all, before anything read on it is believed (as
// Linux i2c-algo-bit's test_bus checks): released, the data line reads high;
// driven low, it reads low; an unused device address is not acknowledged. A
// port that reads 0 everywhere (no module, a port that went away) would
// otherwise acknowledge every address and read every byte as 0x00. Returns
// nullptr when it works, or what failed. Call with the module in
// programming mode and the clock low. When the bus works, the data line's
// rise is measured (the longest of a few releases).
const char* bus_fault();
}  // namespace devlink
