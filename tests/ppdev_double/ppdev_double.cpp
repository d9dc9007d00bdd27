// A test double of the Linux kernel's ppdev, loaded into tolp with LD_PRELOAD,
// so that the real PpdevPort runs end to end with no port at all.
//
// It answers one device path, /dev/parport99: ppdev refuses every minor from
// PARPORT_MAX (16) up, so no machine has that port, and a run whose double
// failed to load reaches no port (its open fails with ENOENT). Every other
// path, descriptor and clock goes to the C library unchanged.
//
// What it answers follows the kernel's sources, not tolp's expectations:
// - drivers/char/ppdev.c: open registers nothing; PPEXCL only before the first
//   PPCLAIM (after it: 0 when already exclusive, else EINVAL); PPCLAIM
//   registers the device (exclusive registration beside another device:
//   ENXIO) and claims; a second PPCLAIM is EINVAL; every register ioctl before
//   a claim is EINVAL; close releases and unregisters.
// - drivers/parport/parport_pc.c and include/linux/parport_pc.h: a claim
//   restores the device's saved state, which a release saves and which
//   starts as the initial control state (0x0C, 0x1C on a port with an
//   interrupt line, since ppdev has a handler); PPDATADIR turns the data
//   lines around, after which PPRDATA reads the lines, not the latch; PPSETMODE
//   and PPGETMODE keep a mode that nothing here depends on; the control register
//   keeps a soft copy: PPWCONTROL sets lines 0-3 (bit 5 turns the data lines
//   around), PPFCONTROL makes (ctr & ~mask) ^ val on lines 0-3, PPRCONTROL
//   reads the copy and never the port.
// - drivers/parport/share.c (parport_remove_port): a port that went away has
//   the dead operations: writes are lost, reads give 0, and every ioctl still
//   returns 0; ppdev's device node goes with it (pp_detach).
//
// Behind the registers is the module simulator of the state folder named by
// TOLP_PPDEV_DOUBLE; its dies_at_ms is the moment the port goes away. The
// machine's monotonic clock is the simulator's virtual one: a register access
// takes its port_access_ns, a clock read the simulator's clock_read_ns (30 ns
// unless module.conf says otherwise), a sleep exactly its time. The simulator's timing
// checks therefore judge the real backend's busy-waited holds.
//
// TOLP_PPDEV_DOUBLE_CLOCK=real keeps the machine's clocks as they are, for a
// program that lives on them (QEMU, whose guest drives the port): each
// register access comes at the real time passed since the port was
// registered, and costs the simulator kRealAccessNs (1 ns) in place of
// module.conf's port_access_ns, so that the simulator's clock is the real one
// at every access and its timing checks judge the real gaps between accesses.
// (A modelled cost would let accesses that come faster than it push the
// simulator's clock ahead of real time, and a later gap with no access in it
// would then be seen shorter than it was.) A simulator left open when the
// program ends (QEMU never closes its parallel device on the way out) saves
// its state then.
//
// Fault switches, TOLP_PPDEV_DOUBLE_FAULT:
//   claim=ENXIO|EINTR        the claim fails so, as the kernel's can (another
//                            driver holds the port and PPEXCL is refused, or a
//                            signal cut the wait); it never answers EBUSY
//   eio_at=N                 the N-th register ioctl fails with EIO
//   eio_from=N               the N-th and every later one fails with EIO (a
//                            port that stays broken)
//   eio_after_page=N         the first register ioctl after the N-th page
//                            write's STOP fails with EIO (a port that fails
//                            in that page's write cycle)
//   node_gone_at=N           from the N-th register ioctl on the device node
//                            is gone while the registers still answer (a
//                            port whose node the kernel removed, seen
//                            through the descriptor the run holds)
//   term_twice_at=N          at the N-th register ioctl the process gets
//                            SIGTERM, and again 1.1 s (virtual) later
//
// TOLP_PPDEV_DOUBLE_IRQ=N gives the port an interrupt line, as the kernel's
// parport0 on a PC has IRQ 7: the claim then writes control 0x1C.
//
// TOLP_PPDEV_DOUBLE_USB=1 makes the port a USB adapter's (parport_uss720):
// its sysfs device lies under a USB device, and its writes are posted (see
// "a USB adapter" below).
#undef _FORTIFY_SOURCE
#include "sim/simulator.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <map>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr const char* kDevice = "/dev/parport99";
constexpr unsigned kMinor = 99;
constexpr unsigned kPpMajor = 99;               // PP_MAJOR
constexpr std::uint8_t kInitialControl = 0x0C;  // parport_pc_init_state
constexpr std::uint8_t kControlLines =
    PARPORT_CONTROL_STROBE | PARPORT_CONTROL_AUTOFD | PARPORT_CONTROL_INIT | PARPORT_CONTROL_SELECT;
