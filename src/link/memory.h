// The module's memory: identification of both sockets, 128-byte page writes,
// sequential reads, and one linear address space over both sockets (socket 0
// first) for the long read and write.
//
// The link layer's failures: the original interface's C-style returns (1 or
// 0, a device identifier or 0xFFFF, after the device layer's report on
// standard output); beyond them a result (devlink::SocketId, devlink::Probe,
// devlink::Proof). A port that went away throws platform::PortFailure
// through any line operation.
#pragma once

#include <cstdint>

extern std::uint32_t dev0size;
extern std::uint32_t dev1size;

constexpr std::uint8_t SOCKET0_ADDRESS = 0xA6;
constexpr std::uint8_t SOCKET1_ADDRESS = 0xAE;
constexpr std::uint16_t NO_CHIP = 0xFFFF;

namespace devlink {
// The device link's error report: "\nTolp Error: <text>\n" on standard output.
void print_error(const char* text);

// Powers the module down and forgets the socket sizes: the memories must be
// identified again before the next long read or write.
void module_powerdown();
}  // namespace devlink

// The identifier of the chip at a device address: 0xF71E, or NO_CHIP for an
// empty socket and for a chip that cannot be identified.
int tolp_devid(std::uint8_t devid);
// The chip's name into buffer (16 bytes), "" for NO_CHIP or an unknown chip.
void tolp_device_by_id(std::uint16_t devid, char* buffer);
std::uint32_t tolp_size_by_id(std::uint16_t devid);
int tolp_write_block(std::uint8_t devid, std::uint32_t address, const std::uint8_t* data128);
namespace devlink {
// Waits, by acknowledge polling, until the chip of the last page write has
// finished programming it: the module may then lose power without a torn page.
void finish_write_cycle();

// Whether a page write may still be programming (its write cycle not yet
// polled to its end).
bool write_cycle_pending();
// After a write that failed: names on the console the page still in its
// write cycle, if one is, which finish_write_cycle() then tells the end of.
void report_pending_write_cycle();
// The longest write cycle a chip may take, which a run that cannot poll
// (its port failed) waits out before it cuts the power.
constexpr unsigned LONGEST_WRITE_CYCLE_MS = 10;
}  // namespace devlink
int tolp_read(std::uint8_t devid, std::uint32_t address, std::uint32_t bytes, std::uint8_t* buffer);
int tolp_read_long(std::uint8_t* buffer, std::uint32_t address, std::uint32_t bytes);
int tolp_write_long(std::uint32_t address, const std::uint8_t* buffer, std::uint32_t bytes);

namespace devlink {

// A socket's identification: the identifier tolp_devid gives, and whether a
// chip answered that could not be identified (after its report). An empty
// socket is no fault.
struct SocketId {
    std::uint16_t devid;
    bool unidentified;
};
SocketId identify_socket(std::uint8_t devid);
// The chip's name, as tolp_device_by_id; false (after the report) when the
// identifier names no chip this tool knows.
bool name_chip(std::uint16_t devid, char* buffer);

}  // namespace devlink
