// The direct I/O backend: the port's registers at base, base + 1 and base + 2
// through an IoSpace (the processor's own, ioperm, inb and outb, on x86 only),
// and the checks that come first.
#include "platform/direct_io.h"

#include "platform/kernel_ports.h"
#include "platform/port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TOLP_HAVE_DIRECT_IO 1
#endif

namespace platform {

namespace {

std::string hex(unsigned long v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", v);
    return text;
}

std::string refused(unsigned base, const std::string& why) { return "Port " + hex(base) + " cannot be used: " + why; }

// A range of /proc/ioports: "  0378-037a : parport0", two spaces a level.
struct IoRange {
    unsigned long start = 0, end = 0;
    std::size_t depth = 0;
    std::string name;
};

std::vector<IoRange> read_ioports(const std::string& root)
{
    std::vector<IoRange> ranges;
    std::FILE* f = std::fopen((root + "proc/ioports").c_str(), "re");
    if (!f) return ranges;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        IoRange r;
        r.depth = std::strspn(line, " ") / 2;
        int name_at = 0;
        if (std::sscanf(line, " %lx-%lx : %n", &r.start, &r.end, &name_at) < 2 || name_at == 0) continue;
        r.name = line + name_at;
        while (!r.name.empty() && (r.name.back() == '\n' || r.name.back() == ' ')) r.name.pop_back();
        ranges.push_back(r);
    }
    std::fclose(f);
    return ranges;
}

// A bus window only says where devices may sit, not that one does.
bool is_window(const IoRange& r) { return r.name.rfind("PCI Bus", 0) == 0 || r.name.rfind("PCI CardBus", 0) == 0; }

// The device that /proc/ioports gives [lo, hi] to, the innermost one, or nullptr
// when none does (no driver and no PCI device claims it).
const IoRange* owner_of(const std::vector<IoRange>& ranges, unsigned long lo, unsigned long hi)
{
    const IoRange* owner = nullptr;
    for (const IoRange& r : ranges)
        if (r.start <= hi && lo <= r.end && !is_window(r) && (!owner || r.depth > owner->depth)) owner = &r;
    return owner;
}

// A PCI device named "0000:04:00.0" whose class is a communication controller
// (0x07: serial, parallel, multiport), as a parallel card without its driver is.
bool is_communication_card(const std::string& name, const std::string& root)
{
    unsigned dom = 0, bus = 0, dev = 0, fn = 0;
    char tail = 0;
    if (std::sscanf(name.c_str(), "%4x:%2x:%2x.%1x%c", &dom, &bus, &dev, &fn, &tail) != 4) return false;
    std::FILE* f = std::fopen((root + "sys/bus/pci/devices/" + name + "/class").c_str(), "re");
    if (!f) return false;
    unsigned long cls = 0;
    const bool read = std::fscanf(f, "%lx", &cls) == 1;
    std::fclose(f);
    return read && (cls >> 16) == 0x07;
}

bool is_parallel_port(const IoRange& r) { return r.name.find("parport") != std::string::npos; }

bool overlaps_pci_configuration(unsigned long lo, unsigned long hi) { return lo <= 0xCFF && hi >= 0xCF8; }

}  // namespace

bool plan_direct_io(unsigned base, const std::string& root, DirectIoPlan& plan, std::string& error)
{
    const unsigned long last = base + 2UL;
    if (base % 4 != 0) {
        error = refused(base,
                        "a parallel port's base is a multiple of 4 (0x378, 0x278, 0x3BC, or a card's such as 0xD010).");
        return false;
    }
    if (base < 0x100) {
        error = refused(base, "the I/O addresses below 0x100 are the machine's own devices (timer, keyboard, DMA).");
        return false;
    }
    if (overlaps_pci_configuration(base, last)) {
        error = refused(base, "0xCF8 to 0xCFF are the PCI configuration and reset registers.");
        return false;
    }
    const std::vector<IoRange> ranges = read_ioports(root);
    if (const IoRange* owner = owner_of(ranges, base, last)) {
        const bool whole = owner->start <= base && last <= owner->end;
        if (!whole || (!is_parallel_port(*owner) && !is_communication_card(owner->name, root))) {
            error = refused(base, "/proc/ioports gives " + hex(owner->start) + "-" + hex(owner->end) + " to " +
                                      owner->name + ", not to a parallel port: name the port's own base.");
            return false;
        }
    }
    plan.base = base;
    plan.kernel_port = parport_at_base(base, root);
    // The ECP registers sit 0x400 above the base on the mainboard's ports; a
    // card's may be anywhere, so they are touched only where /proc/ioports
    // gives them to the port, or at an unclaimed legacy port.
    const unsigned long ecr_lo = base + 0x400UL, ecr_hi = base + 0x402UL;
    const IoRange* ecr_owner = owner_of(ranges, ecr_lo, ecr_hi);
    const bool legacy = base == 0x378 || base == 0x278 || base == 0x3BC;
    plan.ecr =
        !overlaps_pci_configuration(ecr_lo, ecr_hi) &&
        (ecr_owner ? is_parallel_port(*ecr_owner) && ecr_owner->start <= ecr_lo && ecr_hi <= ecr_owner->end : legacy);
    return true;
}

