// The hardware backends: Linux ppdev and direct I/O, real waits, the terminal.
#include "base/interrupt.h"
#include "platform/port.h"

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

std::uint64_t monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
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

// What both hardware backends share: real time and the terminal's keyboard.
class RealTimePort : public Port {
public:
    std::uint64_t clock_ns() override { return monotonic_ns(); }
    void hold_until_ns(std::uint64_t t) override { busy_wait_until_ns(t); }
    void wait_ms(unsigned ms) override { real_wait_ms(ms); }
    void wait_us(unsigned us) override { real_wait_us(us); }
    bool key_hit() override { return terminal_key_hit(); }
};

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
    // is left alone (the exit action still powers down through it).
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

#ifdef TOLP_HAVE_DIRECT_IO
class DirectPort final : public RealTimePort {
public:
    explicit DirectPort(unsigned base) : base_(static_cast<unsigned short>(base)) {}
    std::string name() const override
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(base_));
        return text;
    }
    void write_data(std::uint8_t v) override { outb(v, base_); }
    void write_control(std::uint8_t v) override { outb(v, static_cast<unsigned short>(base_ + 2)); }
    std::uint8_t read_data() override { return inb(base_); }
    std::uint8_t read_status() override { return inb(static_cast<unsigned short>(base_ + 1)); }
    std::uint8_t read_control() override { return inb(static_cast<unsigned short>(base_ + 2)); }
    // Bits 4 to 7 read back from the control register are never written back:
    // bit 5 turns the data lines around and bit 4 enables the interrupt
    // (parport_pc keeps them out of its copy for the same reason).
    void frob_control(std::uint8_t mask, std::uint8_t value) override
    {
        const std::uint8_t kept = static_cast<std::uint8_t>(read_control() & 0x0F & ~mask);
        write_control(static_cast<std::uint8_t>(kept | (value & mask)));
    }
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

namespace {

// The kernel's name of the port behind a ppdev device ("parport0"), from the
// device's minor number.
std::string parport_name(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return "";
    return "parport" + std::to_string(minor(st.st_rdev));
}

// Where the kernel shows a port: its sysctl folder (parport_proc_register)
// and its device on the parport bus. There is no parport class.
std::string port_proc_folder(const std::string& name, const std::string& root)
{
    return root + "proc/sys/dev/parport/" + name;
}

bool parport_exists(const std::string& name, const std::string& root)
{
    return !name.empty() && (::access(port_proc_folder(name, root).c_str(), F_OK) == 0 ||
                             ::access((root + "sys/bus/parport/devices/" + name).c_str(), F_OK) == 0);
}

// The port's I/O base as its sysctl file base-addr gives it ("BASE\tBASE_HI",
// decimal); false when it cannot be read.
bool parport_base(const std::string& name, const std::string& root, unsigned long& base)
{
    std::FILE* f = std::fopen((port_proc_folder(name, root) + "/base-addr").c_str(), "re");
    if (!f) return false;
    const bool read = std::fscanf(f, "%lu", &base) == 1;
    std::fclose(f);
    return read;
}

// The drivers registered on the port (lp, another ppdev user ...), by name.
std::vector<std::string> parport_holders(const std::string& name, const std::string& root)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir((port_proc_folder(name, root) + "/devices").c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string entry = e->d_name;
            if (entry != "." && entry != ".." && entry != "active") out.push_back(entry);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::string describe_claim_error(const std::string& device, const std::string& name, int err, const std::string& root)
{
    if (err != ENXIO && err != EBUSY) return describe_open_error(device, err);
    if (!parport_exists(name, root)) return describe_open_error(device, ENXIO);
    const std::vector<std::string> holders = parport_holders(name, root);
    std::string head = "Port " + device + " is held by ";
    bool lp = false;
    std::string list;
    for (const std::string& h : holders) {
        lp = lp || h.rfind("lp", 0) == 0;
        list += (list.empty() ? "" : ", ") + h;
    }
    if (lp)
        return head + "the lp printer driver.\r\nUnload it (sudo rmmod lp; blacklist lp in /etc/modprobe.d/ to keep it "
                      "from loading), or stop the printing service that uses the port.";
    if (!list.empty()) return head + "another driver or program (" + list + "): stop it, then try again.";
    return head + "another program: stop it, then try again.";
}

bool parport_is_usb(const std::string& name, const std::string& root)
{
    // ppdev's device has the port's own device as its parent: a USB adapter's
    // lies under its USB device. On kernels whose adapter driver does not name
    // that device it has no parent, and a port with no I/O registers (base 0)
    // is reached through such a bridge all the same.
    char path[PATH_MAX];
    if (name.empty() || !::realpath((root + "sys/class/ppdev/" + name).c_str(), path)) return false;
    if (std::strstr(path, "/usb")) return true;
    unsigned long base = 0;
    return std::strstr(path, "/devices/virtual/") && parport_base(name, root, base) && base == 0;
}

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

std::unique_ptr<Port> open_direct_io(unsigned base, std::string& error)
{
    char name[16];
    std::snprintf(name, sizeof name, "0x%X", base);
#ifdef TOLP_HAVE_DIRECT_IO
    if (ioperm(base, 3, 1) != 0) {
        int err = errno;
        error = std::string("Port ") + name + " cannot be used: " + std::strerror(err) +
                ".\r\nDirect I/O needs root or the capability CAP_SYS_RAWIO, and a kernel that is not locked down "
                "(Secure Boot locks it: see /sys/kernel/security/lockdown); or use the ppdev device /dev/parportN.";
        return nullptr;
    }
    return std::make_unique<DirectPort>(base);
#else
    error = std::string("Port ") + name + " cannot be used: direct I/O is not available on this processor; use /dev/parportN.";
    return nullptr;
#endif
}

}  // namespace platform
