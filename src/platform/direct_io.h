// Direct I/O (TOLP_PORT=0x378, 0xd010 ...): what is checked before the I/O
// permission is asked for, so that no base that is not a parallel port's is
// ever written, and what keeps a second user off the port for the run. All
// of it runs in the tests up to the ioperm call, which they never make.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The control register written when the bits in `mask` are set to `value` on
// a register that read `read_back`: bits 4 to 7 of the read-back are never
// written again (bit 5 turns the data lines around, bit 4 enables the
// interrupt; parport_pc keeps them out of its copy for the same reason).
constexpr std::uint8_t direct_io_control(std::uint8_t read_back, std::uint8_t mask, std::uint8_t value)
{
    return static_cast<std::uint8_t>((read_back & 0x0F & ~mask) | (value & mask));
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

}  // namespace platform