bool DirectIoExclusion::take(const DirectIoPlan& plan, const std::string& root, const std::string& lock_dir,
                             std::string& error)
{
    release();
    if (!plan.kernel_port.empty()) {
        // The kernel drives this port: its claim keeps lp and every other
        // user off it while this run writes the registers directly.
        const std::string device = "/dev/" + plan.kernel_port;
        fd_ = ::open((root + "dev/" + plan.kernel_port).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        const bool claimed = fd_ >= 0 && ::ioctl(fd_, PPEXCL) == 0 && ::ioctl(fd_, PPCLAIM) == 0;
        if (!claimed) {
            const int err = errno;
            release();
            error = "Port " + hex(plan.base) + " is the kernel's " + plan.kernel_port +
                    ", which this run must claim:\r\n" + describe_claim_error(device, plan.kernel_port, err, root);
            return false;
        }
        claimed_ = true;
        return true;
    }
    const std::string lock = lock_dir + "/tolp-io-" + hex(plan.base) + ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        release();
        error = err == EWOULDBLOCK
                    ? "Port " + hex(plan.base) + " is in use by another run of tolp (it holds " + lock + ")."
                    : "Port " + hex(plan.base) + " cannot be locked for this run: " + lock + ": " + std::strerror(err) +
                          ".";
        return false;
    }
    return true;
}

void DirectIoExclusion::release()
{
    if (fd_ < 0) return;
    if (claimed_) ::ioctl(fd_, PPRELEASE);
    ::close(fd_);  // the flock goes with it
    fd_ = -1;
    claimed_ = false;
}

namespace {

class DirectPort final : public Port {
public:
    DirectPort(std::unique_ptr<IoSpace> io, const DirectIoPlan& plan, std::unique_ptr<DirectIoExclusion> exclusion)
        : io_(std::move(io)), base_(static_cast<unsigned short>(plan.base)), ecr_(plan.ecr),
          exclusion_(std::move(exclusion))
    {}
    ~DirectPort() override { close(); }
    std::string name() const override { return hex(base_); }
    void write_data(std::uint8_t v) override { io_->out(v, base_); }
    void write_control(std::uint8_t v) override
    {
        control_ = v;
        io_->out(v, reg(2));
    }
    std::uint8_t read_data() override { return io_->in(base_); }
    std::uint8_t read_status() override { return io_->in(reg(1)); }
    std::uint8_t read_control() override { return io_->in(reg(2)); }
    // From the copy of what was last written, as parport_pc frobs its soft
    // copy: one access, and no trust in bits that do not read back.
    void frob_control(std::uint8_t mask, std::uint8_t value) override
    {
        write_control(direct_io_control(control_, mask, value));
    }
    std::uint64_t clock_ns() override { return io_->clock_ns(); }
    void hold_until_ns(std::uint64_t t) override { io_->hold_until_ns(t); }
    void wait_ms(unsigned ms) override { io_->wait_ms(ms); }
    void wait_us(unsigned us) override { io_->wait_us(us); }
    bool key_hit() override { return io_->key_hit(); }
    bool power_off_now() noexcept override
    {
        if (open_) io_->out(0, base_);
        return open_;
    }
    // Before the run writes anything else, as parport_pc probes a port: a
    // pending EPP timeout is cleared, then the control lines must read back
    // 0x0C and 0x0E as written (a base with nothing behind it reads 0xFF),
    // and an ECP port's mode must let the data register drive the pins.
    bool start(std::string& error)
    {
        clear_epp_timeout();
        // Each of nStrobe and nSelectIn (pins 1 and 17, which the module does
        // not use) set and cleared, nInit as the kernel's claim leaves it and
        // the data line released. Bit 1, the data line, reads the pin on an
        // open-collector port, which a module left powered by a killed run
        // may hold low: it is not looked at.
        constexpr std::uint8_t kChecked = 0x0D;
        for (const std::uint8_t written : {std::uint8_t{0x0C}, std::uint8_t{0x05}}) {
            write_control(written);
            const std::uint8_t seen = read_control();
            if ((seen & kChecked) != written) {
                write_control(0x0C);
                char text[160];
                std::snprintf(text, sizeof text,
                              "its control register reads 0x%02X after 0x%02X was written: no parallel "
                              "port answers there.",
                              static_cast<unsigned>(seen), static_cast<unsigned>(written));
                error = refused(base_, text);
                return false;
            }
        }
        write_control(0x0C);  // what the kernel's claim leaves
        if (ecr_) select_byte_mode();
        return true;
    }
    bool close() override
    {
        if (!open_) return true;
        open_ = false;
        io_->permit(base_, 3, false);
        if (ecr_) io_->permit(reg(0x400), 3, false);
        exclusion_.reset();
        return true;
    }

private:
    unsigned short reg(unsigned offset) const { return static_cast<unsigned short>(base_ + offset); }
    std::uint8_t control_ = 0;  // the control register as last written
    // Status bit 0 is an EPP port's timeout: some chips clear it when it is
    // written 1, others when written 0, and some need two reads first.
    void clear_epp_timeout()
    {
        if (!(read_status() & 0x01)) return;
        (void)read_status();
        const std::uint8_t r = read_status();
        io_->out(static_cast<std::uint8_t>(r | 0x01), reg(1));
        io_->out(static_cast<std::uint8_t>(r & 0xFE), reg(1));
    }
    // An ECR reads its FIFO empty and not full (bits 0 and 1: 01) and is no
    // mirror of the control register; in the FIFO, ECP or EPP modes the data
    // register does not drive the pins. The PS/2 mode does, as the kernel's
    // claim leaves it (ECR 0x34). Nothing is written when no ECR is there.
    void select_byte_mode()
    {
        const std::uint8_t ecr = io_->in(reg(0x402));
        if ((ecr & 0x03) != 0x01 || ecr == read_control()) return;
        const unsigned mode = ecr >> 5;
        if (mode == 0 || mode == 1) return;  // SPP or PS/2 already
        io_->out(0x34, reg(0x402));
    }

