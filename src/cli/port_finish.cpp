#include "cli/port_finish.h"

#include "base/console.h"
#include "base/interrupt.h"
#include "link/memory.h"
#include "platform/port.h"

namespace {
// It runs once, whichever end comes first.
bool g_finished = false;
}  // namespace

bool cli::finish_with_port()
{
    if (g_finished) return true;
    g_finished = true;
    base::interrupt_stopping();
    bool port_worked = true;
    if (platform::Port* port = platform::port_current()) {
        const bool page_in_cycle = devlink::write_cycle_pending();
        try {
            devlink::finish_write_cycle();
            devlink::module_powerdown();
        } catch (const platform::PortFailure& failure) {
            cprf("\r\n%s\r\n", failure.message.c_str());
            port_worked = false;
        }
        // A port that failed took none of that: its one best-effort write of
        // data 0, after the longest write cycle when a page may still be
        // programming (cutting its power would tear it).
        if (port->failed()) {
            if (page_in_cycle) port->wait_ms(devlink::LONGEST_WRITE_CYCLE_MS);
            if (!port->power_off_now())
                cprf(
                    "The port took nothing more: the module may still be powered. Unplug it before you touch "
                    "it!\r\n");
        }
    }
    platform::terminal_keys_end();
    return platform::port_shutdown() && port_worked;
}
