// The bus timing on ports of any speed, a dead port and a stuck data line, and
// the power-up timing, all on the simulator's clock.
#include "expected.h"
#include "link/bus_timing.h"
#include "sim/module_conf.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using expected::kBanner;
using harness::Workspace;

namespace {

// One socket: a whole module transfer in half the time.
const std::string kOneSocket = "socket1 = empty\n";

std::string random_image(std::size_t size)
{
    std::mt19937 rng(7);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string stat(const std::string& console, const std::string& key) { return harness::sim_stat(console, key); }

// W then R of `image` under timing = strict on a one-socket module with
// `conf` and profile `bus`: both end with 0 and no violation, and the module
// reads back as written.
void expect_strict_round_trip(const std::string& conf, const std::string& bus, const std::string& image,
                              const std::string& where)
{
    Workspace ws;
    ws.module_conf(kOneSocket + "timing = strict\n" + conf);
    ws.write("img.bin", image);
    const std::vector<std::string> env = {"TOLP_SIM_STATS=1", "TOLP_BUS=" + bus};
    auto w = ws.run({"W", "img.bin"}, env);
    EXPECT_EQ(w.status, 0) << where;
    EXPECT_EQ(stat(w.err, "timing_violations"), "0") << where;
    auto back = ws.run({"R", "back.bin"}, env);
    EXPECT_EQ(back.status, 0) << where;
    EXPECT_EQ(stat(back.err, "timing_violations"), "0") << where;
    EXPECT_TRUE(ws.read("back.bin").substr(0, image.size()) == image) << where;
}

}  // namespace

// With a floor (auto by default, or a named one), a port of any speed moves
// the data exactly and never violates the chips' timing.
TEST(BusTiming, FloorKeepsEveryPortSpeedExact)
{
    const std::string image = random_image(131072);
    for (const char* bus : {"", "standard", "fast", "slow"}) {
        for (const char* access_ns : {"100", "300", "1000"}) {
            Workspace ws;
            ws.module_conf(kOneSocket + "port_access_ns = " + access_ns + "\n");
            ws.write("img.bin", image);
            const std::vector<std::string> env = {"TOLP_SIM_STATS=1", std::string("TOLP_BUS=") + bus};
            auto w = ws.run({"W", "img.bin"}, env);
            auto r = ws.run({"R", "back.bin"}, env);
            const std::string where = std::string(*bus ? bus : "the default") + " at " + access_ns + " ns";
            EXPECT_EQ(w.status, 0) << where;
            EXPECT_EQ(r.status, 0) << where;
            EXPECT_EQ(stat(w.err, "timing_violations"), "0") << where;
            EXPECT_EQ(stat(r.err, "timing_violations"), "0") << where;
            EXPECT_TRUE(ws.read("back.bin") == image) << where << ": the module did not read back as written";
        }
    }
}

// Without the floor a fast port breaks the chips' timing: the simulator counts
// it, and a chip that misbehaves as a real one would makes the write fail.
TEST(BusTiming, FastPortWithoutFloorViolatesTheTiming)
{
    const std::string image = random_image(4096);
    {
        Workspace ws;
        ws.module_conf(kOneSocket + "port_access_ns = 100\n");
        ws.write("img.bin", image);
        auto w = ws.run({"W", "img.bin"}, {"TOLP_SIM_STATS=1", "TOLP_BUS=none"});
        EXPECT_EQ(w.status, 0);  // the chips only count here
        EXPECT_NE(stat(w.err, "timing_violations"), "0");
        for (const char* kind : {"tHIGH", "tLOW", "tAA"}) EXPECT_NE(stat(w.err, kind), "") << kind;
    }
    for (const char* bus : {"none", "standard"}) {
        Workspace ws;
        ws.module_conf(kOneSocket + "port_access_ns = 100\ntiming = strict\n");
        ws.write("img.bin", image);
        auto w = ws.run({"W", "img.bin"}, {std::string("TOLP_BUS=") + bus});
        EXPECT_EQ(w.status, std::string(bus) == "none" ? 255 : 0) << bus << "\n" << w.err;
    }
}

// The simulator's fast path (each bus access in one step, a clock pulse's
// edges taken together) and its general path (one register access at a time,
// taken whenever a trace is kept) model the same module. Every key of
// module.conf is set here to a value that changes the run, and each run is
// made on both paths: the same status, console, statistics, module, target
// and port state. A key that leaves the fast path when set and one that
// rides it alike are both held to the general path's answer; a key without
// a row here fails the test, so that a new fault cannot ride the fast path
// unseen.
TEST(BusTiming, EveryKeyRunsAlikeOnTheFastAndTheGeneralPath)
{
    const std::string image = random_image(6144);
    const std::string serve = random_image(1500);
    const std::vector<std::string> transfer = {"W img.bin", "R back.bin"};
    const std::vector<std::string> passthrough = {"P serve.bin"};
    const std::string target = kOneSocket + "target = on\n";
    const std::string late = kOneSocket + "late_taa_ns = 3000\n";
    struct Row {
        const char* key;
        std::string conf;
        const char* bus;  // TOLP_BUS, or nullptr for the default
        std::vector<std::string> commands;
        // False where no run of the commands can show the value: it is still
        // held to the general path's answer.
        bool changes_the_run = true;
    };
    const std::vector<Row> rows = {
        {"socket0", kOneSocket + "socket0 = AT17C512\n", nullptr, transfer},
        {"socket1", "socket1 = AT17C512\n", nullptr, transfer},
        {"blank", kOneSocket + "blank = 0x00\n", nullptr, transfer},
        {"ready_after_ms", kOneSocket + "ready_after_ms = 50\n", nullptr, transfer},
        {"write_cycle_ms", kOneSocket + "write_cycle_ms = 8\n", nullptr, transfer},
        {"port_access_ns", kOneSocket + "port_access_ns = 100\n", "none", transfer},
        {"port_access_ns", kOneSocket + "port_access_ns = 100\n", "fast", transfer},
        {"clock_read_ns", kOneSocket + "clock_read_ns = 100\n", nullptr, transfer},
        {"nack_read_form", kOneSocket + "nack_read_form = socket0\n", nullptr, transfer},
        {"nack_data_byte", kOneSocket + "nack_data_byte = 5\n", nullptr, transfer},
        {"ack_on_attempt", kOneSocket + "ack_on_attempt = 3\n", nullptr, transfer},
        {"stuck_bit", kOneSocket + "stuck_bit = 0x2000:3:0\n", nullptr, transfer},
        {"target", target, nullptr, passthrough},
        {"timing", kOneSocket + "timing = strict\nport_access_ns = 100\n", "none", transfer},
        {"dead_port", kOneSocket + "dead_port = on\n", nullptr, transfer},
        {"dies_at_ms", kOneSocket + "dies_at_ms = 200\n", nullptr, transfer},
        {"dies_at_us", kOneSocket + "dies_at_us = 150500\n", nullptr, transfer},
        {"data_stuck_low", kOneSocket + "data_stuck_low = on\n", nullptr, transfer},
        {"target_clock_half_us", target + "target_clock_half_us = 5\n", nullptr, passthrough},
        {"target_clock_half_ns", target + "target_clock_half_ns = 7300\n", nullptr, passthrough},
        {"target_bytes", target + "target_bytes = 100\n", nullptr, passthrough},
        {"target_reset_at_bit", target + "target_reset_at_bit = 1000\n", nullptr, passthrough},
        {"target_reset_ns", target + "target_reset_at_bit = 1000\ntarget_reset_ns = 500000\n", nullptr, passthrough},
        // A target that restarts differs at a second power-up in one run,
        // which no command makes (each run's target starts afresh).
        {"target_restarts", target + "target_restarts = on\n", nullptr, passthrough, false},
        {"key_after_bits", target + "key_after_bits = 500\n", nullptr, passthrough},
        {"signal_at_ms", kOneSocket + "signal_at_ms = 300:INT\n", nullptr, transfer},
        {"chip_speed", kOneSocket + "chip_speed = standard\n", "fast", transfer},
        {"scl_fall_ns", kOneSocket + "scl_fall_ns = 200\nport_access_ns = 100\n", "none", transfer},
        {"chip_taa_ns", kOneSocket + "chip_taa_ns = 2000\nport_access_ns = 100\n", "none", transfer},
        {"late_from_ms", late + "late_from_ms = 200\n", nullptr, transfer},
        {"late_from_us", late + "late_from_us = 200500\n", nullptr, transfer},
        {"late_taa_ns", late + "late_from_ms = 0\n", nullptr, transfer},
        {"late_socket", "late_taa_ns = 3000\nlate_from_ms = 0\nlate_socket = 1\n", nullptr, transfer},
        {"sda_rise_ns", kOneSocket + "sda_rise_ns = 2500\n", nullptr, transfer},
        {"sda_rise_chip_ns", kOneSocket + "sda_rise_chip_ns = 5000\n", nullptr, transfer},
        {"host_stall_at_ms", kOneSocket + "host_stall_at_ms = 100:2000\n", nullptr, transfer},
    };
    for (const sim::ModuleConfKey& key : sim::module_conf_keys())
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return key.name == std::string(r.key); }))
            << key.name << " has no row: give it a value that changes the run";
    // A row's runs, on the general path or not: each command's status and
    // console, then the module's files and what R read.
    auto outcome = [&](const std::string& conf, const char* bus, const std::vector<std::string>& commands,
                       bool general) {
        Workspace ws;
        ws.module_conf(conf);
        ws.write("img.bin", image);
        ws.write("serve.bin", serve);
        std::vector<std::string> env = {"TOLP_SIM_STATS=1"};
        if (bus) env.push_back(std::string("TOLP_BUS=") + bus);
        if (general) env.push_back("TOLP_TRACE=/dev/null");  // a trace takes the general path
        std::string result;
        for (const std::string& command : commands) {
            std::istringstream words(command);
            std::vector<std::string> args;
            for (std::string w; words >> w;) args.push_back(w);
            auto r = ws.run(args, env);
            EXPECT_NE(stat(r.err, "modelled_s"), "") << conf << command << "\n" << r.err;
            std::string console = r.out + r.err;  // the folder's name is each run's own
            for (std::size_t at; (at = console.find(ws.sim())) != std::string::npos;)
                console.replace(at, ws.sim().size(), "DIR");
            result += command + ": " + std::to_string(r.status) + "\n" + console;
        }
        for (const char* file : {"socket0.bin", "socket1.bin", "target.bin", "port.state"})
            if (harness::exists(ws.sim() + "/" + file))
                result += std::string("\n") + file + ":\n" + harness::read_file(ws.sim() + "/" + file);
        if (ws.has("back.bin")) result += "\nback.bin:\n" + ws.read("back.bin");
        return result;
    };
    for (const Row& row : rows) {
        const std::string fast = outcome(row.conf, row.bus, row.commands, false);
        const std::string general = outcome(row.conf, row.bus, row.commands, true);
        const std::size_t at = static_cast<std::size_t>(
            std::mismatch(fast.begin(), fast.end(), general.begin(), general.end()).first - fast.begin());
        const std::size_t from = at < 300 ? 0 : at - 300;
        EXPECT_TRUE(fast == general) << row.key << " (" << row.conf
                                     << "): the fast path's run differs from the general path's at byte " << at
                                     << "\nfast:\n"
                                     << fast.substr(from, 600) << "\ngeneral:\n"
                                     << general.substr(from, 600);
        // The row's value changes the run: without its line the run is another.
        if (!row.changes_the_run) continue;
        std::string without = row.conf;
        const std::size_t line = without.find(std::string(row.key) + " = ");
        ASSERT_NE(line, std::string::npos) << row.key;
        without.erase(line, without.find('\n', line) + 1 - line);
        EXPECT_TRUE(outcome(without, row.bus, row.commands, false) != fast)
            << row.key << " (" << row.conf << "): the value changes nothing";
    }
}