    std::unique_ptr<IoSpace> io_;
    unsigned short base_;
    bool ecr_;
    std::unique_ptr<DirectIoExclusion> exclusion_;
    bool open_ = true;
};

#ifdef TOLP_HAVE_DIRECT_IO
// The processor's own I/O space.
class ProcessorIoSpace final : public IoSpace {
public:
    int permit(unsigned from, unsigned count, bool on) override { return ioperm(from, count, on ? 1 : 0); }
    std::uint8_t in(unsigned short address) override { return inb(address); }
    void out(std::uint8_t value, unsigned short address) override { outb(value, address); }
};
#endif

}  // namespace

std::unique_ptr<Port> open_direct_io_on(std::unique_ptr<IoSpace> io, unsigned base, const std::string& root,
                                        const std::string& lock_dir, std::string& error)
{
    DirectIoPlan plan;
    if (!plan_direct_io(base, root, plan, error)) return nullptr;
    // The permission first: without root or CAP_SYS_RAWIO nothing else matters
    // (a user of the group lp may open ppdev's node, but never do direct I/O).
    // It writes nothing; the exclusion is taken before the first access.
    if (io->permit(base, 3, true) != 0) {
        const int err = errno;
        error =
            refused(base, std::string(std::strerror(err)) +
                              ".\r\nDirect I/O needs root or the capability CAP_SYS_RAWIO, and a kernel that is not "
                              "locked down (Secure Boot locks it: see /sys/kernel/security/lockdown); or use the "
                              "ppdev device /dev/parportN.");
        return nullptr;
    }
    auto exclusion = std::make_unique<DirectIoExclusion>();
    if (!exclusion->take(plan, root, lock_dir, error)) {
        io->permit(base, 3, false);
        return nullptr;
    }
    if (plan.ecr && io->permit(base + 0x400, 3, true) != 0) plan.ecr = false;
    auto port = std::make_unique<DirectPort>(std::move(io), plan, std::move(exclusion));
    if (!port->start(error)) return nullptr;
    return port;
}

std::unique_ptr<Port> open_direct_io(unsigned base, std::string& error)
{
#ifdef TOLP_HAVE_DIRECT_IO
    return open_direct_io_on(std::make_unique<ProcessorIoSpace>(), base, "/", "/run/lock", error);
#else
    error = refused(base, "direct I/O is not available on this processor; use /dev/parportN.");
    return nullptr;
#endif
}

}  // namespace platform
