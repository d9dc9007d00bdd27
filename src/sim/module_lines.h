// The module's lines as the simulator sees them in the three port registers,
// written from the module's wiring. This is the simulator's own table, kept
// apart from the host's line map on purpose: a model that shared the
// constants of the code it checks could not catch a wrong one.
#pragma once

#include <cstdint>

namespace sim::lines {

// Register addresses, as the access log names them.
inline constexpr std::uint16_t DATA_REGISTER = 0x378;
inline constexpr std::uint16_t STATUS_REGISTER = 0x379;
inline constexpr std::uint16_t CONTROL_REGISTER = 0x37A;

// Data register, driven by the PC.
inline constexpr std::uint8_t POWER = 0x0F;  // the module is powered while all four are set
inline constexpr std::uint8_t RESET = 0x10;  // back side: the stream starts over while set
inline constexpr std::uint8_t ACK = 0x20;    // ACK toward a target (the red LED)
inline constexpr std::uint8_t A2 = 0x40;     // A2 (the green LED)
inline constexpr std::uint8_t CLOCK = 0x80;  // the serial clock, on both sides

// Control register, driven by the PC.
inline constexpr std::uint8_t PULL_DATA = 0x02;      // set: the PC pulls the data line low
inline constexpr std::uint8_t CONFIGURATION = 0x04;  // set: configuration mode, clear: programming (the "we" line)

// Status register, read by the PC.
inline constexpr std::uint8_t READY = 0x08;
inline constexpr std::uint8_t TARGET_RESET = 0x10;
inline constexpr std::uint8_t DATA = 0x20;              // the serial data line
inline constexpr std::uint8_t TARGET_CLOCK_LOW = 0x80;  // the port inverts the target's clock

// The registers of a port that is new.
inline constexpr std::uint8_t NEW_DATA = 0x00;
inline constexpr std::uint8_t NEW_CONTROL = CONFIGURATION;

}  // namespace sim::lines

namespace sim {

// The PC's two output registers and the module's state that follows from them.
struct Registers {
    std::uint8_t data = lines::NEW_DATA;
    std::uint8_t control = lines::NEW_CONTROL;

    bool powered() const { return (data & lines::POWER) == lines::POWER; }
    bool clock() const { return data & lines::CLOCK; }
    bool programming() const { return powered() && !(control & lines::CONFIGURATION); }
    bool configuration() const { return powered() && (control & lines::CONFIGURATION); }
    // The PC leaves the data line to the pull-up (and the chips).
    bool pc_releases() const { return !(control & lines::PULL_DATA); }
};

}  // namespace sim
