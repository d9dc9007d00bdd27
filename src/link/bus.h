// The two-wire serial bus driven bit by bit on the lines line::clock,
// line::data_out and line::data_in.
// Address bytes go most significant bit first, data bytes least significant first.
#pragma once

#include "link/bus_timing.h"

#include <cstdint>

// The timing the bus keeps (standard until set).
void tolp_set_bus_timing(const BusTiming& timing);
const BusTiming& tolp_bus_timing();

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
