#include "link/probe.h"

#include "base/console.h"
#include "base/files.h"
#include "link/bus.h"
#include "link/lines.h"
#include "link/memory.h"
#include "platform/port.h"

#include <cstdio>
#include <cstring>

bool tolp_bus_failed = false;

std::int32_t fenk_tolpinfo()
{
    if (!platform::port_open()) return 0;  // the port layer said why
    tolp_identification_failed = false;
    tolp_bus_failed = false;
    char socket0[16], socket1[16];
    tolp_powerup();  // a module that never signals ready shows as two empty sockets
    tolp_pgmmode();
    if (const char* fault = tolp_bus_fault()) {
        const platform::Port* p = platform::port_current();
        cprf("\r\nNo module answers on %s: %s!\r\n", p ? p->name().c_str() : "the port", fault);
        tolp_bus_failed = true;
        return 0;
    }
    const std::uint16_t devid0 = static_cast<std::uint16_t>(tolp_devid(SOCKET0_ADDRESS));
    const std::uint16_t devid1 = static_cast<std::uint16_t>(tolp_devid(SOCKET1_ADDRESS));
    dev0size = tolp_size_by_id(devid0);
    dev1size = tolp_size_by_id(devid1);
    tolp_device_by_id(devid0, socket0);
    tolp_device_by_id(devid1, socket1);
    if (socket0[0] == '\0') std::strcpy(socket0, "Empty");
    if (socket1[0] == '\0') std::strcpy(socket1, "Empty");
    const std::int32_t total = static_cast<std::int32_t>(dev0size + dev1size);
    const std::int16_t kbytes = static_cast<std::int16_t>(total >> 10);
    prf("%dK TOLP Device, Socket0: %s Socket1: %s\n", kbytes, socket0, socket1);

    // Made whole or not at all, as every output: TEST reads it back.
    OutputBatch outputs;
    OutFile f1;
    if (!outputs.open_quietly(f1, "dev_size.txt")) {
        cprf("\r\nDEV_SIZE.TXT open for write failed!\r\n");
        return total;
    }
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(total));
    const bool written = f1.write(line, static_cast<std::size_t>(n)) == static_cast<std::size_t>(n);
    if (!f1.close() || !written || !outputs.commit()) cprf("\r\nDEV_SIZE.TXT write failed!\r\n");
    return total;
}

std::int32_t fenk_probe_whole_module()
{
    const std::int32_t total = fenk_tolpinfo();
    if (tolp_bus_failed) return -1;
    if (tolp_identification_failed) {
        cprf("\r\nA TOLP socket holds a chip that could not be identified, the TOLP is not used!\r\n");
        return -1;
    }
    return total;
}