constexpr std::uint8_t kDirection = 0x20;
constexpr std::uint8_t kInterruptEnable = 0x10;
// The control bits the port takes (parport_pc probes them).
constexpr std::uint8_t kControlWritable = kControlLines | kDirection | kInterruptEnable;
// Nothing on the module drives the data lines: a port turned around (bit 5)
// reads its own pull-ups there.
constexpr std::uint8_t kUndrivenData = 0xFF;

// The port's interrupt line (TOLP_PPDEV_DOUBLE_IRQ, a number, as the kernel
// found it; none when unset): ppdev registers an interrupt handler, so on a
// port with a line the claim's initial control state enables it (0x1C), as
// parport_pc_init_state does.
bool has_irq()
{
    static const bool irq = [] {
        const char* v = std::getenv("TOLP_PPDEV_DOUBLE_IRQ");
        return v && *v && std::strcmp(v, "none") != 0;
    }();
    return irq;
}

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// ---- the machine's clock ----

std::uint64_t g_base_ns = 0;            // the real clock when the double first answered
std::uint64_t g_virtual_ns = 0;         // time passed while no simulator is open
std::uint64_t g_sim_started_at = 0;     // g_virtual_ns when the open simulator started
std::unique_ptr<sim::Simulator> g_sim;  // the port's hardware, while a device is registered

std::uint64_t virtual_now() { return g_sim ? g_sim_started_at + g_sim->now_ns() : g_virtual_ns; }