TEST(BusTiming, ProfilesAreChosenByName)
{
    Workspace ws;
    for (const char* bus : {"fast", "slow", "FAST", "Standard"})
        EXPECT_EQ(ws.run({"I"}, {std::string("TOLP_BUS=") + bus}).status, 0) << bus;
    auto r = ws.run({"I"}, {"TOLP_BUS=turbo"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              kBanner + "\r\nTOLP_BUS=turbo is no bus timing: name one of auto, standard, fast, slow, none!\r\n");
    EXPECT_EQ(r.out, "");
}

// A port that reads 0 everywhere, or a data line stuck low, is never read as a
// module full of zeros: the one is told as a port that stopped answering (the
// run ends there), the other as a module whose bus does not work.
TEST(BusTiming, DeadPortIsNeverReadAsData)
{
    struct Case {
        const char* conf;
        std::string message;  // after the banner and the command's own line
        std::string done;
    } cases[] = {{"dead_port = on\n",
                  " stopped answering: its data register reads 0x00 where 0x0F was written. It was unplugged, reset or "
                  "taken by another driver; the command did not finish!\r\n",
                  ""},
                 {"data_stuck_low = on\n", ": the data line reads low while released!\r\n", "Done.\r\n"}};
    for (const auto& c : cases) {
        Workspace ws;
        ws.module_conf(c.conf);
        ws.write("img.bin", random_image(1024));
        const std::string head = c.done.empty() ? "\r\nPort sim:" : "\r\nNo module answers on sim:";
        const std::string message = head + ws.sim() + c.message;
        auto i = ws.run({"I"});
        EXPECT_EQ(i.status, 255) << c.conf;
        EXPECT_EQ(i.err, kBanner + message) << c.conf;
        EXPECT_EQ(i.out, "") << c.conf;
        auto r = ws.run({"R", "r.bin"});
        EXPECT_EQ(r.status, 255) << c.conf;
        EXPECT_EQ(r.err, kBanner + "Reading TOLP contents to r.bin...\r\n" + message + c.done) << c.conf;
        EXPECT_FALSE(ws.has("r.bin") || ws.has("r.bin.partial")) << c.conf;
        auto w = ws.run({"W", "img.bin"});
        EXPECT_EQ(w.status, 255) << c.conf;
        EXPECT_EQ(w.err, kBanner + "Writing img.bin to TOLP...\r\n" + message + c.done) << c.conf;
    }
}

// port.state carries the registers from run to run: a module left powered is
// found powered by the next run, which then gives it a real power-on reset
// (its POWER_OFF_MS of 100 ms and more); one whose file was deleted starts
// unpowered, and the run makes the file again, also when its registers end
// as a fresh port's.
TEST(SimulatorState, PortStateIsKeptAndMadeAgainWhenDeleted)
{
    Workspace ws;
    ws.module_conf(kOneSocket);
    auto modelled = [](const std::string& err) {
        const std::size_t at = err.find("modelled_s=");
        return at == std::string::npos ? -1.0 : std::stod(err.substr(at + 11));
    };
    const std::string state = ws.sim() + "/port.state";
    ASSERT_EQ(ws.run({"I"}).status, 0);
    const std::string after_run = harness::read_file(state);
    ASSERT_FALSE(after_run.empty());
    const double fresh = modelled(ws.run({"I"}, {"TOLP_SIM_STATS=1"}).err);
    harness::write_file(state, "data 0x0F control 0x04\n");  // left powered
    const double powered = modelled(ws.run({"I"}, {"TOLP_SIM_STATS=1"}).err);
    EXPECT_GE(powered - fresh, 0.1) << fresh << " " << powered;
    EXPECT_EQ(harness::read_file(state), after_run);
    ASSERT_EQ(::unlink(state.c_str()), 0);
    const double deleted = modelled(ws.run({"I"}, {"TOLP_SIM_STATS=1"}).err);
    EXPECT_NEAR(deleted, fresh, 1e-6);
    EXPECT_EQ(harness::read_file(state), after_run);
    harness::write_file(state, "data 0x0F\n");
    auto bad = ws.run({"I"});
    EXPECT_EQ(bad.status, 255);
    EXPECT_NE(bad.err.find("port.state is not a port state ('data 0xNN control 0xNN')."), std::string::npos) << bad.err;
}

// A run killed in the middle of W leaves exactly the pages it completed: the
// module holds the new image up to some page and the old one after it, never
// part of a page, and every kilobyte reported as verified is there.
TEST(SimulatorState, KilledWriteLeavesItsCompletedPages)
{
    const std::string old_image = random_image(262144);
    std::string new_image = old_image;
    for (auto& c : new_image) c = static_cast<char>(~c);
    // The kill lands after a random wait: the seed is printed with any
    // failure, and TOLP_TEST_SEED replays it.
    const char* given = std::getenv("TOLP_TEST_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (TOLP_TEST_SEED=" + std::to_string(seed) + " replays it)");
    std::mt19937 rng(seed);
    for (int round = 0; round < 3; ++round) {
        Workspace ws;
        ws.write("old.bin", old_image);
        ws.write("new.bin", new_image);
        ASSERT_EQ(ws.run({"W", "old.bin"}).status, 0);
        auto run = ws.start({"W", "new.bin"});
        ASSERT_TRUE(run->wait_for_console("\r2K Written OK"));
        ::usleep(static_cast<useconds_t>(rng() % 40000));
        run->signal(SIGKILL);
        const auto r = run->finish();
        ASSERT_TRUE(r.killed);
        const std::string module =
            harness::read_file(ws.sim() + "/socket0.bin") + harness::read_file(ws.sim() + "/socket1.bin");
        ASSERT_EQ(module.size(), 262144u);
        std::size_t page = 0;
        while (page < 2048 && module.compare(page * 128, 128, new_image, page * 128, 128) == 0) ++page;
        for (std::size_t p = page; p < 2048; ++p)
            ASSERT_EQ(module.compare(p * 128, 128, old_image, p * 128, 128), 0) << "page " << p << " is neither";
        // The last kilobyte the console reported as verified.
        const std::size_t reported = r.err.rfind("K Written OK");
        const std::size_t from = r.err.rfind('\r', reported) + 1;
        const std::size_t verified_kb = std::stoul(r.err.substr(from, reported - from));
        EXPECT_GE(page, verified_kb * 8) << "round " << round;
        // The next run finds the module as the port left it: powered.
        EXPECT_EQ(harness::read_file(ws.sim() + "/port.state").substr(0, 9), "data 0x0F");
        EXPECT_EQ(ws.run({"I"}).status, 0);
    }
}

// A slow data line (a pull-up against a long cable: the line reads high
// 2.5 us after its release) is measured at the probe and its rise added to
// the holds that begin at a release: every profile but none writes and reads
// the module exactly, with no violation, at every port speed. Without the
// measured rise (TOLP_RISE_NS=0) a fast port reads the slow line too soon.
TEST(BusTiming, SlowLineIsMeasuredAndWaitedFor)
{
    const std::string image = random_image(131072);
    for (const char* access_ns : {"100", "300", "1000"}) {
        for (const char* bus : {"standard", "fast", "slow"}) {
            Workspace ws;
            // The chips' output changes 900 ns (their tAA) after the clock falls.
            ws.module_conf(kOneSocket + "sda_rise_ns = 2500\nchip_taa_ns = 900\nport_access_ns = " + access_ns + "\n");
            ws.write("img.bin", image);
            const std::vector<std::string> env = {"TOLP_SIM_STATS=1", std::string("TOLP_BUS=") + bus};
            auto w = ws.run({"W", "img.bin"}, env);
            EXPECT_EQ(w.status, 0) << bus << " " << access_ns;
            EXPECT_EQ(stat(w.err, "timing_violations"), "0") << bus << " " << access_ns;
            auto r = ws.run({"R", "back.bin"}, env);
            EXPECT_EQ(r.status, 0) << bus << " " << access_ns;
            EXPECT_EQ(stat(r.err, "timing_violations"), "0") << bus << " " << access_ns;
            EXPECT_TRUE(ws.read("back.bin") == image) << bus << " " << access_ns;
        }
    }
    Workspace ws;
    ws.module_conf(kOneSocket + "sda_rise_ns = 2500\nport_access_ns = 100\n");
    auto shown = ws.run({"I"}, {"TOLP_SHOW_TIMING=1", "TOLP_BUS=fast"});
    EXPECT_EQ(shown.err, kBanner + "bus: data line rise 2600 ns (measured)\r\n");
    auto unmeasured = ws.run({"R", "back.bin"}, {"TOLP_RISE_NS=0", "TOLP_BUS=fast"});
    EXPECT_EQ(unmeasured.status, 255);
    EXPECT_EQ(unmeasured.err, kBanner +
                                  "Reading TOLP contents to back.bin...\r\n\r\nNo module answers on sim:" + ws.sim() +
                                  ": an address that no chip of the module has is acknowledged!\r\nDone.\r\n");
    // Without a floor a fast port samples the chips before their tAA: the bits
    // it reads are the ones before, and no good image comes of it.
    {
        Workspace early;
        early.module_conf(kOneSocket + "chip_taa_ns = 900\nport_access_ns = 100\n");
        harness::write_file(early.sim() + "/socket0.bin", image);
        auto r = early.run({"R", "back.bin"}, {"TOLP_BUS=none"});
        EXPECT_FALSE(r.status == 0 && early.read("back.bin") == image);
    }
    // A line that the first read after its release sees high rose within
    // that read: its rise is bounded by one access and the clock read after
    // it (1030 ns here), not 0.
    Workspace quick;
    EXPECT_EQ(quick.run({"I"}, {"TOLP_SHOW_TIMING=1"}).err, kBanner + "bus: data line rise 1030 ns (measured)\r\n");
    EXPECT_EQ(quick.run({"I"}, {"TOLP_RISE_NS=abc"}).err,
              kBanner + "\r\nTOLP_RISE_NS=abc is not a number of nanoseconds from 0 to 100000!\r\n");
}

// The bus check waits up to 50 us for a released line to rise. Rises from
// 5 us to its bound are measured (to the next read: an access and a clock
// read, 1030 ns here) and the module is read;
// a line that has not risen by then is refused as such, never taken with a
// rise shorter than the real one.
TEST(BusTiming, RisesUpToTheBoundAreMeasuredAndLongerOnesRefused)
{
    const struct {
        unsigned rise_ns;
        const char* shown;  // the measured rise; nullptr: refused
    } cases[] = {{5000, "5150"},   {20000, "20600"}, {49000, "49440"},
                 {49500, "50470"}, {50500, nullptr}, {80000, nullptr}};
    for (const auto& c : cases) {
        Workspace ws;
        ws.module_conf(kOneSocket + "sda_rise_ns = " + std::to_string(c.rise_ns) + "\n");
        auto r = ws.run({"I"}, {"TOLP_SHOW_TIMING=1"});
        if (c.shown) {
            EXPECT_EQ(r.status, 0) << c.rise_ns;
            EXPECT_EQ(r.err, kBanner + "bus: data line rise " + c.shown + " ns (measured)\r\n") << c.rise_ns;
        } else {
            EXPECT_EQ(r.status, 255) << c.rise_ns;
            EXPECT_EQ(r.err, kBanner + "\r\nNo module answers on sim:" + ws.sim() +
                                 ": the released data line takes longer than 50 us to rise!\r\n")
                << c.rise_ns;
        }
    }
}

// Chips whose output settles later than the profile samples it (tAA of 4 us,
// with or without a long cable): the probe reads each bit it identifies by
// twice, at the sample time and once settled, and refuses a module whose bits
// differ, instead of reading an image of shifted bits. Each profile's verdict
// is fixed: slow waits long enough and reads it exactly at both rises;
// standard (its sample 3 us after the fall, and a whole access more) reads it
// exactly with no rise and refuses it behind the 2.5 us rise; auto and fast
// refuse it at both; none ends with 255 (behind the rise no chip answers).
TEST(BusTiming, ChipsThatAnswerLateAreRefusedNeverMisread)
{
    const std::string image = random_image(131072);
    struct Case {
        const char* rise;
        const char* bus;
        bool reads;  // exactly, with 0; else 255
        bool told;   // with the probe's message
    };
    const Case cases[] = {
        {"0", "auto", false, true},        {"0", "standard", true, false}, {"0", "fast", false, true},
        {"0", "slow", true, false},        {"0", "none", false, true},     {"2500", "auto", false, true},
        {"2500", "standard", false, true}, {"2500", "fast", false, true},  {"2500", "slow", true, false},
        {"2500", "none", false, false},
    };
    for (const Case& c : cases) {
        Workspace ws;
        ws.module_conf(kOneSocket + "chip_taa_ns = 4000\nsda_rise_ns = " + c.rise + "\n");
        harness::write_file(ws.sim() + "/socket0.bin", image);
        auto r = ws.run({"R", "back.bin"}, {std::string("TOLP_BUS=") + c.bus});
        const std::string where = std::string(c.bus) + ", rise " + c.rise;
        if (c.reads) {
            EXPECT_EQ(r.status, 0) << where;
            EXPECT_TRUE(ws.read("back.bin") == image) << where;
            continue;
        }
        EXPECT_EQ(r.status, 255) << where;
        EXPECT_FALSE(ws.has("back.bin")) << where;
        EXPECT_EQ(r.err.find("The module's chips answer later than the bus reads them: ") != std::string::npos, c.told)
            << where << "\n"
            << r.err;
        if (c.told) {
            EXPECT_NE(r.err.find("Try a slower bus (TOLP_BUS=slow) and TOLP_SHOW_TIMING=1, and check the cable."),
                      std::string::npos)
                << where;
        }
    }
}

// The probe's check at its edges: a chip far later than the sample (10 us)
// on a fast port is refused by I in the default profile, never shown as two
// empty sockets; a very fast port (10 ns an access) under strict timing
// takes no sample before tAA in any profile with a floor.
TEST(BusTiming, TheProbesLateChipCheckAtItsEdges)
{
    Workspace late;
    late.module_conf("chip_taa_ns = 10000\nport_access_ns = 100\n");
    auto i = late.run({"I"});
    EXPECT_EQ(i.status, 255);
    EXPECT_NE(i.err.find("The module's chips answer later than the bus reads them: "), std::string::npos) << i.err;
    EXPECT_EQ(i.out.find("0K TOLP Device"), std::string::npos) << i.out;
    for (const char* bus : {"auto", "standard", "fast", "slow"}) {
        Workspace ws;
        ws.module_conf("timing = strict\nport_access_ns = 10\n");
        auto r = ws.run({"I"}, {std::string("TOLP_BUS=") + bus, "TOLP_SIM_STATS=1"});
        EXPECT_EQ(r.status, 0) << bus << r.err;
        EXPECT_EQ(harness::sim_stat(r.err, "tAA"), "") << bus << r.err;
        EXPECT_EQ(harness::take_sim_stats(r.err), "0") << bus;
    }
}

// Under strict timing (a chip that sees its timing violated misses the edge)
// W then R is exact with no violation at every rise of the data line, from
// one shorter than an access to one of several, at ISA speed and at 300 ns,
// in standard and fast: the first read after a release bounds the rise as
// every later one does.
class StrictAtEveryRise : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

std::string access_and_rise(const ::testing::TestParamInfo<StrictAtEveryRise::ParamType>& info)
{
    return std::string("access") + std::get<0>(info.param) + "ns_rise" + std::get<1>(info.param) + "ns";
}

TEST_P(StrictAtEveryRise, StrictRunsAreExactAtEveryRise)
{
    const auto [access_ns, rise] = GetParam();
    const std::string image = random_image(32768);
    for (const char* bus : {"auto", "standard", "fast"})
        expect_strict_round_trip(std::string("port_access_ns = ") + access_ns + "\nsda_rise_ns = " + rise + "\n", bus,
                                 image, std::string(access_ns) + " ns, rise " + rise + ", " + bus);
}

#if defined(__SANITIZE_ADDRESS__)
// Some thirty times slower under the sanitizers: the rises round one ISA
// access there, every rise in the release build.
INSTANTIATE_TEST_SUITE_P(BusTiming, StrictAtEveryRise,
                         ::testing::Combine(::testing::Values("1000"), ::testing::Values("900", "1000")),
                         access_and_rise);
#else
INSTANTIATE_TEST_SUITE_P(BusTiming, StrictAtEveryRise,
                         ::testing::Combine(::testing::Values("1000", "300"),
                                            ::testing::Values("300", "600", "900", "950", "1000", "1100", "2500")),
                         access_and_rise);
#endif

// The chips see a released line high later than the port reads it (0.7 VCC
// against TTL's 2.0 V: 2.36 times later on an RC rise); the bus takes the
// measured rise so scaled wherever the line rises. Under strict timing W then
// R is exact with no violation with a 2 us rise that the chips see at 4.72
// us, in every profile with a floor, and slow meets 100 kHz chips behind a
// 1 us rise at ISA speed.
TEST(BusTiming, TheChipsSeeTheRiseLaterAndAreMet)
{
    const std::string image = random_image(32768);
    struct Case {
        const char* conf;
        const char* bus;
    };
    const Case cases[] = {
        {"port_access_ns = 1000\nsda_rise_ns = 2000\nsda_rise_chip_ns = 4720\n", "auto"},
        {"port_access_ns = 1000\nsda_rise_ns = 2000\nsda_rise_chip_ns = 4720\n", "standard"},
        {"port_access_ns = 1000\nsda_rise_ns = 2000\nsda_rise_chip_ns = 4720\n", "fast"},
        {"port_access_ns = 300\nsda_rise_ns = 2000\nsda_rise_chip_ns = 4720\n", "auto"},
        {"port_access_ns = 300\nsda_rise_ns = 2000\nsda_rise_chip_ns = 4720\n", "standard"},
        {"port_access_ns = 300\nsda_rise_ns = 2000\nsda_rise_chip_ns = 4720\n", "fast"},
        {"port_access_ns = 300\nsda_rise_ns = 2000\nsda_rise_chip_ns = 4720\n", "slow"},
        {"port_access_ns = 1000\nsda_rise_ns = 1000\nchip_speed = standard\n", "slow"},
        {"port_access_ns = 1000\nsda_rise_ns = 1000\nsda_rise_chip_ns = 2360\nchip_speed = standard\n", "slow"},
    };
    for (const Case& c : cases) expect_strict_round_trip(c.conf, c.bus, image, std::string(c.bus) + ": " + c.conf);
}

// The clock's fall reaches the chips up to tF (300 ns) after the write that
// lowers it (scl_fall_ns); a data change before then is, to them, a START or a
// STOP. The bus holds the data until the fall has arrived: under strict
// timing W then R is exact with no violation on fast ports; without the
// hold (none) the simulator counts the changes as their own kind.
TEST(BusTiming, DataWaitsForTheClocksFall)
{
    const std::string image = random_image(32768);
    for (const char* access_ns : {"100", "300"})
        for (const char* bus : {"auto", "fast", "standard"})
            expect_strict_round_trip(std::string("scl_fall_ns = 300\nport_access_ns = ") + access_ns + "\n", bus, image,
                                     std::string(access_ns) + " ns, " + bus);
    Workspace bare;
    bare.module_conf(kOneSocket + "scl_fall_ns = 300\nport_access_ns = 100\n");
    auto r = bare.run({"R", "back.bin"}, {"TOLP_SIM_STATS=1", "TOLP_BUS=none"});
    EXPECT_NE(r.err.find(" tF="), std::string::npos) << r.err;
}

// 100 kHz chips (chip_speed = standard): slow meets them, the profiles for
// 400 kHz chips do not, and the simulator counts it.
TEST(BusTiming, SlowProfileMeetsTheSlowerChips)
{
    const std::string image = random_image(4096);
    for (const auto& [bus, clean] : {std::pair{"slow", true}, std::pair{"standard", false}}) {
        Workspace ws;
        ws.module_conf(kOneSocket + "chip_speed = standard\nport_access_ns = 100\n");
        ws.write("img.bin", image);
        auto w = ws.run({"W", "img.bin"}, {"TOLP_SIM_STATS=1", std::string("TOLP_BUS=") + bus});
        EXPECT_EQ(w.status, 0) << bus;
        EXPECT_EQ(stat(w.err, "timing_violations") == "0", clean) << bus << ": " << stat(w.err, "timing_violations");
    }
}

// A fault at the first or last byte of a page, a kilobyte, a chip or the
// module is found there, and nowhere else: W's verify names the address, R
// reads the bit as the module holds it, TEST's compare names the offset.
TEST(Boundaries, FaultsAtTheEdgesOfEveryUnitAreFoundWhereTheyAre)
{
    const std::string image(262144, '\0');
    for (const std::uint32_t address : {0x0u, 0x7Fu, 0x80u, 0x3FFu, 0x400u, 0x1FFFFu, 0x20000u, 0x3FFFFu}) {
        char conf[64];
        std::snprintf(conf, sizeof conf, "stuck_bit = 0x%X:0:1\n", address);
        Workspace ws;
        ws.module_conf(conf);
        ws.write("zero.bin", image);
        auto w = ws.run({"W", "zero.bin"});
        EXPECT_EQ(w.status, 255) << address;
        EXPECT_NE(w.err.find("\r\n!!! Byte mismatch at " + std::to_string(address) + ": written: 0x00 read: 0x01\r\n"),
                  std::string::npos)
            << address;
        // The module holds what W wrote but the stuck bit: R reads it so.
        harness::write_file(ws.sim() + "/socket0.bin", std::string(131072, '\0'));
        harness::write_file(ws.sim() + "/socket1.bin", std::string(131072, '\0'));
        auto r = ws.run({"R", "back.bin"});
        EXPECT_EQ(r.status, 0) << address;
        std::string expected = image;
        expected[address] = '\x01';
        EXPECT_TRUE(ws.read("back.bin") == expected) << address;
        ws.write("dev_size.txt", "262144\n");
        auto t = ws.run({"TEST", "zero.bin"});
        EXPECT_EQ(t.status, 255) << address;
        char at[64];
        std::snprintf(at, sizeof at, "Data compare error at %u (%XH)!", address, address);
        EXPECT_NE(t.err.find(at), std::string::npos)
            << address << ": " << t.err.substr(t.err.size() > 200 ? t.err.size() - 200 : 0);
    }
}

// The bus timing table of docs/timing.md, cell by cell: whole runs of W and R of
// the 256 KiB module on the simulator, whose modelled time is exact, at each
// row's port access and line rise and each column's profile. A figure more
// than 1% off fails; so does a cell whose words (violations, no chip) are
// not what the run does. A case for each row, so that the rows run side by
// side.
class TimingTableRow : public ::testing::TestWithParam<int> {};

TEST_P(TimingTableRow, TheTimingTableIsWhatRunsTake)
{
    const std::string readme = harness::read_file(TOLP_SOURCE_DIR "/docs/timing.md");
    const std::string head = "| port access | line rise | `auto` | `standard` | `fast` | `slow` | `none` |\n";
    std::size_t at = readme.find(head);
    ASSERT_NE(at, std::string::npos);
    at = readme.find('\n', readme.find('\n', at) + 1) + 1;  // past the head and its rule
    for (int row = 0; row < GetParam(); ++row) {
        ASSERT_EQ(readme[at], '|') << "the table has no row " << GetParam();
        at = readme.find('\n', at) + 1;
    }
    ASSERT_EQ(readme[at], '|') << "the table has no row " << GetParam();
    const char* profiles[] = {"auto", "standard", "fast", "slow", "none"};
    const std::string image = random_image(262144);
    const std::size_t end = readme.find('\n', at);
    std::vector<std::string> columns;
    std::string line = readme.substr(at + 1, end - at - 1);
    for (std::size_t from = 0, bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
        columns.push_back(line.substr(from + 1, bar - from - 2));
    ASSERT_EQ(columns.size(), 7u) << line;
    const unsigned long access_ns = std::stoul(columns[0]);
    const unsigned long rise_ns =
        columns[1] == "at once" ? 0 : static_cast<unsigned long>(std::stod(columns[1]) * 1000);
    for (int p = 0; p < 5; ++p) {
        const std::string& cell = columns[2 + p];
        const std::string where = columns[0] + ", " + columns[1] + ", " + profiles[p] + ": " + cell;
        Workspace ws;
        ws.module_conf("port_access_ns = " + std::to_string(access_ns) + "\nsda_rise_ns = " + std::to_string(rise_ns) +
                       "\n");
        ws.write("img.bin", image);
        const std::vector<std::string> env = {std::string("TOLP_BUS=") + profiles[p], "TOLP_SIM_STATS=1"};
        auto w = ws.run({"W", "img.bin"}, env);
        if (cell == "no chip answers: 255") {
            EXPECT_EQ(w.status, 255) << where;
            EXPECT_NE(w.err.find("No chip answered in either socket"), std::string::npos) << where;
            continue;
        }
        auto r = ws.run({"R", "back.bin"}, env);
        EXPECT_EQ(w.status, 0) << where;
        EXPECT_EQ(r.status, 0) << where;
        EXPECT_TRUE(ws.read("back.bin") == image) << where;
        double w_s = 0, r_s = 0;
        ASSERT_EQ(std::sscanf(cell.c_str(), "%lf / %lf", &w_s, &r_s), 2) << where;
        EXPECT_NEAR(std::stod(stat(w.err, "modelled_s")), w_s, w_s * 0.01) << where;
        EXPECT_NEAR(std::stod(stat(r.err, "modelled_s")), r_s, r_s * 0.01) << where;
        const bool violations = cell.find("with millions of timing violations") != std::string::npos;
        EXPECT_EQ(std::stoul(stat(w.err, "timing_violations")) > 1000000, violations) << where;
        if (!violations) {
            EXPECT_EQ(stat(r.err, "timing_violations"), "0") << where;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers make a whole-module run some thirty times slower: they check
// the first row, the release build every row.
INSTANTIATE_TEST_SUITE_P(BusTiming, TimingTableRow, ::testing::Values(0));
#else
INSTANTIATE_TEST_SUITE_P(BusTiming, TimingTableRow, ::testing::Range(0, 6));

// A single late bit is enough: chips that turn late during the probe's
// identification, at the last moment at which any bit of it still reads
// otherwise settled (found by halving), make I refuse the module over that
// one bit.
TEST(BusTiming, ASingleLateBitOfTheIdentificationIsRefused)
{
    const auto run_i = [](long long late_from_us) {
        Workspace ws;
        ws.module_conf("late_taa_ns = 4000\nlate_from_us = " + std::to_string(late_from_us) + "\n");
        return ws.run({"I"}).err;
    };
    const std::string late = "The module's chips answer later than the bus reads them: ";
    long long refused = 0, passed = 200000;  // 0 us: every bit late; 200 ms: past the probe
    ASSERT_NE(run_i(refused).find(late), std::string::npos);
    ASSERT_EQ(run_i(passed).find(late), std::string::npos);
    while (passed - refused > 1) {
        const long long mid = (refused + passed) / 2;
        (run_i(mid).find(late) != std::string::npos ? refused : passed) = mid;
    }
    const std::string err = run_i(refused);
    EXPECT_NE(err.find(late + "1 bits they drove read otherwise once settled"), std::string::npos) << err;
}

// docs/timing.md's profile table holds every profile of the bus's table, with
// its holds as the table has them (none: a dash in every column), and no
// other.
TEST(BusTiming, TheProfileTableIsTheBusTable)
{
    const std::string page = harness::read_file(TOLP_SOURCE_DIR "/docs/timing.md");
    const std::size_t head = page.find("| | tHIGH | tLOW | tSU:DAT | tSU:STA | tHD:STA | tSU:STO | tBUF |");
    ASSERT_NE(head, std::string::npos);
    std::size_t profiles_listed = 0;
    for (std::size_t at = page.find('\n', page.find('\n', head) + 1) + 1; page[at] == '|';
         at = page.find('\n', at) + 1) {
        const std::string row = page.substr(at, page.find('\n', at) - at);
        if (row.rfind("| `", 0) != 0) continue;  // the parts' own rows
        const std::string name = row.substr(3, row.find('`', 3) - 3);
        const devlink::BusTiming* p = devlink::bus_profile_named(name.c_str());
        ASSERT_NE(p, nullptr) << row;
        ++profiles_listed;
        std::vector<std::string> cells;
        std::stringstream split(row.substr(row.find('|', 1) + 1));
        for (std::string cell; std::getline(split, cell, '|');)
            if (cell.find_first_not_of(' ') != std::string::npos) cells.push_back(cell.substr(1, cell.size() - 2));
        const std::uint32_t holds[] = {p->high_ns,       p->low_ns,        p->data_setup_ns, p->start_setup_ns,
                                       p->start_hold_ns, p->stop_setup_ns, p->bus_free_ns,   p->sample_ns};
        ASSERT_EQ(cells.size(), std::size(holds)) << row;
        for (std::size_t i = 0; i < cells.size(); ++i)
            EXPECT_EQ(cells[i], p->no_floor ? std::string("—") : std::to_string(holds[i])) << name << " column " << i;
    }
    EXPECT_EQ(profiles_listed, std::size(devlink::kBusProfiles));
}

// The six rows above are the whole table.
TEST(BusTiming, TheTimingTableHasSixRows)
{
    const std::string readme = harness::read_file(TOLP_SOURCE_DIR "/docs/timing.md");
    std::size_t at = readme.find("| port access | line rise | `auto` |");
    ASSERT_NE(at, std::string::npos);
    at = readme.find('\n', readme.find('\n', at) + 1) + 1;
    int rows = 0;
    for (; readme[at] == '|'; at = readme.find('\n', at) + 1) ++rows;
    EXPECT_EQ(rows, 6);
}
#endif
