// Raw ppdev calls on /dev/parport99, one line of transcript each: run under
// the ppdev double, it shows the double answering as the kernel's ppdev and
// parport_pc do. "healthy" runs the rules of a working port, "gone" those of a
// port that went away (the double's simulator with dies_at_ms = 0),
// "real-time" the double's clock on real time.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

const char* kDevice = "/dev/parport99";

// errno must still be the one the failed call set, so nothing may run between the ioctl and this
// function. Its name is looked up only for -1; another non-zero result is printed with "?" because
// errno then says nothing about it.
void show(const char* what, int ret)
{
    if (ret == 0)
        std::printf("%s: 0\n", what);
    else
        std::printf("%s: -1 %s\n", what, ret == -1 ? strerrorname_np(errno) : "?");
}

void call(int fd, const char* what, unsigned long request, void* arg = nullptr) { show(what, ioctl(fd, request, arg)); }

void read_reg(int fd, const char* what, unsigned long request)
{
    // The starting value is visible in the transcript if a call returns 0 without storing a byte,
    // so such a call does not pass for a real reading.
    unsigned char v = 0xA5;
    const int ret = ioctl(fd, request, &v);
    if (ret == 0)
        std::printf("%s: 0 0x%02X\n", what, v);
    else
        show(what, ret);
}

void write_reg(int fd, const char* what, unsigned long request, unsigned char v) { call(fd, what, request, &v); }

// The control lines become (old & ~mask) ^ val: a bit in both mask and val ends up set, a bit in
// mask alone is cleared, and a bit in neither is kept.
void frob(int fd, const char* what, unsigned char mask, unsigned char val)
{
    ppdev_frob_struct f = {mask, val};
    call(fd, what, PPFCONTROL, &f);
}

int open_device() { return ::open(kDevice, O_RDWR | O_CLOEXEC); }

void healthy()
{
    const int a = open_device();
    std::printf("open: %s\n", a >= 0 ? "ok" : strerrorname_np(errno));
    struct stat st;
    // A ppdev node is a character device of major 99 whose minor is the port number.
    if (::fstat(a, &st) == 0)
        std::printf("fstat: %s major %u minor %u\n", S_ISCHR(st.st_mode) ? "char" : "other", major(st.st_rdev),
                    minor(st.st_rdev));
    std::printf("access: %d\n", ::access(kDevice, F_OK));
    // ppdev refuses register access with EPERM until this descriptor has claimed the port, for
    // reads and writes alike.
    read_reg(a, "PPRSTATUS before claim", PPRSTATUS);
    write_reg(a, "PPWDATA before claim", PPWDATA, 0x0F);
    // Exclusive use has to be asked for before the first claim, because that claim registers the
    // device with the port.
    call(a, "PPEXCL", PPEXCL);
    call(a, "PPCLAIM", PPCLAIM);
    call(a, "PPCLAIM again", PPCLAIM);
    // Too late to change anything, but this descriptor is exclusive already, so ppdev answers 0;
    // the shared descriptor at the end gets an error for the same request.
    call(a, "PPEXCL after claim, exclusive", PPEXCL);
    read_reg(a, "PPRCONTROL after claim", PPRCONTROL);
    frob(a, "PPFCONTROL 02/02", 0x02, 0x02);
    read_reg(a, "PPRCONTROL", PPRCONTROL);
    frob(a, "PPFCONTROL 04/00", 0x04, 0x00);
    read_reg(a, "PPRCONTROL", PPRCONTROL);
    // Bit 0 is set through the mask, and bit 1, set by the 02/02 step above, is flipped back to 0.
    frob(a, "PPFCONTROL 01/03", 0x01, 0x03);  // val outside the mask toggles
    read_reg(a, "PPRCONTROL", PPRCONTROL);
    frob(a, "PPFCONTROL F0/F0", 0xF0, 0xF0);  // not control lines: direction only
    read_reg(a, "PPRCONTROL", PPRCONTROL);
    // Of F5, the low four bits are control lines and 0x20 is the direction bit, which turns the
    // data lines to input for the read of PPRDATA below.
    write_reg(a, "PPWCONTROL F5", PPWCONTROL, 0xF5);
    read_reg(a, "PPRCONTROL", PPRCONTROL);
    write_reg(a, "PPWDATA 5A", PPWDATA, 0x5A);
    read_reg(a, "PPRDATA, turned around", PPRDATA);
    int forward = 0, reverse = 1, mode = IEEE1284_MODE_EPP, got = -1;
    call(a, "PPDATADIR 0", PPDATADIR, &forward);
    read_reg(a, "PPRDATA", PPRDATA);
    read_reg(a, "PPRCONTROL", PPRCONTROL);
    call(a, "PPDATADIR 1", PPDATADIR, &reverse);
    read_reg(a, "PPRDATA", PPRDATA);
    call(a, "PPDATADIR 0", PPDATADIR, &forward);
    call(a, "PPSETMODE EPP", PPSETMODE, &mode);
    call(a, "PPGETMODE", PPGETMODE, &got);
    std::printf("mode: %d\n", got);

    // The first descriptor stays open and exclusive, so these two openings compete with it, one
    // asking for exclusive use and one not.
    const int b = open_device();
    call(b, "second open: PPEXCL", PPEXCL);
    call(b, "second open: PPCLAIM", PPCLAIM);
    ::close(b);
    const int c = open_device();
    call(c, "third open, shared: PPCLAIM", PPCLAIM);
    ::close(c);

    call(a, "PPRELEASE", PPRELEASE);
    read_reg(a, "PPRDATA after release", PPRDATA);
    call(a, "PPRELEASE again", PPRELEASE);
    call(a, "PPCLAIM after release", PPCLAIM);  // restores the state saved at the release
    read_reg(a, "PPRCONTROL after a new claim", PPRCONTROL);
    call(a, "PPRELEASE", PPRELEASE);
    ::close(a);

    // The exclusive descriptor had to be closed first: PPRELEASE gives up the claim but not the
    // registration, which would still keep others out.
    const int d = open_device();
    call(d, "shared: PPCLAIM", PPCLAIM);
    call(d, "shared: PPEXCL after claim", PPEXCL);
    ::close(d);
}

