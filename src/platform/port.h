// platform: what the system needs of the machine's parallel port (write the
// data or the control register, read data, status or control, wait, test the
// keyboard), the open port of the run, and the hardware backends. Which
// backend a run uses is decided above this layer, by the opener it installs.
//
// The layer's failures: an opener gives nullptr with the whole message in a
// string; a register access on a port that went away throws PortFailure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class Port {
public:
    virtual ~Port() = default;
    // The port as the user names it: "/dev/parport0", "0x378", "sim:DIR".
    virtual std::string name() const = 0;
    virtual void write_data(std::uint8_t v) = 0;
    virtual void write_control(std::uint8_t v) = 0;
    virtual std::uint8_t read_data() = 0;
    virtual std::uint8_t read_status() = 0;
    virtual std::uint8_t read_control() = 0;
    // Sets the control bits in `mask` to `value` and keeps the others. This
    // default reads the register and writes it back.
    virtual void frob_control(std::uint8_t mask, std::uint8_t value)
    {
        write_control(static_cast<std::uint8_t>((read_control() & ~mask) | (value & mask)));
    }
    // The clock that holds the bus timing, in ns: CLOCK_MONOTONIC on a real
    // port, the virtual clock on the simulator.
    virtual std::uint64_t clock_ns() = 0;
    // Makes the next register write land no earlier than clock_ns() == t. A
    // real port busy-waits (a sleep would last tens of microseconds).
    virtual void hold_until_ns(std::uint64_t t) = 0;
    // The bus's timed accesses in one call each: the access lands no earlier
    // than not_before; the writes return the clock when they landed.
    virtual std::uint64_t write_data_at(std::uint8_t v, std::uint64_t not_before)
    {
        hold_until_ns(not_before);
        write_data(v);
        return clock_ns();
    }
    virtual std::uint64_t frob_control_at(std::uint8_t mask, std::uint8_t value, std::uint64_t not_before)
    {
        hold_until_ns(not_before);
        frob_control(mask, value);
        return clock_ns();
    }
    virtual std::uint8_t read_status_at(std::uint64_t not_before)
    {
        hold_until_ns(not_before);
        return read_status();
    }
    // A pulse on the data register (a bit's clock): `high` lands no earlier
    // than not_before, then `low` no earlier than high_ns after it; two
    // register writes in one call. Gives when each landed.
    struct Pulse {
        std::uint64_t up, down;
    };
    virtual Pulse pulse_data_at(std::uint8_t high, std::uint8_t low, std::uint64_t not_before, std::uint32_t high_ns)
    {
        const std::uint64_t up = write_data_at(high, not_before);
        return {up, write_data_at(low, up + high_ns)};
    }
    // The same pulse with the status register read while it is high (a
    // chip's bit taken with the clock high): the read comes after `high` has
    // landed and no earlier than read_not_before, and `low` no earlier than
    // high_ns after `high`; three accesses in one call.
    struct PulseRead {
        Pulse pulse;
        std::uint8_t status;
    };
    virtual PulseRead pulse_reading_at(std::uint8_t high, std::uint8_t low, std::uint64_t not_before,
                                       std::uint64_t read_not_before, std::uint32_t high_ns)
    {
        const std::uint64_t up = write_data_at(high, not_before);
        const std::uint8_t status = read_status_at(up > read_not_before ? up : read_not_before);
        return {{up, write_data_at(low, up + high_ns)}, status};
    }
    virtual void wait_ms(unsigned ms) = 0;
    virtual void wait_us(unsigned us) = 0;
    // Keyboard-hit test that does not take the key.
    virtual bool key_hit() = 0;
    // Whether the port's device is still there (a ppdev device node goes when
    // its port is removed); a port without one answers true.
    virtual bool still_present() { return true; }
    // Releases the port; the simulator saves its state. False when that failed
    // (the reason is printed).
    virtual bool close() = 0;
    // The module's power off with one raw write of the data register, from a
    // fatal signal's handler: async-signal-safe, printing nothing. True when
    // the port took the write. The simulator cannot do it safely in a handler
    // and does nothing.
    virtual bool power_off_now() noexcept { return false; }
    // Whether a register access failed (PortFailure): the port then takes no
    // more accesses but power_off_now's best-effort one.
    virtual bool failed() const { return false; }
};

