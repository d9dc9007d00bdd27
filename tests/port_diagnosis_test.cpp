// What the port layer tells of a parallel port it cannot use, read from a
// folder laid out as /sys and /proc are: no real port is touched.
#include "harness.h"
#include "platform/kernel_ports.h"
#include "platform/direct_io.h"
#include "platform/port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using harness::Workspace;

namespace {

void make_dirs(const std::string& path)
{
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

// A port `name` as the kernel shows it: ppdev's class device under the port's
// own device `parent` (drivers/char/ppdev.c, pp_attach), the port on the
// parport bus (drivers/parport/share.c) and its sysctl folder with its base and
// the devices registered on it (drivers/parport/procfs.c). An empty `parent` is
// a port whose driver names no device: ppdev's device is then a virtual one.
void fake_port(const std::string& root, const std::string& name, const std::string& parent, unsigned long base,
               std::initializer_list<const char*> holders)
{
    const std::string ppdev_device = (parent.empty() ? "devices/virtual" : "devices/" + parent) + "/ppdev/" + name;
    make_dirs(root + "sys/" + ppdev_device);
    make_dirs(root + "sys/class/ppdev");
    ASSERT_EQ(::symlink(("../../" + ppdev_device).c_str(), (root + "sys/class/ppdev/" + name).c_str()), 0);
    make_dirs(root + "sys/devices/" + name);
    make_dirs(root + "sys/bus/parport/devices");
    ASSERT_EQ(::symlink(("../../../devices/" + name).c_str(), (root + "sys/bus/parport/devices/" + name).c_str()), 0);
    const std::string proc = root + "proc/sys/dev/parport/" + name;
    make_dirs(proc + "/devices");
    harness::write_file(proc + "/base-addr",
                        std::to_string(base) + "\t" + std::to_string(base ? base + 0x400 : 0) + "\n");
    harness::write_file(proc + "/devices/active", "none\n");
    for (const char* h : holders) {
        make_dirs(proc + "/devices/" + h);
        harness::write_file(proc + "/devices/" + h + "/timeslice", "200\n");
    }
}

}  // namespace

TEST(PortDiagnosis, ExclusiveClaimRefusedIsToldApart)
{
    Workspace ws;
    const std::string root = ws.dir() + "/";
    fake_port(root, "parport0", "pnp0/00:09", 0x378, {"lp"});
    fake_port(root, "parport1", "pci0000:00/0000:00:1c.0/0000:04:00.0", 0xd010, {"ppdev1", "other"});
    fake_port(root, "parport2", "pci0000:00/0000:00:1c.1/0000:05:00.0", 0xe000, {});
    fake_port(root, "parport4", "pci0000:00/0000:00:1c.2/0000:06:00.0", 0xe100, {"ppdev4"});
    const struct {
        const char* device;
        const char* name;
        int err;
        std::string message;
        // clang-format off
    } cases[] = {
        {"/dev/parport0", "parport0", ENXIO,
         "Port /dev/parport0 is held by the lp printer driver.\r\nUnload it (sudo rmmod lp; blacklist lp in "
         "/etc/modprobe.d/ to keep it from loading), or stop the printing service that uses the port."},
        // clang-format on
        {"/dev/parport1", "parport1", ENXIO,
         "Port /dev/parport1 is held by another driver (other) and a program using ppdev: stop it, then try "
         "again."},
        {"/dev/parport4", "parport4", ENXIO,
         "Port /dev/parport4 is held by another program using ppdev, perhaps another run of tolp: stop it, then try "
         "again."},
        {"/dev/parport2", "parport2", EBUSY, "Port /dev/parport2 is held by another program: stop it, then try again."},
        {"/dev/parport3", "parport3", ENXIO,
         "Port /dev/parport3 cannot be used: No such device or address.\r\nLoad the parallel port drivers "
         "(modprobe parport_pc ppdev), or name another port in TOLP_PORT (sim:DIR tries every command on the module "
         "simulator)."},
        {"/dev/parport0", "parport0", EACCES,
         "Port /dev/parport0 cannot be used: Permission denied.\r\nJoin the group that owns the device (usermod -aG "
         "lp USER, then log in again)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::describe_claim_error(c.device, c.name, c.err, root), c.message) << c.device << " " << c.err;
}

// A port is there when the kernel shows it in either place, its sysctl
// folder or its device on the parport bus: a kernel built without one of
// them still has the port, and the claim's ENXIO then names its holder.
TEST(PortDiagnosis, APortShownInEitherPlaceIsThere)
{
    Workspace ws;
    const std::string root = ws.dir() + "/";
    make_dirs(root + "proc/sys/dev/parport/parport1/devices");
    harness::write_file(root + "proc/sys/dev/parport/parport1/devices/active", "none\n");
    make_dirs(root + "sys/bus/parport/devices/parport2");
    EXPECT_TRUE(platform::parport_exists("parport1", root));
    EXPECT_TRUE(platform::parport_exists("parport2", root));
    EXPECT_FALSE(platform::parport_exists("parport3", root));
    EXPECT_FALSE(platform::parport_exists("", root));
    EXPECT_EQ(platform::describe_claim_error("/dev/parport1", "parport1", ENXIO, root),
              "Port /dev/parport1 is held by another program: stop it, then try again.");
}

TEST(PortDiagnosis, PortBehindUsbIsRecognised)
{
    Workspace ws;
    const std::string root = ws.dir() + "/";
    fake_port(root, "parport0", "pnp0/00:09", 0x378, {});
    fake_port(root, "parport1", "pci0000:00/0000:00:14.0/usb1/1-1", 0, {});
    fake_port(root, "parport2", "", 0, {});  // a USB adapter whose driver names no device
    fake_port(root, "parport3", "platform/parport_pc.956", 0x3bc, {});
    EXPECT_FALSE(platform::parport_is_usb("parport0", root));
    EXPECT_TRUE(platform::parport_is_usb("parport1", root));
    EXPECT_TRUE(platform::parport_is_usb("parport2", root));
    EXPECT_FALSE(platform::parport_is_usb("parport3", root));
    EXPECT_FALSE(platform::parport_is_usb("parport9", root));
    EXPECT_FALSE(platform::parport_is_usb("", root));
}

// The adapter's driver, named by the USB interface the port hangs on: the
// uss720's status is live, the MCS7715's (mos7720) a copy.
TEST(PortDiagnosis, AnAdaptersDriverIsFoundUpItsSysfsPath)
{
    Workspace ws;
    const std::string root = ws.dir() + "/";
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.";
    fake_port(root, "parport1", usb + "0/parport1", 0, {});
    fake_port(root, "parport2", usb + "1/parport2", 0, {});
    fake_port(root, "parport0", "pnp0/00:09", 0x378, {});
    make_dirs(root + "sys/bus/usb/drivers/uss720");
    make_dirs(root + "sys/bus/usb/drivers/mos7720");
    ASSERT_EQ(::symlink("../../../../../../bus/usb/drivers/uss720", (root + "sys/devices/" + usb + "0/driver").c_str()),
              0);
    ASSERT_EQ(
        ::symlink("../../../../../../bus/usb/drivers/mos7720", (root + "sys/devices/" + usb + "1/driver").c_str()), 0);
    EXPECT_EQ(platform::parport_driver("parport1", root), "uss720");
    EXPECT_EQ(platform::parport_driver("parport2", root), "mos7720");
    EXPECT_EQ(platform::parport_driver("parport0", root), "");
    EXPECT_EQ(platform::parport_driver("parport9", root), "");
    EXPECT_TRUE(platform::usb_status_is_live("uss720"));
    EXPECT_TRUE(platform::usb_status_is_live(""));
    EXPECT_FALSE(platform::usb_status_is_live("mos7720"));
}

namespace {

// A machine as /proc/ioports, the kernel's ports and the PCI devices show it:
// parport_pc on the mainboard's 0x378 (with its ECP registers at 0x778), a
// parallel card without its driver at 0xD010, a network card at 0xE000.
std::string fake_machine(const Workspace& ws)
{
    const std::string root = ws.dir() + "/";
    make_dirs(root + "proc");
    harness::write_file(root + "proc/ioports",
                        "0000-0cf7 : PCI Bus 0000:00\n"
                        "  0000-001f : dma1\n"
                        "  0060-0060 : keyboard\n"
                        "  01f0-01f7 : ata_piix\n"
                        "  0378-037a : parport0\n"
                        "  03f8-03ff : serial\n"
                        "  0778-077a : parport0\n"
                        "0cf8-0cff : PCI conf1\n"
                        "0d00-ffff : PCI Bus 0000:00\n"
                        "  d000-dfff : PCI Bus 0000:04\n"
                        "    d010-d017 : 0000:04:00.0\n"
                        "    d018-d01f : 0000:04:00.0\n"
                        "  e000-efff : PCI Bus 0000:03\n"
                        "    e000-e0ff : 0000:03:00.0\n"
                        "      e000-e0ff : r8169\n");
    make_dirs(root + "proc/sys/dev/parport/parport0/devices");
    harness::write_file(root + "proc/sys/dev/parport/parport0/base-addr", "888\t1912\n");
    make_dirs(root + "sys/bus/pci/devices/0000:04:00.0");
    harness::write_file(root + "sys/bus/pci/devices/0000:04:00.0/class", "0x070002\n");
    make_dirs(root + "sys/bus/pci/devices/0000:03:00.0");
    harness::write_file(root + "sys/bus/pci/devices/0000:03:00.0/class", "0x020000\n");
    make_dirs(root + "run/lock");
    return root;
}

}  // namespace

// No base is ever written before it is known for a parallel port's: a base of
// 0xCF7 would put a control write on the PCI reset register.
TEST(DirectIo, OnlyAParallelPortsBaseIsUsed)
{
    Workspace ws;
    const std::string root = fake_machine(ws);
    struct Case {
        unsigned base;
        std::string error;  // "" when it is used
        const char* kernel_port;
        bool ecr;
    } cases[] = {
        {0x378, "", "parport0", true},
        // clang-format off
        {0x278, "", "", true},     // nothing claims it: a legacy port without its driver
        {0xD010, "", "", false},   // a parallel card without its driver; its ECP registers are elsewhere
        {0x379, "Port 0x379 cannot be used: a parallel port's base is a multiple of 4 (0x378, 0x278, 0x3BC, or a card's "
                "such as 0xD010).", "", false},
        {0xCF7, "Port 0xCF7 cannot be used: a parallel port's base is a multiple of 4 (0x378, 0x278, 0x3BC, or a card's "
                "such as 0xD010).", "", false},
        // clang-format on
        {0xCF8, "Port 0xCF8 cannot be used: 0xCF8 to 0xCFF are the PCI configuration and reset registers.", "", false},
        {0xCFC, "Port 0xCFC cannot be used: 0xCF8 to 0xCFF are the PCI configuration and reset registers.", "", false},
        {0x60,
         "Port 0x60 cannot be used: the I/O addresses below 0x100 are the machine's own devices (timer, keyboard, "
         "DMA).",
         "", false},
        // The edges of the reserved ranges: the last base below each, the first past it.
        {0xFC,
         "Port 0xFC cannot be used: the I/O addresses below 0x100 are the machine's own devices (timer, keyboard, "
         "DMA).",
         "", false},
        {0x100, "", "", false},
        {0xCF4, "", "", false},  // its registers end at 0xCF6
        {0xD00, "", "", false},
        // clang-format off
        {0x3F8, "Port 0x3F8 cannot be used: /proc/ioports gives 0x3F8-0x3FF to serial, not to a parallel port: name the "
                "port's own base.", "", false},
        {0x1F0, "Port 0x1F0 cannot be used: /proc/ioports gives 0x1F0-0x1F7 to ata_piix, not to a parallel port: name the "
                "port's own base.", "", false},
        {0xE000, "Port 0xE000 cannot be used: /proc/ioports gives 0xE000-0xE0FF to r8169, not to a parallel port: name the "
                 "port's own base.", "", false},
        // clang-format on
    };
    for (const Case& c : cases) {
        platform::DirectIoPlan plan;
        std::string error;
        EXPECT_EQ(platform::plan_direct_io(c.base, root, plan, error), c.error.empty()) << std::hex << c.base;
        EXPECT_EQ(error, c.error) << std::hex << c.base;
        if (!c.error.empty()) continue;
        EXPECT_EQ(plan.kernel_port, c.kernel_port) << std::hex << c.base;
        EXPECT_EQ(plan.ecr, c.ecr) << std::hex << c.base;
    }
}

// Two runs on one base, or a run beside the kernel's own driver of the port,
// would corrupt each other: the second is refused, and the kernel's port is
// claimed through its ppdev device (here there is none to claim).
TEST(DirectIo, ARunHoldsItsPortAlone)
{
    Workspace ws;
    const std::string root = fake_machine(ws);
    const std::string lock_dir = root + "run/lock";
    auto plan_of = [&](unsigned base) {
        platform::DirectIoPlan plan;
        std::string error;
        EXPECT_TRUE(platform::plan_direct_io(base, root, plan, error)) << error;
        return plan;
    };
    std::string error;
    {
        platform::DirectIoExclusion first, second, other;
        ASSERT_TRUE(first.take(plan_of(0x278), root, lock_dir, error)) << error;
        EXPECT_FALSE(second.take(plan_of(0x278), root, lock_dir, error));
        EXPECT_EQ(error, "Port 0x278 is in use by another run of tolp (it holds " + lock_dir + "/tolp-io-0x278.lock).");
        EXPECT_TRUE(other.take(plan_of(0xD010), root, lock_dir, error)) << error;
        first.release();
        EXPECT_TRUE(second.take(plan_of(0x278), root, lock_dir, error)) << error;
    }
    platform::DirectIoExclusion kernel;
    EXPECT_FALSE(kernel.take(plan_of(0x378), root, lock_dir, error));
    EXPECT_EQ(error,
              "Port 0x378 is the kernel's parport0, which this run must claim:\r\nPort /dev/parport0 cannot be used: "
              "No such file or directory.\r\nLoad the parallel port drivers (modprobe parport_pc ppdev), or name "
              "another port in TOLP_PORT (sim:DIR tries every command on the module simulator).");
    platform::DirectIoExclusion no_lock_dir;
    EXPECT_FALSE(no_lock_dir.take(plan_of(0x278), root, root + "missing", error));
    EXPECT_EQ(error, "Port 0x278 cannot be locked for this run: " + root +
                         "missing/tolp-io-0x278.lock: No such file or "
                         "directory.");
}

// Which control bits of a read-back direct I/O writes again: never bits 4 to
// 7 (the data lines' direction, the interrupt), whatever the port reads.
TEST(DirectIo, ControlChangesKeepOnlyTheControlLines)
{
    struct Case {
        std::uint8_t read_back, mask, value, written;
    } cases[] = {
        {0xE0, 0x02, 0x02, 0x02}, {0xFF, 0x02, 0x00, 0x0D}, {0xFF, 0x04, 0x04, 0x0F}, {0x2C, 0x04, 0x00, 0x08},
        {0x00, 0x06, 0x06, 0x06}, {0x0A, 0x02, 0x00, 0x08}, {0xF5, 0x0F, 0x00, 0x00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::direct_io_control(c.read_back, c.mask, c.value), c.written)
            << std::hex << unsigned(c.read_back) << " " << unsigned(c.mask) << " " << unsigned(c.value);
}

// A port that could not be opened is asked for once: every later use of the
// run gets no port at once, without a second attempt or message.
TEST(PortOpener, AFailedOpenIsNotRetried)
{
    static int attempts = 0;
    attempts = 0;
    platform::port_install(nullptr);
    platform::port_set_opener([](std::string& error) -> std::unique_ptr<platform::Port> {
        ++attempts;
        error = "refused";
        return nullptr;
    });
    EXPECT_EQ(platform::port_open_quiet(), nullptr);
    EXPECT_EQ(platform::port_open(), nullptr);
    EXPECT_EQ(platform::port_open_quiet(), nullptr);
    EXPECT_EQ(attempts, 1);
    platform::port_set_opener(nullptr);
    platform::port_install(nullptr);
}
