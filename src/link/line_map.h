// The module's lines on the parallel port: the register and bit that carries
// each line, and its sense. The data register is 0x378, status 0x379, control
// 0x37A.
#pragma once

#include <cstdint>

enum class PortRegister : std::uint8_t { data, status, control };

struct PortLine {
    PortRegister reg;
    std::uint8_t mask;
    // The bit is set while the line is low: the port inverts it, or setting it
    // pulls the line low.
    bool inverted;
};

namespace line {
// Outputs in the data register.
inline constexpr PortLine power{PortRegister::data, 0x0F, false};  // all four bits: module powered
inline constexpr PortLine reset{PortRegister::data, 0x10, false};
inline constexpr PortLine ack_led{PortRegister::data, 0x20, false};  // ACK toward a target, red LED
inline constexpr PortLine a2_led{PortRegister::data, 0x40, false};   // A2, green LED
inline constexpr PortLine clock{PortRegister::data, 0x80, false};    // the serial clock
// Inputs in the status register.
inline constexpr PortLine ready{PortRegister::status, 0x08, false};
inline constexpr PortLine target_reset{PortRegister::status, 0x10, false};
inline constexpr PortLine data_in{PortRegister::status, 0x20, false};       // the serial data line
inline constexpr PortLine target_clock{PortRegister::status, 0x80, true};  // reads 0 while high
// Outputs in the control register.
inline constexpr PortLine data_out{PortRegister::control, 0x02, true};  // set pulls the data line low
inline constexpr PortLine write_enable{PortRegister::control, 0x04, false};  // set: configuration mode
}  // namespace line

// A register value with `l` at `level`, the other bits as they were.
constexpr std::uint8_t with_line(std::uint8_t value, PortLine l, bool level)
{
    const bool set = level != l.inverted;
    return static_cast<std::uint8_t>(set ? value | l.mask : value & ~l.mask);
}

// The level of `l` in a register value (for a line of several bits: all set).
constexpr bool line_level(std::uint8_t value, PortLine l) { return ((value & l.mask) == l.mask) != l.inverted; }
