/*
 * Owns the run's one port, opened on first use through the installed opener; every change of port
 * goes through set_port, which keeps the pointer and generation read by the inline accessors in
 * step.
 */
#include "platform/port.h"

#include "base/console.h"

namespace platform {

Port* detail::current = nullptr;
std::uint64_t detail::generation = 0;

namespace {

PortOpener g_opener = nullptr;
std::unique_ptr<Port> g_port;
bool g_open_failed = false;

void set_port(std::unique_ptr<Port> port)
{
    g_port = std::move(port);
    detail::current = g_port.get();
    ++detail::generation;
}

Port* open_port(bool quiet)
{
    if (g_port) return g_port.get();
    // One failure is remembered: the opener is not called again until port_install clears the
    // flag.
    if (g_open_failed) return nullptr;
    std::string error = "No port is configured.";
    if (g_opener) set_port(g_opener(error));
    if (!g_port) {
        g_open_failed = true;
        if (!quiet) cprf("\r\n%s\r\n", error.c_str());
    }
    return g_port.get();
}

}  // namespace

void port_set_opener(PortOpener opener) { g_opener = opener; }

Port* port_open() { return open_port(false); }
Port* port_open_quiet() { return open_port(true); }

bool port_shutdown()
{
    if (!g_port) return true;
    const bool closed = g_port->close();
    // The port is dropped even when close failed, and a later port_open calls the opener afresh.
    set_port(nullptr);
    return closed;
}

void port_install(std::unique_ptr<Port> port)
{
    set_port(std::move(port));
    g_open_failed = false;
}

}  // namespace platform
