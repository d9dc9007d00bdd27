// The hardware backends: Linux ppdev and direct I/O, real waits, the terminal.
#include "base/interrupt.h"
#include "platform/port.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TOLP_HAVE_DIRECT_IO 1
#endif

namespace platform {

void real_wait_us(unsigned us)
{
    // Absolute deadline: a wait of n units lasts at least n across signals,
    // unless the signal stops the run.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += us / 1000000;
    deadline.tv_nsec += static_cast<long>(us % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
        if (base::interrupt_requested()) return;
}

void real_wait_ms(unsigned ms)
{
    while (ms > 1000) {
        real_wait_us(1000000);
        ms -= 1000;
    }
    real_wait_us(ms * 1000);
}

namespace {

struct termios g_saved_termios;
bool g_termios_saved = false;

}  // namespace

void terminal_keys_begin()
{
    if (g_termios_saved || !isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct termios raw = g_saved_termios;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_termios_saved = true;
}

void terminal_keys_end()
{
    if (!g_termios_saved) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_termios_saved = false;
}

bool terminal_key_hit()
{
    if (!isatty(STDIN_FILENO)) return false;  // without a terminal no key is ever seen
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

namespace {

std::string describe_open_error(const std::string& device, int err)
{
    std::string cause = std::strerror(err);
    std::string head = "Port " + device + " cannot be used: " + cause + ".\r\n";
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return head + "Load the parallel port drivers (modprobe parport_pc ppdev), or name another port in TOLP_PORT.";
    case EACCES:
    case EPERM:
        return head + "Join the group that owns the device (usermod -aG lp USER, then log in again).";
    case EBUSY:
        return head + "Another program or the lp printer driver holds the port: stop it, or unload lp (rmmod lp).";
    case ENOTTY:
    case EINVAL:
        return head + "It is not a parallel port device: name a /dev/parportN device.";
    default:
        return head + "Check the port and its drivers.";
    }
}

class PpdevPort final : public Port {
public:
    explicit PpdevPort(int fd) : fd_(fd) {}
    ~PpdevPort() override { close(); }

    void write_data(std::uint8_t v) override { ioctl(fd_, PPWDATA, &v); }
    void write_control(std::uint8_t v) override { ioctl(fd_, PPWCONTROL, &v); }
    std::uint8_t read_data() override
    {
        unsigned char v = 0;
        ioctl(fd_, PPRDATA, &v);
        return v;
    }
    std::uint8_t read_status() override
    {
        unsigned char v = 0;
        ioctl(fd_, PPRSTATUS, &v);
        return v;
    }
    std::uint8_t read_control() override
    {
        unsigned char v = 0;
        ioctl(fd_, PPRCONTROL, &v);
        return v;
    }
    void wait_ms(unsigned ms) override { real_wait_ms(ms); }
    void wait_us(unsigned us) override { real_wait_us(us); }
    bool key_hit() override { return terminal_key_hit(); }
    bool close() override
    {
        if (fd_ >= 0) {
            ioctl(fd_, PPRELEASE);
            ::close(fd_);
            fd_ = -1;
        }
        return true;
    }

private:
    int fd_;
};

#ifdef TOLP_HAVE_DIRECT_IO
class DirectPort final : public Port {
public:
    explicit DirectPort(unsigned base) : base_(static_cast<unsigned short>(base)) {}
    void write_data(std::uint8_t v) override { outb(v, base_); }
    void write_control(std::uint8_t v) override { outb(v, static_cast<unsigned short>(base_ + 2)); }
    std::uint8_t read_data() override { return inb(base_); }
    std::uint8_t read_status() override { return inb(static_cast<unsigned short>(base_ + 1)); }
    std::uint8_t read_control() override { return inb(static_cast<unsigned short>(base_ + 2)); }
    void wait_ms(unsigned ms) override { real_wait_ms(ms); }
    void wait_us(unsigned us) override { real_wait_us(us); }
    bool key_hit() override { return terminal_key_hit(); }
    bool close() override
    {
        ioperm(base_, 3, 0);
        return true;
    }

private:
    unsigned short base_;
};
#endif

}  // namespace

std::unique_ptr<Port> open_ppdev(const std::string& device, std::string& error)
{
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = describe_open_error(device, errno);
        return nullptr;
    }
    // Exclusive access: the claim then fails at once on a busy port instead of
    // waiting for its holder.
    if (ioctl(fd, PPEXCL) != 0 || ioctl(fd, PPCLAIM) != 0) {
        error = describe_open_error(device, errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PpdevPort>(fd);
}

std::unique_ptr<Port> open_direct_io(unsigned base, std::string& error)
{
    char name[16];
    std::snprintf(name, sizeof name, "0x%X", base);
#ifdef TOLP_HAVE_DIRECT_IO
    if (ioperm(base, 3, 1) != 0) {
        int err = errno;
        error = std::string("Port ") + name + " cannot be used: " + std::strerror(err) +
                ".\r\nDirect I/O needs root or the capability CAP_SYS_RAWIO (or use the ppdev device /dev/parportN).";
        return nullptr;
    }
    return std::make_unique<DirectPort>(base);
#else
    error = std::string("Port ") + name + " cannot be used: direct I/O is not available on this processor; use /dev/parportN.";
    return nullptr;
#endif
}

}  // namespace platform
