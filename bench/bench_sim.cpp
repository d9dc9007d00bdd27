// Simulator speed, the machine phase of W and R driven through the simulator's
// registers by the device link (no process start, no files), with the port
// opened as the program opens it (TOLP_PORT=sim:DIR, every backend linked, so
// the compiler knows no more of the port than in the program): a full W of the
// 256 KiB module (each kilobyte written, then read back and compared, as W
// does) and a full R. Prints register accesses, wall time per simulated
// access, and modelled time over wall time against the goals (W at least 250,
// R at least 150, at the simulator's default of 1000 ns an access).
//
//   bench_sim [state folder]     default: a private folder of its own,
//                                removed at the end
#include "cli/port_select.h"
#include "link/lines.h"
#include "link/memory.h"
#include "platform/port.h"
#include "sim/simulator.h"

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Phase {
    double wall = 0, modelled = 0, accesses = 0;
};

template <class Work>
Phase measure(const sim::Simulator& s, Work&& work)
{
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t m0 = s.now_ns(), a0 = s.reads() + s.writes();
    if (!work()) {
        std::fprintf(stderr, "the transfer failed\n");
        std::exit(1);
    }
    Phase p;
    p.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    p.modelled = static_cast<double>(s.now_ns() - m0) / 1e9;
    p.accesses = static_cast<double>(s.reads() + s.writes() - a0);
    return p;
}

void report(const char* what, const Phase& p, double goal)
{
    const double ratio = p.modelled / p.wall;
    std::printf(
        "%-34s accesses %9.0f  wall %7.4f s  %5.1f ns/access  modelled %7.3f s  modelled/wall %6.1f  "
        "(goal >= %.0f: %s)\n",
        what, p.accesses, p.wall, p.wall * 1e9 / p.accesses, p.modelled, ratio, goal,
        ratio >= goal ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv)
{
    // A folder that is named is used as it is (made when missing); else a
    // private one, which no other run or user shares.
    char pattern[] = "/tmp/tolp-bench-sim-XXXXXX";
    const bool own = argc <= 1;
    const std::string dir = own ? (::mkdtemp(pattern) ? pattern : "") : argv[1];
    if (dir.empty()) return 1;
    std::error_code error;
    if (!own) std::filesystem::create_directories(dir, error);
    ::setenv("TOLP_PORT", ("sim:" + dir).c_str(), 1);
    platform::port_set_opener(cli::open_selected_port);
    auto* s = dynamic_cast<sim::Simulator*>(platform::port_open());
    if (!s) return 1;
    tolp_powerup();
    tolp_pgmmode();
    dev0size = dev1size = 0x20000;
    constexpr std::uint32_t kModule = 0x40000, kKilobyte = 1024;

    std::vector<std::uint8_t> image(kModule), back(kKilobyte);
    std::mt19937 rng(5);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    const Phase w = measure(*s, [&] {
        for (std::uint32_t a = 0; a < kModule; a += kKilobyte) {
            if (!tolp_write_long(a, image.data() + a, kKilobyte) || !tolp_read_long(back.data(), a, kKilobyte) ||
                std::memcmp(back.data(), image.data() + a, kKilobyte) != 0)
                return false;
        }
        return true;
    });
    std::vector<std::uint8_t> all(kModule);
    const Phase r = measure(*s, [&] {
        for (std::uint32_t a = 0; a < kModule; a += kKilobyte)
            if (!tolp_read_long(all.data() + a, a, kKilobyte)) return false;
        return all == image;
    });
    report("W of 256 KiB (write, read back)", w, 250);
    report("R of 256 KiB", r, 150);
    platform::port_shutdown();
    if (own) std::filesystem::remove_all(dir, error);
    return 0;
}
