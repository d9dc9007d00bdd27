#include "link/probe.h"

#include "base/console.h"
#include "base/files.h"
#include "base/outputs.h"
#include "link/bus.h"
#include "link/lines.h"
#include "link/memory.h"
#include "platform/port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A size file that could not be written anew may hold another module's size,
// which TEST would trust: it is removed, or, where that fails too (a folder
// that cannot be written), named.
void warn_of_stale_size_file()
{
    if (::unlink("dev_size.txt") == 0 || errno == ENOENT) return;
    cprf("The dev_size.txt there is left as it was: it may not hold this module's size!\r\n");
}

}  // namespace

devlink::Probe devlink::probe()
{
    Probe result;
    if (!platform::port_open()) return result;  // the port layer said why
    result.port_ok = true;
    char socket0[16], socket1[16];
    tolp_powerup();  // a module that never signals ready shows as two empty sockets
    tolp_pgmmode();
    check_port_answers();  // a port that reads 0 everywhere is no module with a stuck line
    if (const char* fault = devlink::bus_fault()) {
        const platform::Port* p = platform::port_current();
        cprf("\r\nNo module answers on %s: %s!\r\n", p ? p->name().c_str() : "the port", fault);
        return result;
    }
    // The identification bytes are read with every bit sampled twice: a chip
    // whose output settles after the bus samples it (slower than the profile
    // allows, or behind a long cable) would give an image of shifted bits.
    BusState& bus_state = bus();
    bus_state.checking_samples = true;
    bus_state.late_samples = 0;
    const SocketId id0 = identify_socket(SOCKET0_ADDRESS);
    const SocketId id1 = identify_socket(SOCKET1_ADDRESS);
    bus_state.checking_samples = false;
    check_port_answers();  // a port lost since answers every address
    if (bus_state.late_samples != 0) {
        cprf(
            "\r\nThe module's chips answer later than the bus reads them: %lu bits they drove read otherwise once "
            "settled, and an image read so would hold shifted bits!\r\nTry a slower bus (TOLP_BUS=slow) and "
            "TOLP_SHOW_TIMING=1, and check the cable.\r\n",
            static_cast<unsigned long>(bus_state.late_samples));
        return result;
    }
    result.bus_ok = true;
    dev0size = tolp_size_by_id(id0.devid);
    dev1size = tolp_size_by_id(id1.devid);
    const bool named0 = name_chip(id0.devid, socket0);
    const bool named1 = name_chip(id1.devid, socket1);
    result.unidentified = id0.unidentified || id1.unidentified || !named0 || !named1;
    if (socket0[0] == '\0') std::strcpy(socket0, "Empty");
    if (socket1[0] == '\0') std::strcpy(socket1, "Empty");
    result.size = static_cast<std::int32_t>(dev0size + dev1size);
    const std::int16_t kbytes = static_cast<std::int16_t>(result.size >> 10);
    // Flushed at once: a reader of a pipe sees it while the command goes on.
    char module_line[128];
    std::snprintf(module_line, sizeof module_line, "%dK TOLP Device, Socket0: %s Socket1: %s\n", kbytes, socket0,
                  socket1);
    stdout_line(module_line);
    if (result.size == 0)
        cprf(
            "\r\nNo chip answered in either socket: try TOLP_SHOW_TIMING=1 and a slower bus (TOLP_BUS=slow), and "
            "check the cable and the module's power.\r\n");

    // Made whole or not at all, as every output: TEST reads it back. It is a
    // side file that the user did not name: a FIFO, a device or a folder under
    // its name is refused, not written in place (a FIFO would hold the run,
    // the module powered, until something read it).
    struct stat there;
    if (::stat("dev_size.txt", &there) == 0 && !S_ISREG(there.st_mode) && !S_ISDIR(there.st_mode)) {
        cprf("\r\nDEV_SIZE.TXT is no regular file, it is not written!\r\n");
        return result;
    }
    base::OutputBatch outputs;
    base::OutFile f1;
    if (!outputs.open_quietly(f1, "dev_size.txt")) {
        report_open_failed("DEV_SIZE.TXT", errno, true);
        warn_of_stale_size_file();
        return result;
    }
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(result.size));
    const bool written = f1.write(line, static_cast<std::size_t>(n)) == static_cast<std::size_t>(n);
    if (!f1.close() || !written) {
        cprf("\r\nDEV_SIZE.TXT write failed!\r\n");
        report_cause(f1.error());
        warn_of_stale_size_file();
        return result;
    }
    if (!outputs.commit()) {
        cprf("\r\nDEV_SIZE.TXT write failed!\r\n");
        warn_of_stale_size_file();
        return result;
    }
    result.size_file = true;
    return result;
}

std::int32_t fenk_tolpinfo() { return devlink::probe().size; }

std::int32_t devlink::probe_whole_module()
{
    const Probe found = probe();
    // A port that could not be opened, or a bus that does not work, said so:
    // the run ends there, with no second message about a module of size 0.
    if (!found.port_ok || !found.bus_ok) return -1;
    if (found.unidentified) {
        cprf("\r\nA TOLP socket holds a chip that could not be identified, the TOLP is not used!\r\n");
        return -1;
    }
    return found.size;
}
