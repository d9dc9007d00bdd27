// Direct I/O (TOLP_PORT=0x378, 0xd010 ...): what is checked before the I/O
// permission is asked for, so that no base that is not a parallel port's is
// ever written, what keeps a second user off the port for the run, and the
// backend itself, which reaches the registers through an IoSpace: the
// processor's own (ioperm, inb, outb) on a running system, a model of the
// port in the tests, which never touch a real one.
#pragma once

#include "platform/port.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The control register written when the bits in `mask` are set to `value` on
// a register that holds `current` (the copy of what was last written): bits
// 4 to 7 of it are never written again (bit 5 turns the data lines around,
// bit 4 enables the interrupt; parport_pc keeps them out of its copy for the
// same reason).
constexpr std::uint8_t direct_io_control(std::uint8_t current, std::uint8_t mask, std::uint8_t value)
{
    return static_cast<std::uint8_t>((current & 0x0F & ~mask) | (value & mask));
}

struct DirectIoPlan {
    unsigned base = 0;
    std::string kernel_port;  // the kernel's port at this base ("parport0"), or ""
    bool ecr = false;         // base + 0x400 to 0x402 are this port's ECP registers
};

// Checks `base` against the rules of the PC's I/O space and against what the
// machine shows under `root` ("/" on a running system): /proc/ioports, the
// kernel's ports and the PCI devices' classes. False with `error` the whole
// message when it cannot be a parallel port's base.
bool plan_direct_io(unsigned base, const std::string& root, DirectIoPlan& plan, std::string& error);

// Keeps every other user off the port for the run: the kernel's own port at
// that base is claimed through its ppdev device (root + "dev/parportN"), so
// that lp or another program cannot drive it meanwhile; any other base is
// locked with an flock on "tolp-io-BASE.lock" in lock_dir, against a second
// run of tolp.
class DirectIoExclusion {
public:
    DirectIoExclusion() = default;
    DirectIoExclusion(const DirectIoExclusion&) = delete;
    DirectIoExclusion& operator=(const DirectIoExclusion&) = delete;
    ~DirectIoExclusion() { release(); }
    bool take(const DirectIoPlan& plan, const std::string& root, const std::string& lock_dir, std::string& error);
    void release();

private:
    int fd_ = -1;
    bool claimed_ = false;
};

// What the direct I/O backend runs on: the I/O space and the machine's time
// and keyboard. The time and the keyboard are the real ones unless a model
// gives its own.
class IoSpace {
public:
    virtual ~IoSpace() = default;
    // ioperm: 0, or -1 with errno set.
    virtual int permit(unsigned from, unsigned count, bool on) = 0;
    virtual std::uint8_t in(unsigned short address) = 0;
    virtual void out(std::uint8_t value, unsigned short address) = 0;

    virtual std::uint64_t clock_ns() { return monotonic_ns(); }
    virtual void hold_until_ns(std::uint64_t t) { real_hold_until_ns(t); }
    virtual void wait_ms(unsigned ms) { real_wait_ms(ms); }
    virtual void wait_us(unsigned us) { real_wait_us(us); }
    virtual bool key_hit() { return terminal_key_hit(); }
};

// The backend on `io`: the base planned under `root` ("/" on a running
// system), the permission asked for, the exclusion taken (its lock in
// lock_dir), and the port's start test made. nullptr with `error` the whole
// message when any of them fails. open_direct_io is this on the processor's
// own I/O space.
std::unique_ptr<Port> open_direct_io_on(std::unique_ptr<IoSpace> io, unsigned base, const std::string& root,
                                        const std::string& lock_dir, std::string& error);

}  // namespace platform
