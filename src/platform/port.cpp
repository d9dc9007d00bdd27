#include "platform/port.h"

#include "front/console.h"
#include "sim/simulator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

Port* detail::current = nullptr;

namespace {

std::unique_ptr<Port> g_port;
bool g_open_failed = false;

void set_port(std::unique_ptr<Port> port)
{
    g_port = std::move(port);
    detail::current = g_port.get();
}

// Opens the backend TOLP_PORT names; on failure `error` is the whole message.
std::unique_ptr<Port> open_backend(std::string& error)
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
        return open_direct_io(static_cast<unsigned>(base), error);
    }
    if (setting.rfind("/dev/usb/lp", 0) == 0) {
        error = "Port " + setting +
                " is a USB printer adapter: it has no port registers and cannot drive the module's bus. "
                "Use a real parallel port (on the mainboard or a PCI/PCIe card).";
        return nullptr;
    }
    if (setting[0] == '/') return open_ppdev(setting, error);
    error = "TOLP_PORT=" + setting + " is not a port: use /dev/parportN, a hexadecimal base such as 0x378, or sim:DIR.";
    return nullptr;
}

Port* open_port(bool quiet)
{
    if (g_port) return g_port.get();
    if (g_open_failed) return nullptr;
    std::string error;
    set_port(open_backend(error));
    if (!g_port) {
        g_open_failed = true;
        if (!quiet) cprf("\r\n%s\r\n", error.c_str());
    }
    return g_port.get();
}

}  // namespace

Port* port_open() { return open_port(false); }
Port* port_open_quiet() { return open_port(true); }

void port_shutdown()
{
    if (g_port) {
        g_port->close();
        set_port(nullptr);
    }
}

void port_install(std::unique_ptr<Port> port)
{
    set_port(std::move(port));
    g_open_failed = false;
}

}  // namespace platform
