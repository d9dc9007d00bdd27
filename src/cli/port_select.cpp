/*
 * Turns the port setting into an open port: the parsed kind picks the backend, and a setting that
 * does not parse opens none.
 */
#include "cli/port_select.h"

#include "cli/settings.h"
#include "sim/simulator.h"

#include <string>

namespace cli {

std::unique_ptr<platform::Port> open_selected_port(std::string& error)
{
    PortChoice choice;
    if (!parse_port_setting(from_environment, choice, error)) return nullptr;
    switch (choice.kind) {
    case PortChoice::Kind::simulator: return sim::Simulator::open(choice.path, error);
    case PortChoice::Kind::direct_io: return platform::open_direct_io(choice.base, error);
    // Leaves the switch for the return below it.
    case PortChoice::Kind::ppdev: break;
    }
    return platform::open_ppdev(choice.path, choice.allow_usb, error);
}

}  // namespace cli
