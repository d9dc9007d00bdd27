#include "cli/port_select.h"
#include "cli/settings.h"

#include "sim/simulator.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace cli {

std::unique_ptr<platform::Port> open_selected_port(std::string& error)
{
    const char* env = std::getenv("TOLP_PORT");
    std::string setting = env ? env : "";
    if (setting.empty()) setting = "/dev/parport0";

    if (setting.rfind("sim:", 0) == 0) {
        std::string dir = setting.substr(4);
        if (dir.empty()) {
            error = "TOLP_PORT=sim: names no state folder: use sim:DIR.";
            return nullptr;
        }
        return sim::Simulator::open(dir, error);
    }
    if (setting.rfind("0x", 0) == 0 || setting.rfind("0X", 0) == 0) {
        char* end = nullptr;
        errno = 0;
        unsigned long base = std::strtoul(setting.c_str() + 2, &end, 16);
        if (end == setting.c_str() + 2 || *end != '\0' || errno != 0 || base > 0xFFFC) {
            error = "TOLP_PORT=" + setting + " is not a port base: give a hexadecimal I/O address such as 0x378.";
            return nullptr;
        }
        return platform::open_direct_io(static_cast<unsigned>(base), error);
    }
    if (setting.rfind("/dev/usb/lp", 0) == 0) {
        error = "Port " + setting +
                " is a USB printer adapter: it has no port registers and cannot drive the module's bus. "
                "Use a real parallel port (on the mainboard or a PCI/PCIe card).";
        return nullptr;
    }
    if (setting[0] == '/') {
        const char* usb = std::getenv("TOLP_ALLOW_USB_PORT");
        bool allow_usb = false;
        if (!parse_switch(usb, allow_usb)) {
            error = std::string("TOLP_ALLOW_USB_PORT=") + usb + " is neither on nor off: give 1 or 0.";
            return nullptr;
        }
        return platform::open_ppdev(setting, allow_usb, error);
    }
    error = "TOLP_PORT=" + setting + " is not a port: use /dev/parportN, a hexadecimal base such as 0x378, or sim:DIR.";
    return nullptr;
}

}  // namespace cli