// A register access that failed on a port that was working (a USB or PCIe
// port that went away): the run cannot go on. `message` names the port, the
// access and the cause.
struct PortFailure {
    std::string message;
};

// Makes the port of this run; on failure returns nullptr with `error` holding
// the whole message (port, cause, remedy).
using PortOpener = std::unique_ptr<Port> (*)(std::string& error);
// Installs the opener that port_open uses.
void port_set_opener(PortOpener opener);

// The port of this run, opened on first use. On failure prints one message
// naming the port, the cause and the remedy, and returns nullptr; later calls
// return nullptr at once.
Port* port_open();
// The same without any message (for the exit action).
Port* port_open_quiet();
namespace detail {
extern Port* current;             // the open port: read on every register access
extern std::uint64_t generation;  // counts the ports opened, installed or closed
}  // namespace detail
// The open port, or nullptr.
inline Port* port_current() { return detail::current; }
// Changes whenever another port (or none) becomes the open one: what was
// measured on one port's clock means nothing on the next.
inline std::uint64_t port_generation() { return detail::generation; }
// Closes the open port, if any. False when closing failed (the simulator could
// not save its state); the reason is printed.
bool port_shutdown();
// Replaces the open port (tests that drive a backend directly).
void port_install(std::unique_ptr<Port> port);

// Backends.
// A USB parallel adapter is refused unless allow_usb.
std::unique_ptr<Port> open_ppdev(const std::string& device, bool allow_usb, std::string& error);

// The two below read what the system tells of a parallel port, `name` as the
// kernel calls it ("parport0"), under `root` ("/" on a running system; tests
// give a folder laid out like it).
//
// The message for a claim of `device` that failed with `err`: an exclusive
// claim fails with ENXIO both when there is no such port and when another
// driver (lp) or program is registered on it, so the two are told apart.
std::string describe_claim_error(const std::string& device, const std::string& name, int err,
                                 const std::string& root = "/");
// Whether the port sits behind USB (USS720-class adapters show up as
// /dev/parportN): each access is then a USB request of about a millisecond.
bool parport_is_usb(const std::string& name, const std::string& root = "/");
// The driver of the device that the port `name` hangs on ("uss720",
// "mos7720"), found up ppdev's sysfs path; "" when none is named.
std::string parport_driver(const std::string& name, const std::string& root = "/");
// Whether a USB adapter's driver reads the status register as it is: the
// uss720 does; the MosChip MCS7715 (mos7720) returns a copy that only its
// interrupt endpoint updates, so the module's answers cannot be read.
bool usb_status_is_live(const std::string& driver);
std::unique_ptr<Port> open_direct_io(unsigned base, std::string& error);

// Real-time waits and the terminal keyboard, shared by the hardware backends.
void real_wait_ms(unsigned ms);
void real_wait_us(unsigned us);
std::uint64_t monotonic_ns();
void busy_wait_until_ns(std::uint64_t t);
// A hold until t, a time read on monotonic_ns(): that read may lag the access
// it marked by one step of the clock, so the step is added. 0 holds nothing.
void real_hold_until_ns(std::uint64_t t);
// The smallest step of monotonic_ns(): clock_getres, or the step measured
// between reads when larger (an ACPI PM timer ticks every 279 ns while
// clock_getres says 1 ns). Found once.
std::uint64_t clock_step_ns();
bool terminal_key_hit();
// Non-canonical terminal input for the run of P; restored by the end call and
// on every exit path.
void terminal_keys_begin();
void terminal_keys_end();

}  // namespace platform
