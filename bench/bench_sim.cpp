// Simulator speed: a full-chip sequential read driven through the simulator's
// registers by the device link. Prints register accesses per second and the
// ratio of modelled time to wall time (goal: at least 100 at 1000 ns/access).
#include "link/lines.h"
#include "link/memory.h"
#include "platform/port.h"
#include "sim/simulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp/tolp-bench-sim";
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    std::string error;
    auto sim = sim::Simulator::open(dir, error);
    if (!sim) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    sim::Simulator* s = sim.get();
    platform::port_install(std::move(sim));
    tolp_powerup();
    tolp_pgmmode();
    dev0size = dev1size = 0x20000;

    std::vector<std::uint8_t> buf(0x20000);
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t m0 = s->now_ns(), a0 = s->reads() + s->writes();
    if (!tolp_read_long(buf.data(), 0, 0x20000)) return 1;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double modelled = static_cast<double>(s->now_ns() - m0) / 1e9;
    const double accesses = static_cast<double>(s->reads() + s->writes() - a0);
    std::printf("full-chip sequential read (128 KiB)\n");
    std::printf("register accesses: %.0f\n", accesses);
    std::printf("wall time:         %.4f s\n", wall);
    std::printf("accesses per s:    %.3e\n", accesses / wall);
    std::printf("modelled time:     %.3f s\n", modelled);
    std::printf("modelled / wall:   %.1f\n", modelled / wall);
    platform::port_install(nullptr);
    return 0;
}
