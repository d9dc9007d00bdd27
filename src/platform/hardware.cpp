// The hardware backends: Linux ppdev and direct I/O, real waits, the terminal.
#include "base/interrupt.h"
#include "platform/port.h"
#include "platform/kernel_ports.h"
#include "platform/real_time_port.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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

std::uint64_t monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t clock_step_ns()
{
    static const std::uint64_t step = [] {
        struct timespec res;
        std::uint64_t r = clock_getres(CLOCK_MONOTONIC, &res) == 0 ? static_cast<std::uint64_t>(res.tv_nsec) : 1;
        std::uint64_t smallest = UINT64_MAX;
        std::uint64_t last = monotonic_ns();
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t now = monotonic_ns();
            if (now > last && now - last < smallest) smallest = now - last;
            last = now;
        }
        return smallest != UINT64_MAX && smallest > r ? smallest : r;
    }();
    return step;
}

void busy_wait_until_ns(std::uint64_t t)
{
    while (monotonic_ns() < t) {
    }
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

class PpdevPort final : public RealTimePort {
public:
    PpdevPort(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
    ~PpdevPort() override { close(); }
    std::string name() const override { return device_; }

    void write_data(std::uint8_t v) override { call(PPWDATA, "PPWDATA", &v); }
    void write_control(std::uint8_t v) override { call(PPWCONTROL, "PPWCONTROL", &v); }
    std::uint8_t read_data() override { return read(PPRDATA, "PPRDATA"); }
    std::uint8_t read_status() override { return read(PPRSTATUS, "PPRSTATUS"); }
    std::uint8_t read_control() override { return read(PPRCONTROL, "PPRCONTROL"); }
    // One ioctl: the kernel keeps its own copy of the control register.
    void frob_control(std::uint8_t mask, std::uint8_t value) override
    {
        struct ppdev_frob_struct frob = {mask, static_cast<unsigned char>(value & mask)};
        call(PPFCONTROL, "PPFCONTROL", &frob);
    }
    // Also after a failed access: one more try, whose error is ignored,
    // rather than a module left powered.
    void power_off_now() noexcept override
    {
        unsigned char off = 0;
        if (fd_ >= 0) ::ioctl(fd_, PPWDATA, &off);
    }
    bool failed() const override { return failed_; }
    // The kernel removes the device node with its port (pp_detach), while the
    // open descriptor goes on answering with the dead port's operations.
    bool still_present() override { return ::access(device_.c_str(), F_OK) == 0; }
    bool close() override
    {
        if (fd_ >= 0) {
            if (!failed_) ioctl(fd_, PPRELEASE);
            ::close(fd_);
            fd_ = -1;
        }
        return true;
    }

private:
    // A failed access stops the run: a port that went away answers reads with
    // 0, which must never be taken for data. After the first failure the port
    // takes only the exit action's best-effort power-down (power_off_now).
    void call(unsigned long request, const char* what, void* arg)
    {
        if (failed_) return;
        if (ioctl(fd_, request, arg) == 0) return;
        const int err = errno;
        failed_ = true;
        throw PortFailure{"Port " + device_ + " failed: " + what + ": " + std::strerror(err) + " (errno " +
                          std::to_string(err) + "), the command did not finish!"};
    }
    std::uint8_t read(unsigned long request, const char* what)
    {
        unsigned char v = 0;
        call(request, what, &v);
        return v;
    }

    int fd_;
    std::string device_;
    bool failed_ = false;
};


}  // namespace

namespace {

// The kernel's name of the port behind a ppdev device ("parport0"), from the
// device's minor number.
std::string parport_name(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return "";
    return "parport" + std::to_string(minor(st.st_rdev));
}

}  // namespace

std::unique_ptr<Port> open_ppdev(const std::string& device, bool allow_usb, std::string& error)
{
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = describe_open_error(device, errno);
        return nullptr;
    }
    const std::string name = parport_name(fd);
    if (parport_is_usb(name) && !allow_usb) {
        error = "Port " + device + " is a USB parallel adapter: each register access takes about a millisecond "
                "through USB, far from any bus timing the module needs.\r\nUse a port on the mainboard or a "
                "PCI/PCIe card; to try it all the same, set TOLP_ALLOW_USB_PORT=1.";
        ::close(fd);
        return nullptr;
    }
    // Exclusive access: the claim then fails at once on a busy port instead of
    // waiting for its holder.
    if (ioctl(fd, PPEXCL) != 0 || ioctl(fd, PPCLAIM) != 0) {
        error = describe_claim_error(device, name, errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PpdevPort>(fd, device);
}

}  // namespace platform
