// The module's lines on the parallel port: the register and bit that carries
// each line, its sense, and its pin of the PC's DB-25 connector (ground on
// pins 18 to 25). The data register is 0x378, status 0x379, control 0x37A.
#pragma once

#include <cstdint>

namespace devlink {

enum class PortRegister : std::uint8_t { data, status, control };

struct PortLine {
    PortRegister reg;
    std::uint8_t mask;
    // The bit is set while the line is low: the port inverts it, or setting it
    // pulls the line low.
    bool inverted;
};

namespace line {
// Outputs in the data register (D0 to D7 on pins 2 to 9).
inline constexpr PortLine power{PortRegister::data, 0x0F, false};    // D0-D3, pins 2-5, all four: module powered
inline constexpr PortLine reset{PortRegister::data, 0x10, false};    // D4, pin 6
inline constexpr PortLine ack_led{PortRegister::data, 0x20, false};  // D5, pin 7: ACK toward a target, red LED
inline constexpr PortLine a2_led{PortRegister::data, 0x40, false};   // D6, pin 8: A2, green LED
inline constexpr PortLine clock{PortRegister::data, 0x80, false};    // D7, pin 9: the serial clock
// Inputs in the status register.
inline constexpr PortLine ready{PortRegister::status, 0x08, false};         // nError, pin 15
inline constexpr PortLine target_reset{PortRegister::status, 0x10, false};  // Select, pin 13
inline constexpr PortLine data_in{PortRegister::status, 0x20, false};       // PaperOut, pin 12: the serial data line
inline constexpr PortLine target_clock{PortRegister::status, 0x80, true};   // Busy, pin 11: reads 0 while high
// Outputs in the control register.
inline constexpr PortLine data_out{PortRegister::control, 0x02,
                                   true};  // nAutoFeed, pin 14: set pulls the data line low
inline constexpr PortLine write_enable{PortRegister::control, 0x04, false};  // nInit, pin 16: set, configuration mode
}  // namespace line

// A register value with `l` at `level`, the other bits as they were.
constexpr std::uint8_t with_line(std::uint8_t value, PortLine l, bool level)
{
    const bool set = level != l.inverted;
    return static_cast<std::uint8_t>(set ? value | l.mask : value & ~l.mask);
}

// The level of `l` in a register value (for a line of several bits: all set).
constexpr bool line_level(std::uint8_t value, PortLine l) { return ((value & l.mask) == l.mask) != l.inverted; }

}  // namespace devlink
