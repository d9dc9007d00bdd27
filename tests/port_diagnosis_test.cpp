// What the port layer tells of a parallel port it cannot use, read from a
// folder laid out as /sys and /proc are: no real port is touched.
#include "harness.h"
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
    harness::write_file(proc + "/base-addr", std::to_string(base) + "\t" + std::to_string(base ? base + 0x400 : 0) + "\n");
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
    const struct {
        const char* device;
        const char* name;
        int err;
        std::string message;
    } cases[] = {
        {"/dev/parport0", "parport0", ENXIO,
         "Port /dev/parport0 is held by the lp printer driver.\r\nUnload it (sudo rmmod lp; blacklist lp in "
         "/etc/modprobe.d/ to keep it from loading), or stop the printing service that uses the port."},
        {"/dev/parport1", "parport1", ENXIO,
         "Port /dev/parport1 is held by another driver or program (other, ppdev1): stop it, then try again."},
        {"/dev/parport2", "parport2", EBUSY, "Port /dev/parport2 is held by another program: stop it, then try again."},
        {"/dev/parport3", "parport3", ENXIO,
         "Port /dev/parport3 cannot be used: No such device or address.\r\nLoad the parallel port drivers "
         "(modprobe parport_pc ppdev), or name another port in TOLP_PORT."},
        {"/dev/parport0", "parport0", EACCES,
         "Port /dev/parport0 cannot be used: Permission denied.\r\nJoin the group that owns the device (usermod -aG "
         "lp USER, then log in again)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::describe_claim_error(c.device, c.name, c.err, root), c.message) << c.device << " " << c.err;
}

TEST(PortDiagnosis, PortBehindUsbIsRecognised)
{
    Workspace ws;
    const std::string root = ws.dir() + "/";
    fake_port(root, "parport0", "pnp0/00:09", 0x378, {});
    fake_port(root, "parport1", "pci0000:00/0000:00:14.0/usb1/1-1", 0, {});
    fake_port(root, "parport2", "", 0, {});           // a USB adapter whose driver names no device
    fake_port(root, "parport3", "platform/parport_pc.956", 0x3bc, {});
    EXPECT_FALSE(platform::parport_is_usb("parport0", root));
    EXPECT_TRUE(platform::parport_is_usb("parport1", root));
    EXPECT_TRUE(platform::parport_is_usb("parport2", root));
    EXPECT_FALSE(platform::parport_is_usb("parport3", root));
    EXPECT_FALSE(platform::parport_is_usb("parport9", root));
    EXPECT_FALSE(platform::parport_is_usb("", root));
}
