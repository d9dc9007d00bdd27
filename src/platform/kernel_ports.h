// What the kernel shows of its parallel ports, read under `root` ("/" on a
// running system; tests give a folder laid out as the kernel lays it out):
// the sysctl folder of each port (drivers/parport/procfs.c), the parport bus
// and ppdev's class device (drivers/char/ppdev.c), and the messages built on
// them. Shared by the ppdev and the direct I/O backends.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The message for a port device that cannot be opened or used, by errno.
std::string describe_open_error(const std::string& device, int err);
// /proc/sys/dev/parport/NAME under root.
std::string port_proc_folder(const std::string& name, const std::string& root);
bool parport_exists(const std::string& name, const std::string& root);
// The port's I/O base from its sysctl file base-addr ("BASE\tBASE_HI",
// decimal); false when it cannot be read.
bool parport_base(const std::string& name, const std::string& root, unsigned long& base);
// The kernel's port ("parport0") whose base is `base`, or "".
std::string parport_at_base(unsigned long base, const std::string& root);
// The drivers registered on the port (lp, another ppdev user ...), by name.
std::vector<std::string> parport_holders(const std::string& name, const std::string& root);

}  // namespace platform
