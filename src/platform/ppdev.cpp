// The ppdev backend: the port's registers through the kernel's ppdev driver.
#include "platform/port.h"
#include "platform/kernel_ports.h"
#include "platform/real_time_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {
namespace {

// A USB adapter (parport_uss720) waits for a read's answer but only submits
// a write, so a write's ioctl returns before the write reaches the pins. On
// such a port a write is followed by a read of the data register (a request
// of its own, answered only once the write before it is done; the status
// would be a sample of the bus), so that a hold timed from the clock after
// it starts when the line has changed. But the adapter's requests are done
// one after another, each taking a round trip: where a round trip is longer
// than any of the bus's holds (kRoundTripCoversHoldsNs), the next request,
// a write or a read, cannot reach the pins sooner than a round trip after
// the write before it, and that wait would only double the requests. Then
// the writes are waited for only before a timed wait (a write cycle, the
// power's), which must start from the line's change.
class PpdevPort final : public RealTimePort {
public:
    PpdevPort(int fd, std::string device, bool writes_are_posted)
        : fd_(fd), device_(std::move(device)), writes_are_posted_(writes_are_posted)
    {
        if (writes_are_posted_) round_trip_covers_holds_ = shortest_round_trip_ns() >= kRoundTripCoversHoldsNs;
    }
    ~PpdevPort() override { close(); }
    std::string name() const override { return device_; }

    void write_data(std::uint8_t v) override
    {
        call(PPWDATA, "PPWDATA", &v);
        wait_for_the_write();
    }
    void write_control(std::uint8_t v) override
    {
        call(PPWCONTROL, "PPWCONTROL", &v);
        wait_for_the_write();
    }
    std::uint8_t read_data() override { return read(PPRDATA, "PPRDATA"); }
    std::uint8_t read_status() override { return read(PPRSTATUS, "PPRSTATUS"); }
    void wait_ms(unsigned ms) override
    {
        land_the_writes();
        RealTimePort::wait_ms(ms);
    }
    void wait_us(unsigned us) override
    {
        land_the_writes();
        RealTimePort::wait_us(us);
    }
    std::uint8_t read_control() override { return read(PPRCONTROL, "PPRCONTROL"); }
    // One ioctl: the kernel keeps its own copy of the control register.
    void frob_control(std::uint8_t mask, std::uint8_t value) override
    {
        struct ppdev_frob_struct frob = {mask, static_cast<unsigned char>(value & mask)};
        call(PPFCONTROL, "PPFCONTROL", &frob);
        wait_for_the_write();
    }
    // Also after a failed access: one more try, whose error is ignored,
    // rather than a module left powered.
    bool power_off_now() noexcept override
    {
        unsigned char off = 0;
        return fd_ >= 0 && ::ioctl(fd_, PPWDATA, &off) == 0;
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
        writes_pending_ = false;  // answered once every write before it is done
        return v;
    }
    void wait_for_the_write()
    {
        if (!writes_are_posted_) return;
        if (round_trip_covers_holds_)
            writes_pending_ = true;
        else
            (void)read(PPRDATA, "PPRDATA");
    }
    void land_the_writes()
    {
        if (writes_pending_) (void)read(PPRDATA, "PPRDATA");
    }
    // The shortest of a few reads' round trips.
    std::uint64_t shortest_round_trip_ns()
    {
        std::uint64_t shortest = UINT64_MAX;
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t before = clock_ns();
            (void)read(PPRDATA, "PPRDATA");
            shortest = std::min(shortest, clock_ns() - before);
        }
        return shortest;
    }

    // Longer than the bus's longest hold: a read proof's sample 100 us after
    // the clock's fall, behind a rise of up to 50 us.
    static constexpr std::uint64_t kRoundTripCoversHoldsNs = 200000;

    int fd_;
    std::string device_;
    bool writes_are_posted_;
    bool round_trip_covers_holds_ = false;
    bool writes_pending_ = false;
    bool failed_ = false;
};

}  // namespace

namespace {

// The kernel's name of the port behind a ppdev device ("parport0"), from the
// device's minor number.
bool is_ppdev_node(const struct stat& st)
{
    constexpr unsigned PP_MAJOR = 99;
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == PP_MAJOR;
}

std::string parport_name(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return "";
    return "parport" + std::to_string(minor(st.st_rdev));
}

}  // namespace

std::unique_ptr<Port> open_ppdev(const std::string& device, bool allow_usb, std::string& error)
{
    // Only ppdev's own nodes: another device opened for writing, and given
    // ppdev's ioctls, could take them for its own requests. Checked before the
    // open, and on the descriptor after it.
    const std::string not_ppdev = "Port " + device +
                                  " cannot be used: it is not a ppdev device (a character device of major 99)."
                                  "\r\nName a /dev/parportN device.";
    struct stat named;
    if (::stat(device.c_str(), &named) == 0 && !is_ppdev_node(named)) {
        error = not_ppdev;
        return nullptr;
    }
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = describe_open_error(device, errno);
        return nullptr;
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !is_ppdev_node(opened)) {
        ::close(fd);
        error = not_ppdev;
        return nullptr;
    }
    const std::string name = parport_name(fd);
    const bool usb = parport_is_usb(name);
    if (const std::string driver = usb ? parport_driver(name) : ""; usb && !usb_status_is_live(driver)) {
        error = "Port " + device + " is a MosChip MCS7715 USB parallel adapter (driver " + driver +
                "): its status register reads a copy that only the adapter's interrupt endpoint updates, not the "
                "lines as they are, so the module's answers cannot be read.\r\nUse a port on the mainboard or a "
                "PCI/PCIe card.";
        ::close(fd);
        return nullptr;
    }
    if (usb && !allow_usb) {
        error = "Port " + device +
                " is a USB parallel adapter: each register access takes about a millisecond "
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
    return std::make_unique<PpdevPort>(fd, device, usb);
}

}  // namespace platform
