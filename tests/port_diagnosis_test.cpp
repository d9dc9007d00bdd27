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

// A port `name` whose device folder is `device_path`, with these drivers registered.
void fake_port(const std::string& root, const std::string& name, const std::string& device_path,
               std::initializer_list<const char*> holders)
{
    make_dirs(root + device_path);
    make_dirs(root + "sys/class/parport");
    ASSERT_EQ(::symlink((root + device_path).c_str(), (root + "sys/class/parport/" + name).c_str()), 0);
    make_dirs(root + "proc/sys/dev/parport/" + name + "/devices");
    harness::write_file(root + "proc/sys/dev/parport/" + name + "/devices/active", "none\n");
    for (const char* h : holders) make_dirs(root + "proc/sys/dev/parport/" + name + "/devices/" + h);
}

}  // namespace

TEST(PortDiagnosis, ExclusiveClaimRefusedIsToldApart)
{
    Workspace ws;
    const std::string root = ws.dir() + "/";
    fake_port(root, "parport0", "devices/pci0000:00/0000:00:1e.0/parport0", {"lp"});
    fake_port(root, "parport1", "devices/pci0000:00/0000:04:00.0/parport1", {"tolp", "other"});
    fake_port(root, "parport2", "devices/pci0000:00/0000:05:00.0/parport2", {});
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
         "Port /dev/parport1 is held by another driver or program (other, tolp): stop it, then try again."},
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
    fake_port(root, "parport0", "devices/pci0000:00/0000:00:1e.0/parport0", {});
    fake_port(root, "parport1", "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/parport1", {});
    EXPECT_FALSE(platform::parport_is_usb("parport0", root));
    EXPECT_TRUE(platform::parport_is_usb("parport1", root));
    EXPECT_FALSE(platform::parport_is_usb("parport9", root));
    EXPECT_FALSE(platform::parport_is_usb("", root));
}
