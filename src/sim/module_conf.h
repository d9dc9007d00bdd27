// The simulated module's settings, read from DIR/module.conf: lines
// "key = value", '#' starts a comment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

constexpr std::uint64_t NEVER = UINT64_MAX;

struct ModuleConf {
    // The memory of the chip in each socket, in bytes: an AT17C512 (64 KiB),
    // an AT17C010 (128 KiB) or an AT17C020 (256 KiB); 0 for an empty socket.
    std::uint32_t socket_bytes[2] = {0x20000, 0x20000};
    std::uint8_t blank = 0xFF;
    std::uint64_t ready_after_ms = 10;  // NEVER: the module never becomes ready
    std::uint64_t write_cycle_ms = 5;   // NEVER: the write cycle never ends
    std::uint64_t port_access_ns = 1000;
    // What one read of the machine's clock costs the host (clock_gettime
    // takes about 30 ns on a current PC): the holds' busy-waits are made of
    // such reads.
    std::uint64_t clock_read_ns = 30;
    int nack_read_form = -1;           // socket, or -1
    std::uint32_t nack_data_byte = 0;  // 1-based, 0 = none
    std::uint32_t ack_on_attempt = 1;
    bool stuck = false;
    std::uint32_t stuck_addr = 0;
    std::uint8_t stuck_bit = 0;
    std::uint8_t stuck_value = 0;
    bool target = false;
    std::uint64_t target_clock_half_ns = 20000;  // target_clock_half_us or _ns
    std::uint64_t target_bytes = 0;              // 0 = no limit
    std::uint64_t target_reset_at_bit = 0;       // 0 = none
    std::uint64_t target_reset_ns = 0;           // how long it holds its reset; 0: four clock periods
    bool target_restarts = false;                // a target powered by the module: fresh at each power-up
    std::uint64_t key_after_bits = 0;            // 0 = none
    // A chip that sees the bus timing violated misbehaves as a real one would
    // (misses the edge, the condition or the bit); otherwise it only counts.
    bool timing_misbehaves = false;
    // From this virtual moment the port is gone as the kernel's dead port is:
    // every register reads 0, writes are lost, and the module, powered from
    // the data lines, loses its power. 0 (dead_port = on): gone from the start.
    std::uint64_t dies_at_ns = NEVER;  // dies_at_ms, dies_at_us or dead_port
    bool data_stuck_low = false;       // the data line always reads low
    // A released data line reads high this long after its release (the
    // pull-up against the cable's capacitance); the chips sample it so too.
    std::uint64_t sda_rise_ns = 0;
    // The chips see the released line high this long after its release (they
    // switch at 0.7 VCC, the PC's port at TTL's 2.0 V: on an RC line about
    // 2.36 times later). NEVER: sda_rise_ns.
    std::uint64_t sda_rise_chip_ns = NEVER;
    // The chips are 100 kHz parts (chip_speed = standard), not 400 kHz ones.
    bool slow_chips = false;
    // A chip's output changes this long after the clock falls (its tAA);
    // before that the line shows what the chip drove before the fall. 0: at
    // the fall (an early sample is still counted against the datasheet's tAA).
    std::uint64_t chip_taa_ns = 0;
    // From this virtual moment on (late_from_ms), the chips' tAA is
    // late_taa_ns: chips that turn late in the middle of a run (warm, or
    // after some seconds), in late_socket alone (0 or 1; -1: both).
    std::uint64_t late_from_ns = NEVER;
    std::uint64_t late_taa_ns = 0;
    int late_socket = -1;
    // The chips see the clock low this long after the write that lowers it
    // (the line's fall time); a data change before then is, to them, a START
    // or a STOP. 0: at once.
    std::uint64_t scl_fall_ns = 0;
    // At this virtual moment the PC running tolp stops for host_stall_us (a
    // preemption): the module and the target go on, unseen.
    std::uint64_t host_stall_at_ms = NEVER;
    std::uint64_t host_stall_us = 0;
    // The simulated user sends this signal to the run at this virtual time.
    std::uint64_t signal_at_ms = NEVER;
    int signal = 0;
};

// A key of module.conf and what it accepts, as the parser's table holds them
// (its message for a bad value names the second).
struct ModuleConfKey {
    const char* name;
    const char* accepts;
};
std::vector<ModuleConfKey> module_conf_keys();

// Parses the text of a module.conf. On an unknown key or a bad value returns
// false with `error` naming the file and the line.
bool parse_module_conf(const std::string& text, const std::string& filename, ModuleConf& conf, std::string& error);

}  // namespace sim