std::uint64_t real_monotonic_ns()
{
    struct timespec now;
    real<int (*)(clockid_t, struct timespec*)>("clock_gettime")(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// Whether the machine's clocks stay real (TOLP_PPDEV_DOUBLE_CLOCK=real).
bool real_clock()
{
    static const bool real = [] {
        const char* v = std::getenv("TOLP_PPDEV_DOUBLE_CLOCK");
        return v && std::strcmp(v, "real") == 0;
    }();
    return real;
}

std::uint64_t g_real_at_register = 0;  // the real clock when the open simulator started

// What an access costs the simulator on real clocks: the least it can cost.
// Two accesses closer than this are the only ones whose real gap the
// simulator can see longer than it was, by this much.
constexpr std::uint64_t kRealAccessNs = 1;

// With real clocks: the simulator's clock moved on to the real time passed
// (it never goes back, so it runs at most kRealAccessNs an access ahead).
void catch_up_with_real_time()
{
    if (!real_clock() || !g_sim) return;
    const std::uint64_t passed = real_monotonic_ns() - g_real_at_register;
    if (passed > g_sim->now_ns()) g_sim->wait_ns(passed - g_sim->now_ns());
}

// Where the virtual clock starts on the real one: values that look like the
// machine's, taken once.
std::uint64_t base_ns()
{
    if (g_base_ns == 0) g_base_ns = real_monotonic_ns();
    return g_base_ns;
}

// What a read of the clock costs: the open simulator's clock_read_ns, the
// simulator's default while none is open. The simulator's own port costs the
// same, so that a run takes one bus time through either.
std::uint64_t clock_read_ns() { return g_sim ? g_sim->conf().clock_read_ns : sim::ModuleConf{}.clock_read_ns; }

// ---- a USB adapter (TOLP_PPDEV_DOUBLE_USB=1) ----
//
// drivers/parport/parport_uss720.c: every register access is a USB request,
// one after the other; a read waits for its answer, a write is only
// submitted (an asynchronous request), so the ioctl returns before the
// write reaches the pins. Here each request takes the simulator's
// port_access_ns once its turn comes: a write lands that long after the
// later of its ioctl and the request before it, a read waits for every
// write before it to land and then for its own request. PPRCONTROL reads
// the driver's copy and costs no request.

// The USB adapter's driver: uss720 (=1), or mos7720 (=mos7720, a MosChip
// MCS7715, whose status reads are a copy); "" for a port of the mainboard.
const char* usb_driver()
{
    static const char* driver = [] {
        const char* v = std::getenv("TOLP_PPDEV_DOUBLE_USB");
        if (v && std::strcmp(v, "1") == 0) return "uss720";
        if (v && std::strcmp(v, "mos7720") == 0) return "mos7720";
        return "";
    }();
    return driver;
}

bool usb_adapter() { return *usb_driver() != '\0'; }

struct PostedWrite {
    std::uint64_t lands_at;  // on the simulator's clock
    bool control;
    std::uint8_t value;
};
std::deque<PostedWrite> g_posted;
std::uint64_t g_pipe_free_at = 0;  // when the last request submitted is done

// The posted writes that land by `t` reach the simulator, each at its time.
void land_writes_until(std::uint64_t t)
{
    while (!g_posted.empty() && g_posted.front().lands_at <= t) {
        const PostedWrite w = g_posted.front();
        g_posted.pop_front();
        const std::uint64_t starts = w.lands_at - g_sim->conf().port_access_ns;
        if (g_sim->now_ns() < starts) g_sim->wait_ns(starts - g_sim->now_ns());
        w.control ? g_sim->write_control(w.value) : g_sim->write_data(w.value);
    }
}

void let_time_pass(std::uint64_t ns)
{
    if (!g_sim) {
        g_virtual_ns += ns;
        return;
    }
    const std::uint64_t until = g_sim->now_ns() + ns;
    land_writes_until(until);
    if (g_sim->now_ns() < until) g_sim->wait_ns(until - g_sim->now_ns());
}

// A register write: at once on a port of the mainboard, posted on a USB one.
void port_write(bool control, std::uint8_t v)
{
    if (!usb_adapter()) {
        control ? g_sim->write_control(v) : g_sim->write_data(v);
        return;
    }
    const std::uint64_t lands_at = std::max(g_sim->now_ns(), g_pipe_free_at) + g_sim->conf().port_access_ns;
    g_pipe_free_at = lands_at;
    g_posted.push_back({lands_at, control, v});
}

// ---- the module's power, for a host that times its guest's runs ----
//
// TOLP_PPDEV_DOUBLE_POWER_LOG=FILE: a line "on NS" or "off NS" each time a
// data register write turns the module's power on or off, NS the
// simulator's clock (on real clocks, the real time since the port was
// registered). Each tolp command that drives the module is one such window.

bool g_powered = false;

void note_power(std::uint8_t data)
{
    static const char* const path = std::getenv("TOLP_PPDEV_DOUBLE_POWER_LOG");
    const bool on = (data & sim::lines::POWER) == sim::lines::POWER;
    if (!path || !*path || on == g_powered) return;
    g_powered = on;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %llu\n", on ? "on" : "off", static_cast<unsigned long long>(g_sim->now_ns()));
        std::fclose(f);
    }
}

// Before a register read: every posted write has landed and the pipe is free.
void before_port_read()
{
    if (!usb_adapter()) return;
    land_writes_until(UINT64_MAX);
    if (g_sim->now_ns() < g_pipe_free_at) g_sim->wait_ns(g_pipe_free_at - g_sim->now_ns());
}

void after_port_read()
{
    if (usb_adapter()) g_pipe_free_at = g_sim->now_ns();
}

// ---- the kernel's ppdev and the port ----

struct OpenDevice {                   // ppdev's pp_struct
    int mode = IEEE1284_MODE_COMPAT;  // what PPSETMODE set; nothing here depends on it
    bool exclusive = false;
    bool registered = false;
    bool claimed = false;
    // The device's saved port state (parport_pc's ctr in pp_struct's state):
    // parport_pc_init_state's at registration, saved at each release and
    // restored at each claim (parport_pc_save_state, _restore_state).
    std::uint8_t saved_ctr = kInitialControl;
};
std::map<int, OpenDevice> g_open;
int g_registered = 0;
bool g_exclusive_registered = false;
std::uint8_t g_ctr = kInitialControl;  // parport_pc's soft copy of the control register
long g_register_ioctls = 0;

struct Faults {
    int claim_errno = 0;
    long eio_at = 0;
    long eio_from = 0;
    long eio_after_page = 0;
    long node_gone_at = 0;
    long term_twice_at = 0;
};

Faults read_faults()
{
    Faults f;
    const char* v = std::getenv("TOLP_PPDEV_DOUBLE_FAULT");
    if (!v) return f;
    const std::string s = v;
    // clang-format off
    if (s == "claim=ENXIO") f.claim_errno = ENXIO;
    else if (s == "claim=EINTR") f.claim_errno = EINTR;
    else if (s.rfind("eio_at=", 0) == 0) f.eio_at = std::atol(s.c_str() + 7);
    else if (s.rfind("eio_from=", 0) == 0) f.eio_from = std::atol(s.c_str() + 9);
    else if (s.rfind("eio_after_page=", 0) == 0) f.eio_after_page = std::atol(s.c_str() + 15);
    else if (s.rfind("node_gone_at=", 0) == 0) f.node_gone_at = std::atol(s.c_str() + 13);
    else if (s.rfind("term_twice_at=", 0) == 0) f.term_twice_at = std::atol(s.c_str() + 14);
    else std::fprintf(stderr, "ppdev double: unknown fault %s\n", v);
    // clang-format on
    return f;
}

// Read once: every register ioctl asks.
const Faults& faults()
{
    static const Faults f = read_faults();
    return f;
}

bool port_gone() { return g_sim && g_sim->port_gone(); }

int fail(int err)
{
    errno = err;
    return -1;
}

int register_device(OpenDevice& d)
{
    if (g_exclusive_registered || (d.exclusive && g_registered > 0)) return ENXIO;
    if (const int err = faults().claim_errno; err == ENXIO) return err;
    const char* dir = std::getenv("TOLP_PPDEV_DOUBLE");
    std::string error;
    if (!dir || !(g_sim = sim::Simulator::open(dir, error))) {
        std::fprintf(stderr, "ppdev double: %s\n", dir ? error.c_str() : "TOLP_PPDEV_DOUBLE names no folder");
        return ENXIO;
    }
    g_sim_started_at = g_virtual_ns;
    g_real_at_register = real_monotonic_ns();
    if (real_clock()) g_sim->set_port_access_ns(kRealAccessNs);
    g_posted.clear();
    g_pipe_free_at = 0;
    d.saved_ctr = static_cast<std::uint8_t>((kInitialControl | (has_irq() ? kInterruptEnable : 0)) & kControlWritable);
    d.registered = true;
    ++g_registered;
    g_exclusive_registered = d.exclusive;
    return 0;
}

void unregister_device(OpenDevice& d)
{
    if (!d.registered) return;
    d.registered = false;
    --g_registered;
    g_exclusive_registered = false;
    if (g_registered == 0 && g_sim) {
        land_writes_until(UINT64_MAX);
        g_virtual_ns = virtual_now();
        g_sim->close();
        g_sim.reset();
    }
}

// parport_pc's __parport_pc_frob_control: the soft copy, then the port.
void frob_control(std::uint8_t mask, std::uint8_t val)
{
    if (port_gone()) return;  // dead_frob_lines
    g_ctr = static_cast<std::uint8_t>(((g_ctr & ~mask) ^ val) & kControlWritable);
    port_write(true, g_ctr);
}

int claim(OpenDevice& d)
{
    if (d.claimed) return EINVAL;
    if (!d.registered)
        if (const int err = register_device(d)) return err;
    if (const int err = faults().claim_errno) return err;
    d.claimed = true;
    catch_up_with_real_time();
    if (!port_gone()) {  // parport_pc_restore_state of the device's saved state
        g_ctr = d.saved_ctr;
        port_write(true, g_ctr);
    }
    return 0;
}

int register_ioctl(unsigned long request, void* arg)
{
    auto* byte = static_cast<unsigned char*>(arg);
    ++g_register_ioctls;
    const Faults& f = faults();
    if (f.eio_at > 0 && g_register_ioctls == f.eio_at) return EIO;
    if (f.eio_from > 0 && g_register_ioctls >= f.eio_from) return EIO;
    static bool failed_after_page = false;
    if (f.eio_after_page > 0 && !failed_after_page && g_sim &&
        g_sim->page_writes() >= static_cast<std::uint64_t>(f.eio_after_page)) {
        failed_after_page = true;
        return EIO;
    }
    if (f.term_twice_at > 0 && g_register_ioctls == f.term_twice_at) {
        // A user who gets no answer: SIGTERM, and again 1.1 s later, before
        // the run has reached a point where it stops.
        std::raise(SIGTERM);
        let_time_pass(1100000000ULL);
        std::raise(SIGTERM);
    }
    catch_up_with_real_time();
    const bool gone = port_gone();
    switch (request) {
    case PPDATADIR:  // the port's data_reverse or data_forward
        frob_control(kDirection, *static_cast<const int*>(arg) ? kDirection : 0);
        return 0;
    case PPWDATA:
        port_write(false, *byte);  // the simulator of a gone port loses it
        note_power(*byte);
        return 0;
    case PPRDATA:
        before_port_read();
        *byte = g_sim->read_data();
        after_port_read();
        if (!gone && (g_ctr & kDirection)) *byte = kUndrivenData;
        return 0;
    case PPRSTATUS:
        before_port_read();
        *byte = g_sim->read_status();
        after_port_read();
        return 0;
    case PPRCONTROL:
        *byte = gone ? 0 : static_cast<unsigned char>(g_ctr & kControlLines);  // the soft copy
        return 0;
    case PPWCONTROL:
        if (*byte & kDirection) frob_control(kDirection, kDirection);
        frob_control(kControlLines, static_cast<std::uint8_t>(*byte & kControlLines));
        return 0;
    case PPFCONTROL: {
        const auto* frob = static_cast<const ppdev_frob_struct*>(arg);
        std::uint8_t mask = frob->mask, val = frob->val;
        if (mask & kDirection) frob_control(kDirection, val & kDirection);
        mask &= kControlLines;
        val &= kControlLines;
        frob_control(mask, val);
        return 0;
    }
    default: return EINVAL;
    }
}

int device_ioctl(OpenDevice& d, unsigned long request, void* arg)
{
    switch (request) {
    case PPCLAIM: return claim(d);
    case PPEXCL:
        if (d.registered) return d.exclusive ? 0 : EINVAL;  // too late for PPEXCL
        d.exclusive = true;
        return 0;
    case PPSETMODE:  // taken as given, claimed or not, as ppdev does
        d.mode = *static_cast<const int*>(arg);
        return 0;
    case PPGETMODE: *static_cast<int*>(arg) = d.mode; return 0;
    default: break;
    }
    if (!d.claimed) return EINVAL;  // claim the port first
    if (request == PPRELEASE) {
        d.saved_ctr = g_ctr;  // parport_pc_save_state
        d.claimed = false;
        return 0;
    }
    return register_ioctl(request, arg);
}

bool is_device(const char* path) { return path && std::strcmp(path, kDevice) == 0; }

int open_device(int flags)
{
    const int fd = real<int (*)(const char*, int, ...)>("open")("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd >= 0) g_open[fd] = OpenDevice{};
    return fd;
}

// Every open of the C library: the device, or the file system through openat
// (64-bit offsets are the only ones here), with the mode when one is given.
int open_at(int dirfd, const char* path, int flags, va_list ap)
{
    if (is_device(path)) return open_device(flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
    return real<int (*)(int, const char*, int, ...)>("openat")(dirfd, path, flags, mode);
}

// What fstat tells of the device: ppdev's character device, minor 99.
template <class Stat>
int device_stat(Stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(kPpMajor, kMinor);
    return 0;
}

// A simulator still open when the program ends saves its state (QEMU leaves
// its parallel device open on the way out).
[[gnu::destructor]] void save_at_exit()
{
    if (g_sim) g_sim->close();
    g_sim.reset();
}

}  // namespace

// ---- the C library's entry points ----

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_at(AT_FDCWD, path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_at(AT_FDCWD, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_at(dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_at(dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

// The checked forms that a program built with _FORTIFY_SOURCE calls (QEMU
// does): they take no mode, and are never asked to create a file.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const auto d = g_open.find(fd);
    if (d == g_open.end()) return real<int (*)(int, unsigned long, ...)>("ioctl")(fd, request, arg);
    const int err = device_ioctl(d->second, request, arg);
    return err ? fail(err) : 0;
}

int close(int fd)
{
    if (const auto d = g_open.find(fd); d != g_open.end()) {
        d->second.claimed = false;  // pp_release
        unregister_device(d->second);
        g_open.erase(d);
    }
    return real<int (*)(int)>("close")(fd);
}

int fstat(int fd, struct stat* st) noexcept
{
    return g_open.count(fd) ? device_stat(st) : real<int (*)(int, struct stat*)>("fstat")(fd, st);
}

int fstat64(int fd, struct stat64* st) noexcept
{
    return g_open.count(fd) ? device_stat(st) : real<int (*)(int, struct stat64*)>("fstat64")(fd, st);
}

// A USB adapter's ppdev device lies under its USB interface in sysfs, which
// names its driver.
constexpr char kUsbInterface[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";

char* realpath(const char* path, char* resolved) noexcept
{
    if (usb_adapter() && path && std::strcmp(path, "/sys/class/ppdev/parport99") == 0) {
        static const std::string usb_path = std::string(kUsbInterface) + "/parport99/ppdev/parport99";
        static const char* kUsbPath = usb_path.c_str();
        const std::size_t size = usb_path.size() + 1;
        char* out = resolved ? resolved : static_cast<char*>(std::malloc(size));
        if (out) std::memcpy(out, kUsbPath, size);
        return out;
    }
    return real<char* (*)(const char*, char*)>("realpath")(path, resolved);
}

ssize_t readlink(const char* path, char* buf, std::size_t size) noexcept
{
    if (usb_adapter() && std::string(path) == std::string(kUsbInterface) + "/driver") {
        const std::string target = std::string("../../../../../../bus/usb/drivers/") + usb_driver();
        const std::size_t n = std::min(size, target.size());
        std::memcpy(buf, target.data(), n);
        return static_cast<ssize_t>(n);
    }
    return real<ssize_t (*)(const char*, char*, std::size_t)>("readlink")(path, buf, size);
}

// The device node is there until the port goes away.
int access(const char* path, int mode) noexcept
{
    const long gone_at = faults().node_gone_at;
    if (is_device(path)) return port_gone() || (gone_at > 0 && g_register_ioctls >= gone_at) ? fail(ENOENT) : 0;
    return real<int (*)(const char*, int)>("access")(path, mode);
}

int clock_gettime(clockid_t clock, struct timespec* tp) noexcept
{
    if (clock != CLOCK_MONOTONIC || real_clock())
        return real<int (*)(clockid_t, struct timespec*)>("clock_gettime")(clock, tp);
    let_time_pass(clock_read_ns());
    const std::uint64_t t = base_ns() + virtual_now();
    tp->tv_sec = static_cast<time_t>(t / 1000000000ULL);
    tp->tv_nsec = static_cast<long>(t % 1000000000ULL);
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem)
{
    if (clock != CLOCK_MONOTONIC || real_clock())
        return real<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep")(clock, flags,
                                                                                                          req, rem);
    const std::uint64_t ns =
        static_cast<std::uint64_t>(req->tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(req->tv_nsec);
    const std::uint64_t now = virtual_now();
    std::uint64_t until = now + ns;
    if (flags & TIMER_ABSTIME) until = ns > base_ns() ? ns - base_ns() : 0;
    if (until > now) let_time_pass(until - now);
    return 0;
}

}  // extern "C"