void gone()
{
    const int a = open_device();
    call(a, "PPEXCL", PPEXCL);
    call(a, "PPCLAIM", PPCLAIM);
    write_reg(a, "PPWDATA 0F", PPWDATA, 0x0F);
    read_reg(a, "PPRDATA", PPRDATA);
    read_reg(a, "PPRSTATUS", PPRSTATUS);
    frob(a, "PPFCONTROL 02/02", 0x02, 0x02);
    read_reg(a, "PPRCONTROL", PPRCONTROL);
    // Kept in a variable because the order in which printf's arguments are evaluated is
    // unspecified, and errno must be read after access has run.
    const int present = ::access(kDevice, F_OK);
    std::printf("access: %d %s\n", present, strerrorname_np(errno));
    call(a, "PPRELEASE", PPRELEASE);
    ::close(a);
}

std::uint64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

void hold_until(std::uint64_t t)
{
    while (now_ns() < t) {
    }
}

// On real clocks (TOLP_PPDEV_DOUBLE_CLOCK=real): clock cycles whose high
// phase holds a burst of fast data reads and whose low phase holds no access,
// each phase busy-waited for kHoldNs on the real clock from a read after its
// write. The simulator's trace shows the phases as it saw them; this prints
// the hold and the real time from before the claim to after the last write.
void real_time()
{
    constexpr std::uint64_t kHoldNs = 300000;
    constexpr int kCycles = 20, kReadsInHigh = 50;
    const int a = open_device();
    const std::uint64_t start = now_ns();
    call(a, "PPCLAIM", PPCLAIM);
    unsigned char high = 0x80, low = 0x00, v = 0;
    for (int i = 0; i < kCycles; ++i) {
        ioctl(a, PPWDATA, &high);
        std::uint64_t mark = now_ns();
        for (int r = 0; r < kReadsInHigh; ++r) ioctl(a, PPRDATA, &v);
        hold_until(mark + kHoldNs);
        ioctl(a, PPWDATA, &low);
        mark = now_ns();
        hold_until(mark + kHoldNs);
    }
    ioctl(a, PPWDATA, &high);
    const std::uint64_t end = now_ns();
    std::printf("hold_ns=%llu elapsed_ns=%llu\n", static_cast<unsigned long long>(kHoldNs),
                static_cast<unsigned long long>(end - start));
    call(a, "PPRELEASE", PPRELEASE);
    ::close(a);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string which = argc > 1 ? argv[1] : "";
    // clang-format off
    if (which == "healthy") healthy();
    else if (which == "gone") gone();
    else if (which == "real-time") real_time();
    else return 2;
    // clang-format on
    return 0;
}
