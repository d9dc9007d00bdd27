// platform: what the system needs of the machine's parallel port (write the
// data or the control register, read data, status or control, wait, test the
// keyboard), the open port of the run, and the hardware backends. Which
// backend a run uses is decided above this layer, by the opener it installs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class Port {
public:
    virtual ~Port() = default;
    virtual void write_data(std::uint8_t v) = 0;
    virtual void write_control(std::uint8_t v) = 0;
    virtual std::uint8_t read_data() = 0;
    virtual std::uint8_t read_status() = 0;
    virtual std::uint8_t read_control() = 0;
    virtual void wait_ms(unsigned ms) = 0;
    virtual void wait_us(unsigned us) = 0;
    // Keyboard-hit test that does not take the key.
    virtual bool key_hit() = 0;
    // Releases the port; the simulator saves its state. False when that failed
    // (the reason is printed).
    virtual bool close() = 0;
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
extern Port* current;  // the open port: read on every register access
}
// The open port, or nullptr.
inline Port* port_current() { return detail::current; }
// Closes the open port, if any. False when closing failed (the simulator could
// not save its state); the reason is printed.
bool port_shutdown();
// Replaces the open port (tests that drive a backend directly).
void port_install(std::unique_ptr<Port> port);

// Backends.
std::unique_ptr<Port> open_ppdev(const std::string& device, std::string& error);
std::unique_ptr<Port> open_direct_io(unsigned base, std::string& error);

// Real-time waits and the terminal keyboard, shared by the hardware backends.
void real_wait_ms(unsigned ms);
void real_wait_us(unsigned us);
bool terminal_key_hit();
// Non-canonical terminal input for the run of P; restored by the end call and
// on every exit path.
void terminal_keys_begin();
void terminal_keys_end();

}  // namespace platform
