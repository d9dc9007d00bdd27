#include "cli/port_select.h"

#include "base/files.h"
#include "cli/settings.h"
#include "sim/state_folder.h"
#include "sim/simulator.h"

#include <string>

namespace cli {

std::unique_ptr<platform::Port> open_selected_port(std::string& error)
{
    PortChoice choice;
    if (!parse_port_setting(from_environment, choice, error)) return nullptr;
    switch (choice.kind) {
    case PortChoice::Kind::simulator: {
        auto port = sim::Simulator::open(choice.path, error);
        // What the simulator keeps there is no output's to replace.
        if (port)
            for (const std::string& name : sim::state_file_names()) base::keep_from_outputs(choice.path + "/" + name);
        return port;
    }
    case PortChoice::Kind::direct_io: return platform::open_direct_io(choice.base, error);
    case PortChoice::Kind::ppdev: break;
    }
    return platform::open_ppdev(choice.path, choice.allow_usb, error);
}

}  // namespace cli
