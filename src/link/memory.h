// The module's memory: identification of both sockets, 128-byte page writes,
// sequential reads, and one linear address space over both sockets (socket 0
// first) for the long read and write.
#pragma once

#include <cstdint>

extern std::uint32_t dev0size;
extern std::uint32_t dev1size;

constexpr std::uint8_t SOCKET0_ADDRESS = 0xA6;
constexpr std::uint8_t SOCKET1_ADDRESS = 0xAE;
constexpr std::uint16_t NO_CHIP = 0xFFFF;

// Set when an identification found a chip it could not identify (reported
// through tolp_print_error); an empty socket does not set it.
extern bool tolp_identification_failed;

// The device link's error report: "\nTolp Error: <text>\n" on standard output.
void tolp_print_error(const char* text);

// Powers the module down and forgets the socket sizes: the memories must be
// identified again before the next long read or write.
void tolp_module_powerdown();

int tolp_devid(std::uint8_t devid);
void tolp_device_by_id(std::uint16_t devid, char* buffer);
std::uint32_t tolp_size_by_id(std::uint16_t devid);
int tolp_write_block(std::uint8_t devid, std::uint32_t address, const std::uint8_t* data128);
// Waits, by acknowledge polling, until the chip of the last page write has
// finished programming it: the module may then lose power without a torn page.
void tolp_finish_write_cycle();
int tolp_read(std::uint8_t devid, std::uint32_t address, std::uint32_t bytes, std::uint8_t* buffer);
int tolp_read_long(std::uint8_t* buffer, std::uint32_t address, std::uint32_t bytes);
int tolp_write_long(std::uint32_t address, const std::uint8_t* buffer, std::uint32_t bytes);
