#include "platform/kernel_ports.h"

#include "platform/port.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace platform {

std::string describe_open_error(const std::string& device, int err)
{
    std::string cause = std::strerror(err);
    std::string head = "Port " + device + " cannot be used: " + cause + ".\r\n";
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return head +
               "Load the parallel port drivers (modprobe parport_pc ppdev), or name another port in TOLP_PORT "
               "(sim:DIR tries every command on the module simulator).";
    case EACCES:
    case EPERM: return head + "Join the group that owns the device (usermod -aG lp USER, then log in again).";
    case EBUSY:
        return head + "Another program or the lp printer driver holds the port: stop it, or unload lp (rmmod lp).";
    case ENOTTY:
    case EINVAL: return head + "It is not a parallel port device: name a /dev/parportN device.";
    default: return head + "Check the port and its drivers.";
    }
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

bool parport_base(const std::string& name, const std::string& root, unsigned long& base)
{
    std::FILE* f = std::fopen((port_proc_folder(name, root) + "/base-addr").c_str(), "re");
    if (!f) return false;
    const bool read = std::fscanf(f, "%lu", &base) == 1;
    std::fclose(f);
    return read;
}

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

std::string describe_claim_error(const std::string& device, const std::string& name, int err, const std::string& root)
{
    if (err != ENXIO && err != EBUSY) return describe_open_error(device, err);
    if (!parport_exists(name, root)) return describe_open_error(device, ENXIO);
    const std::vector<std::string> holders = parport_holders(name, root);
    std::string head = "Port " + device + " is held by ";
    // ppdevN is the kernel's name for any program that opened the port through
    // ppdev: it names no program, so only the other drivers are named.
    bool lp = false, ppdev = false;
    std::string drivers;
    for (const std::string& h : holders) {
        lp = lp || h.rfind("lp", 0) == 0;
        if (h.rfind("ppdev", 0) == 0)
            ppdev = true;
        else
            drivers += (drivers.empty() ? "" : ", ") + h;
    }
    if (lp)
        return head +
               "the lp printer driver.\r\nUnload it (sudo rmmod lp; blacklist lp in /etc/modprobe.d/ to keep it "
               "from loading), or stop the printing service that uses the port.";
    if (!drivers.empty())
        return head + "another driver (" + drivers + ")" + (ppdev ? " and a program using ppdev" : "") +
               ": stop it, then try again.";
    if (ppdev) return head + "another program using ppdev, perhaps another run of tolp: stop it, then try again.";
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

std::string parport_driver(const std::string& name, const std::string& root)
{
    char path[PATH_MAX];
    if (name.empty() || !::realpath((root + "sys/class/ppdev/" + name).c_str(), path)) return "";
    // From ppdev's device (.../PARENT/ppdev/NAME) up to the first device with
    // a driver.
    std::string dir = path;
    const std::string top = root + "sys/devices";
    for (int up = 0; up < 2 && dir.size() > top.size(); ++up) dir.erase(dir.rfind('/'));
    for (; dir.size() > top.size(); dir.erase(dir.rfind('/'))) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink((dir + "/driver").c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const char* slash = std::strrchr(target, '/');
        return slash ? slash + 1 : target;
    }
    return "";
}

bool usb_status_is_live(const std::string& driver) { return driver != "mos7720" && driver != "moschip7720"; }

std::string parport_at_base(unsigned long base, const std::string& root)
{
    std::string found;
    if (DIR* d = ::opendir((root + "proc/sys/dev/parport").c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            unsigned long b = 0;
            if (name.rfind("parport", 0) == 0 && parport_base(name, root, b) && b == base) found = name;
        }
        ::closedir(d);
    }
    return found;
}

}  // namespace platform
