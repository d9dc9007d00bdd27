// The ppdev backend end to end: tolp runs with its real PpdevPort on
// /dev/parport99, a device that the ppdev test double (ppdev_double/) answers
// as the kernel does, backed by the module simulator. No machine has that
// port (ppdev refuses minors from 16 up), so a double that failed to load
// reaches no port and these tests fail.
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using expected::kBanner;
using harness::random_bytes;
using harness::Result;
using harness::Workspace;

namespace {

const std::string kDevice = "/dev/parport99";

// The environment of a run through the double, on the workspace's simulator folder.
std::vector<std::string> through_double(const Workspace& ws, std::vector<std::string> more = {})
{
    std::vector<std::string> env = {"LD_PRELOAD=" TOLP_PPDEV_DOUBLE_LIB, "TOLP_PORT=" + kDevice,
                                    "TOLP_PPDEV_DOUBLE=" + ws.sim(), harness::asan_preload_options()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

}  // namespace

// The double itself answers as drivers/char/ppdev.c, parport_pc and the dead
// port operations of drivers/parport/share.c do.
TEST(PpdevDouble, FollowsTheKernelsRules)
{
    const std::string healthy =
        "open: ok\n"
        "fstat: char major 99 minor 99\n"
        "access: 0\n"
        "PPRSTATUS before claim: -1 EINVAL\n"
        "PPWDATA before claim: -1 EINVAL\n"
        "PPEXCL: 0\n"
        "PPCLAIM: 0\n"
        "PPCLAIM again: -1 EINVAL\n"
        "PPEXCL after claim, exclusive: 0\n"
        "PPRCONTROL after claim: 0 0x0C\n"
        "PPFCONTROL 02/02: 0\n"
        "PPRCONTROL: 0 0x0E\n"
        "PPFCONTROL 04/00: 0\n"
        "PPRCONTROL: 0 0x0A\n"
        "PPFCONTROL 01/03: 0\n"
        "PPRCONTROL: 0 0x09\n"
        "PPFCONTROL F0/F0: 0\n"
        "PPRCONTROL: 0 0x09\n"
        "PPWCONTROL F5: 0\n"
        "PPRCONTROL: 0 0x05\n"
        "PPWDATA 5A: 0\n"
        "PPRDATA, turned around: 0 0xFF\n"
        "PPDATADIR 0: 0\n"
        "PPRDATA: 0 0x5A\n"
        "PPRCONTROL: 0 0x05\n"
        "PPDATADIR 1: 0\n"
        "PPRDATA: 0 0xFF\n"
        "PPDATADIR 0: 0\n"
        "PPSETMODE EPP: 0\n"
        "PPGETMODE: 0\n"
        "mode: 64\n"
        "second open: PPEXCL: 0\n"
        "second open: PPCLAIM: -1 ENXIO\n"
        "third open, shared: PPCLAIM: -1 ENXIO\n"
        "PPRELEASE: 0\n"
        "PPRDATA after release: -1 EINVAL\n"
        "PPRELEASE again: -1 EINVAL\n"
        "PPCLAIM after release: 0\n"
        "PPRCONTROL after a new claim: 0 0x05\n"
        "PPRELEASE: 0\n"
        "shared: PPCLAIM: 0\n"
        "shared: PPEXCL after claim: -1 EINVAL\n";
    const std::string gone =
        "PPEXCL: 0\n"
        "PPCLAIM: 0\n"
        "PPWDATA 0F: 0\n"
        "PPRDATA: 0 0x00\n"
        "PPRSTATUS: 0 0x00\n"
        "PPFCONTROL 02/02: 0\n"
        "PPRCONTROL: 0 0x00\n"
        "access: -1 ENOENT\n"
        "PPRELEASE: 0\n";
    for (const auto& [which, transcript] : {std::pair{"healthy", healthy}, std::pair{"gone", gone}}) {
        Workspace ws;
        ws.module_conf(std::string(which) == "gone" ? "dies_at_ms = 0\n" : "");
        const std::string run = "LD_PRELOAD='" TOLP_PPDEV_DOUBLE_LIB "' " + harness::asan_preload_options() +
                                " TOLP_PPDEV_DOUBLE='" + ws.sim() + "' '" TOLP_PPDEV_RULES "' " + which +
                                " >rules.txt 2>&1";
        ASSERT_EQ(ws.shell(run), 0) << which;
        EXPECT_EQ(ws.read("rules.txt"), transcript) << which;
    }
}

// On real clocks (what QEMU's guest drives) the simulator's clock is the real
// time at every access: a phase of the clock held H real nanoseconds is seen
// as at least H, also after a burst of accesses that come far faster than
// port_access_ns (a modelled cost would have pushed the simulator's clock
// ahead, and the next phase would be seen shorter), and no change is seen
// later than the real time it came at.
TEST(PpdevDouble, RealClocksFollowRealTime)
{
    Workspace ws;
    ws.module_conf("port_access_ns = 100000\n");
    const std::string run = "LD_PRELOAD='" TOLP_PPDEV_DOUBLE_LIB "' " + harness::asan_preload_options() +
                            " TOLP_PPDEV_DOUBLE='" + ws.sim() + "' TOLP_PPDEV_DOUBLE_CLOCK=real TOLP_TRACE='" +
                            ws.path("trace.vcd") + "' '" TOLP_PPDEV_RULES "' real-time >rules.txt 2>&1";
    ASSERT_EQ(ws.shell(run), 0);
    const std::string said = ws.read("rules.txt");
    unsigned long long hold = 0, elapsed = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "PPCLAIM: 0\nhold_ns=%llu elapsed_ns=%llu\nPPRELEASE: 0\n", &hold, &elapsed), 2)
        << said;
    // The clock's changes in the trace: line '!' after its dump of initial values.
    std::vector<unsigned long long> changes;
    std::istringstream trace(ws.read("trace.vcd"));
    bool dumped = false;
    unsigned long long at = 0;
    for (std::string line; std::getline(trace, line);) {
        if (line == "$end") dumped = true;
        if (!dumped || line.empty()) continue;
        if (line[0] == '#') at = std::stoull(line.substr(1));
        if (line == "0!" || line == "1!") changes.push_back(at);
    }
    ASSERT_EQ(changes.size(), 41u);
    for (std::size_t i = 1; i < changes.size(); ++i)
        EXPECT_GE(changes[i] - changes[i - 1], hold) << "phase " << i << " of the clock";
    EXPECT_LE(changes.back(), elapsed + 1) << "the simulator's clock ran ahead of real time";
}

// Every device command through the real ppdev backend gives what it gives on
// the simulator's own backend, byte for byte: console, standard output, exit
// status, the files it makes and the module it leaves. The simulator judges
// the backend's real busy-waited holds: no bus timing is violated.
TEST(PpdevBackend, DeviceCommandsRunAsOnTheSimulator)
{
    const std::vector<std::vector<std::string>> steps = {
        {"I"},    {"MT"},           {"W", "test.bin"}, {"R", "r.bin"},
        {"DIR"},  {"READ", "back"}, {"WRITE", "back"}, {"RR", "rr.bin", "4096"},
        {"TEST"}, {"P", "p.bin"}};
    Workspace on_sim, on_ppdev;
    for (const Workspace* ws : {&on_sim, &on_ppdev}) {
        ws->module_conf("socket1 = empty\ntarget = on\n");  // one socket: the cascade is the simulator's to test
        ws->write("p.bin", random_bytes(2000, 3));
    }
    for (const auto& args : steps) {
        Result a = on_sim.run(args, {"TOLP_SIM_STATS=1"});
        Result b = on_ppdev.run(args, through_double(on_ppdev, {"TOLP_SIM_STATS=1"}));
        EXPECT_EQ(harness::take_sim_stats(a.err), "0") << args[0];
        EXPECT_EQ(harness::take_sim_stats(b.err), "0") << args[0] << " through ppdev";
        EXPECT_EQ(b.status, a.status) << args[0];
        EXPECT_EQ(b.err, a.err) << args[0];
        if (args[0] != "P") {  // P's "Reset!" lines follow its passes
            EXPECT_EQ(b.out, a.out) << args[0];
        }
        EXPECT_TRUE(on_ppdev.files() == on_sim.files()) << args[0];
        for (const char* f : {"/socket0.bin", "/socket1.bin"})
            EXPECT_TRUE(harness::read_file(on_ppdev.sim() + f) == harness::read_file(on_sim.sim() + f)) << args[0] << f;
    }
    EXPECT_EQ(harness::read_file(on_ppdev.sim() + "/target.bin"), on_ppdev.read("p.bin"));
}

// One model of time: the simulator's own port and the real backend's code on
// the double make the same accesses at the same times (a hold busy-waits on
// clock reads of a fixed cost, then the access comes), so a run takes one bus
// time on both, and the chips see the same timing. A case for each port speed
// and profile, so that they run side by side.
class PpdevBusTime : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

std::string access_and_profile(const ::testing::TestParamInfo<PpdevBusTime::ParamType>& info)
{
    return std::string("access") + std::get<0>(info.param) + "ns_" + std::get<1>(info.param);
}

TEST_P(PpdevBusTime, TakesTheSimulatorsBusTime)
{
    const auto [access_ns, profile] = GetParam();
    const std::vector<std::vector<std::string>> steps = {{"I"}, {"W", "img.bin"}, {"R", "back.bin"}, {"DIR"}};
    Workspace on_sim, on_ppdev;
    for (const Workspace* ws : {&on_sim, &on_ppdev}) {
        ws->module_conf(std::string("socket1 = empty\nport_access_ns = ") + access_ns + "\n");
        ws->write("img.bin", random_bytes(16384, 5));
    }
    const std::vector<std::string> env = {std::string("TOLP_BUS=") + profile, "TOLP_SIM_STATS=1"};
    for (const auto& args : steps) {
        const std::string where = args[0] + " at " + access_ns + " ns, " + profile;
        const Result a = on_sim.run(args, env);
        const Result b = on_ppdev.run(args, through_double(on_ppdev, env));
        ASSERT_EQ(a.status, 0) << where << a.err.substr(0, 400);
        EXPECT_EQ(b.status, 0) << where;
        const double sim_s = std::stod(harness::sim_stat(a.err, "modelled_s"));
        const double ppdev_s = std::stod(harness::sim_stat(b.err, "modelled_s"));
        EXPECT_NEAR(ppdev_s, sim_s, sim_s * 0.01) << where;
        EXPECT_EQ(harness::sim_stat(b.err, "timing_violations"), harness::sim_stat(a.err, "timing_violations"))
            << where;
    }
    EXPECT_TRUE(on_ppdev.read("back.bin") == on_sim.read("back.bin")) << access_ns << " ns, " << profile;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers make these runs some thirty times slower: one speed and two
// profiles there, every case in the release build.
INSTANTIATE_TEST_SUITE_P(PpdevBackend, PpdevBusTime,
                         ::testing::Combine(::testing::Values("300"), ::testing::Values("auto", "none")),
                         access_and_profile);
#else
INSTANTIATE_TEST_SUITE_P(PpdevBackend, PpdevBusTime,
                         ::testing::Combine(::testing::Values("1000", "300", "100"),
                                            ::testing::Values("auto", "standard", "fast", "slow", "none")),
                         access_and_profile);
#endif

// A USB adapter (allowed with TOLP_ALLOW_USB_PORT) submits a write and
// returns before it reaches the pins; the double's adapter lands each write
// a request's time later, one request after the other. Every write is then
// waited for by a read of the data register, so the bus's holds start when
// the line has changed: strict chips see no violation and the module reads
// back as written. (Timed from the write's ioctl, the same run breaks the
// clock high and the sample time, and I refuses the module.)
TEST(PpdevBackend, AUsbAdaptersWritesAreWaitedFor)
{
    Workspace ws;
    ws.module_conf("socket1 = empty\nport_access_ns = 300\ntiming = strict\n");
    const std::string image = random_bytes(131072, 12);
    ws.write("img.bin", image);
    const auto env = through_double(ws, {"TOLP_PPDEV_DOUBLE_USB=1", "TOLP_ALLOW_USB_PORT=1", "TOLP_SIM_STATS=1"});
#if defined(__SANITIZE_ADDRESS__)
    // Some thirty times slower under the sanitizers: the probe and a read of
    // the image put in the socket there, a whole write too in the release build.
    harness::write_file(ws.sim() + "/socket0.bin", image);
    const std::vector<std::vector<std::string>> steps = {{"I"}, {"RR", "back.bin", "16384"}};
    const std::size_t compared = 16384;
#else
    const std::vector<std::vector<std::string>> steps = {{"I"}, {"W", "img.bin"}, {"R", "back.bin"}};
    const std::size_t compared = image.size();
#endif
    for (const auto& args : steps) {
        Result r = ws.run(args, env);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err.substr(0, 300);
        EXPECT_EQ(harness::take_sim_stats(r.err), "0") << args[0];
    }
    EXPECT_TRUE(ws.read("back.bin") == image.substr(0, compared));
    const Result refused = ws.run({"I"}, through_double(ws, {"TOLP_PPDEV_DOUBLE_USB=1"}));
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.err.find("Port /dev/parport99 is a USB parallel adapter"), std::string::npos) << refused.err;
}

// At a USB round trip of 1 ms, longer than any hold of the bus, a write is
// not waited for: the next request reaches the pins a round trip after it at
// the soonest. R and W are exact with no timing violation, in requests per
// byte (every request reaches the simulator: its reads and writes) about
// half what waiting for every write took (49 a byte read, 98 a byte written).
TEST(PpdevBackend, AUsbAdapterWithALongRoundTripWaitsOnlyWhereItMust)
{
    Workspace ws;
    ws.module_conf("socket1 = empty\nport_access_ns = 1000000\ntiming = strict\n");
    const std::string image = random_bytes(131072, 13);
    harness::write_file(ws.sim() + "/socket0.bin", image);
    // The rise given (the line rises at once here): measured through USB it
    // is a round trip or two, and the double would busy-wait through holds
    // that long, slowly, for the same requests.
    const auto env =
        through_double(ws, {"TOLP_PPDEV_DOUBLE_USB=1", "TOLP_ALLOW_USB_PORT=1", "TOLP_SIM_STATS=1", "TOLP_RISE_NS=0"});
    const auto requests_per_byte = [](const std::string& console) {
        return (std::stod(harness::sim_stat(console, "reads")) + std::stod(harness::sim_stat(console, "writes"))) /
               131072.0;
    };
    Result r = ws.run({"R", "back.bin"}, env);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_TRUE(ws.read("back.bin") == image);
    EXPECT_EQ(harness::sim_stat(r.err, "timing_violations"), "0");
    EXPECT_LT(requests_per_byte(r.err), 30.0) << r.err;
#if !defined(__SANITIZE_ADDRESS__)
    const std::string other = random_bytes(131072, 14);
    ws.write("other.bin", other);
    Result w = ws.run({"W", "other.bin"}, env);
    ASSERT_EQ(w.status, 0) << w.err.substr(0, 300);
    EXPECT_TRUE(harness::read_file(ws.sim() + "/socket0.bin") == other);
    EXPECT_EQ(harness::sim_stat(w.err, "timing_violations"), "0");
    EXPECT_LT(requests_per_byte(w.err), 56.0) << w.err;
#endif
}

// A MosChip MCS7715 (driver mos7720) reads its status from a copy that only
// its interrupt endpoint updates: refused even with TOLP_ALLOW_USB_PORT=1,
// before the port is claimed, naming why.
TEST(PpdevBackend, AUsbAdapterWhoseStatusIsACopyIsRefused)
{
    Workspace ws;
    const Result r = ws.run({"I"}, through_double(ws, {"TOLP_PPDEV_DOUBLE_USB=mos7720", "TOLP_ALLOW_USB_PORT=1"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kBanner +
                         "\r\nPort /dev/parport99 is a MosChip MCS7715 USB parallel adapter (driver mos7720): "
                         "its status register reads a copy that only the adapter's interrupt endpoint updates, "
                         "not the lines as they are, so the module's answers cannot be read.\r\nUse a port on "
                         "the mainboard or a PCI/PCIe card.\r\n");
    EXPECT_FALSE(harness::exists(ws.sim() + "/port.state"));  // the simulator behind it never saw the run
}

// A port that stays broken (every register ioctl from the N-th on fails):
// the run ends at the first failure with the port's one message, and the
// exit action adds no second one by driving the port again. Its one last
// try to power the module down fails too, and the console says so.
TEST(PpdevBackend, APortThatStaysBrokenFailsOnce)
{
    const std::vector<std::vector<std::string>> commands = {
        {"R", "r.bin"}, {"W", "w.bin"}, {"RR", "rr.bin", "5000"}, {"P", "p.bin"}, {"TEST"}};
    for (const auto& args : commands) {
        Workspace ws;
        ws.module_conf("socket1 = empty\n");
        ws.write("w.bin", random_bytes(131072, 8));
        ws.write("p.bin", random_bytes(3000, 9));
        ws.write("dev_size.txt", "131072\n");
        ws.write("test.bin", random_bytes(131072, 10));
        const auto before = ws.files();
        const Result r = ws.run(args, through_double(ws, {"TOLP_PPDEV_DOUBLE_FAULT=eio_from=15000"}));
        EXPECT_EQ(r.status, 255) << args[0] << "\n" << r.err;
        const std::string message = ": Input/output error (errno 5), the command did not finish!\r\n";
        const std::size_t first = r.err.find(message);
        ASSERT_NE(first, std::string::npos) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.err.find(message, first + 1), std::string::npos) << args[0] << ": a second port message\n" << r.err;
        EXPECT_NE(r.err.find("\r\nThe port took nothing more: the module may still be powered. Unplug it before you "
                             "touch it!\r\n"),
                  std::string::npos)
            << args[0] << "\n"
            << r.err;
        EXPECT_TRUE(ws.files() == before) << args[0] << ": a file changed";
    }
}

// A ppdev node that is gone while its descriptor still answers (the kernel
// removed the port) is found by the check after a transfer: the run ends
// with the port's message, and no file is made from what it read.
TEST(PpdevBackend, ADeviceNodeThatIsGoneEndsTheRun)
{
    Workspace ws;
    ws.module_conf("socket1 = empty\n");
    const Result r = ws.run({"R", "r.bin"}, through_double(ws, {"TOLP_PPDEV_DOUBLE_FAULT=node_gone_at=20000"}));
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("stopped answering: its device is gone"), std::string::npos) << r.err;
    EXPECT_FALSE(ws.has("r.bin"));
}

// A port access that fails right after a page write's STOP ends the run, and
// the exit action waits out the longest write cycle before its one power-off:
// the page, in its write cycle then, is whole in the chip.
TEST(PpdevBackend, APortFailureInAWriteCycleLeavesThePageWhole)
{
    Workspace ws;
    ws.module_conf("socket1 = empty\n");
    const std::string image = random_bytes(131072, 15);
    ws.write("w.bin", image);
    const Result r = ws.run({"W", "w.bin"}, through_double(ws, {"TOLP_PPDEV_DOUBLE_FAULT=eio_after_page=1"}));
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find(": Input/output error (errno 5), the command did not finish!\r\n"), std::string::npos)
        << r.err;
    const std::string chip = harness::read_file(ws.sim() + "/socket0.bin");
    ASSERT_EQ(chip.size(), 131072u);
    EXPECT_TRUE(chip.substr(0, 128) == image.substr(0, 128));
    EXPECT_EQ(harness::read_file(ws.sim() + "/port.state").substr(0, 9), "data 0x00");  // powered down
}

// P through the real backend's code: at every half period from 1 us up, with
// and without a stall that can hide edges, a run either serves exactly with 0
// or ends with 255 and its message; the slow clocks are served.
TEST(PpdevBackend, PassthroughIsExactOrSaysSo)
{
    const std::string file = random_bytes(600, 5);
    for (unsigned half_us : {1u, 2u, 3u, 5u, 7u, 10u, 20u, 50u})
        for (bool stall : {false, true}) {
            Workspace ws;
            std::string conf = "socket1 = empty\ntarget = on\ntarget_clock_half_us = " + std::to_string(half_us) +
                               "\nport_access_ns = 1000\n";
            if (stall) conf += "host_stall_at_ms = 5:" + std::to_string(2 * half_us + 10) + "\n";
            ws.module_conf(conf);
            ws.write("p.bin", file);
            const Result r = ws.run({"P", "p.bin"}, through_double(ws));
            const std::string shown = std::to_string(half_us) + " us" + (stall ? ", stalled" : "");
            const bool exact = harness::read_file(ws.sim() + "/target.bin") == file;
            ASSERT_TRUE(r.status == 0 || r.status == 255) << shown << "\n" << r.err;
            if (r.status == 0) {
                EXPECT_TRUE(exact) << shown << ": 0, but the target got other bytes";
            } else {
                EXPECT_NE(r.err.find("the target may hold wrong data!\r\n"), std::string::npos) << shown;
            }
            if (half_us >= 10) {
                EXPECT_EQ(r.status, stall ? 255 : 0) << shown;
            }
        }
}

// The claim that the kernel refuses, and a register access that fails, each
// end the run with the port's one message; nothing is read as data.
TEST(PpdevBackend, FaultSwitchesEndTheRunWithThePortsMessage)
{
    const std::string load_drivers = "Port " + kDevice +
                                     " cannot be used: No such device or address.\r\nLoad the parallel port drivers "
                                     "(modprobe parport_pc ppdev), or name another port in TOLP_PORT (sim:DIR tries "
                                     "every command on the module simulator).";
    struct Case {
        const char* fault;
        std::string message;
    } cases[] = {
        // /proc shows no parport99: the refusal is told as a port that is not there.
        {"claim=ENXIO", load_drivers},
        {"claim=EINTR",
         "Port " + kDevice + " cannot be used: Interrupted system call.\r\nCheck the port and its drivers."},
    };
    for (const Case& c : cases) {
        Workspace ws;
        ws.module_conf("");
        auto r = ws.run({"R", "r.bin"}, through_double(ws, {std::string("TOLP_PPDEV_DOUBLE_FAULT=") + c.fault}));
        EXPECT_EQ(r.status, 255) << c.fault;
        EXPECT_EQ(r.err, kBanner + "Reading TOLP contents to r.bin...\r\n\r\n" + c.message + "\r\nDone.\r\n")
            << c.fault;
        EXPECT_EQ(r.out, "") << c.fault;
        EXPECT_TRUE(ws.files().empty()) << c.fault;
    }
    // The 50,000th register access fails in the middle of the read.
    Workspace ws;
    ws.module_conf("socket1 = empty\n");
    auto r = ws.run({"R", "r.bin"}, through_double(ws, {"TOLP_PPDEV_DOUBLE_FAULT=eio_at=50000"}));
    EXPECT_EQ(r.status, 255);
    const std::string tail = ": Input/output error (errno 5), the command did not finish!\r\n";
    ASSERT_GT(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_NE(r.err.find("\r\nPort " + kDevice + " failed: PP"), std::string::npos) << r.err;
    EXPECT_FALSE(ws.has("r.bin"));
}

// A second signal a second after the first, before the run reached a point
// where it stops, ends the run at once, as the user asks: first one raw write
// powers the module down. Inside a page write and in the polling after one.
TEST(PpdevBackend, ASecondSignalEndsTheRunWithTheModulePoweredDown)
{
    for (long at : {40000L, 43000L, 47000L, 52000L}) {
        Workspace ws;
        ws.module_conf("socket1 = empty\n");
        ws.write("w.bin", random_bytes(131072, 6));
        auto r =
            ws.run({"W", "w.bin"}, through_double(ws, {"TOLP_PPDEV_DOUBLE_FAULT=term_twice_at=" + std::to_string(at)}));
        EXPECT_TRUE(r.killed) << at << ": " << r.err;
        EXPECT_EQ(r.status, 128 + SIGTERM) << at;
        EXPECT_EQ(harness::read_file(ws.sim() + "/port.state").substr(0, 9), "data 0x00") << at;
    }
}

// On a port with an interrupt line the claim leaves control 0x1C (interrupts
// enabled, for ppdev's handler): the control lines tolp drives are the same,
// and so is every run.
TEST(PpdevBackend, APortWithAnInterruptLineRunsTheSame)
{
    Workspace plain, with_irq;
    for (const Workspace* ws : {&plain, &with_irq}) ws->module_conf("socket1 = empty\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"I"}, {"MT"}, {"W", "test.bin"}, {"R", "r.bin"}}) {
        Result a = plain.run(args, through_double(plain, {"TOLP_SIM_STATS=1"}));
        Result b = with_irq.run(args, through_double(with_irq, {"TOLP_SIM_STATS=1", "TOLP_PPDEV_DOUBLE_IRQ=7"}));
        EXPECT_EQ(harness::take_sim_stats(b.err), "0") << args[0];
        harness::take_sim_stats(a.err);
        EXPECT_EQ(b.status, 0) << args[0];
        EXPECT_EQ(b.err, a.err) << args[0];
        EXPECT_EQ(b.out, a.out) << args[0];
        EXPECT_TRUE(with_irq.files() == plain.files()) << args[0];
    }
    // The interrupt enable was set all along, and nothing else differs.
    const auto control = [](const Workspace& ws) {
        const std::string state = harness::read_file(ws.sim() + "/port.state");
        return std::stoul(state.substr(state.find("control ") + 8), nullptr, 16);
    };
    EXPECT_EQ(control(with_irq), control(plain) | 0x10);
}

// A register access that fails ends the run with 255, and the module is
// powered down all the same: the exit action makes one best-effort write of
// data 0 through the failed port, after the longest write cycle when a page
// may still be programming. At every stage of I, R and W.
TEST(PpdevBackend, AFailedAccessStillPowersTheModuleDown)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"I"}, {"R", "r.bin"}, {"W", "w.bin"}}) {
        for (long at : {1L, 2L, 3L, 7L, 30L, 100L, 400L, 1500L, 6000L, 25000L, 100000L, 400000L}) {
            if (args[0] == "I" && at > 6000) break;  // I is over by then
            Workspace ws;
            ws.module_conf("socket1 = empty\n");
            ws.write("w.bin", random_bytes(131072, 5));
            auto r = ws.run(args, through_double(ws, {"TOLP_PPDEV_DOUBLE_FAULT=eio_at=" + std::to_string(at)}));
            const std::string where = args[0] + " failing at access " + std::to_string(at);
            EXPECT_EQ(r.status, 255) << where;
            EXPECT_NE(r.err.find("(errno 5), the command did not finish!"), std::string::npos) << where << r.err;
            EXPECT_EQ(harness::read_file(ws.sim() + "/port.state").substr(0, 9), "data 0x00") << where;
        }
    }
}

// A port that goes away under a run (dies_at_ms: the kernel's dead operations
// from then on, and its device node gone) never gives status 0 nor a
// complete-looking image, and its message names the device.
TEST(PpdevBackend, PortThatGoesAwayIsNeverReadAsData)
{
    const std::string lost = "\r\nPort " + kDevice +
                             " stopped answering: its data register reads 0x00 where 0x0F was written. It was "
                             "unplugged, reset or taken by another driver; the command did not finish!\r\n";
    const std::string image = random_bytes(131072, 4);
    struct Case {
        std::vector<std::string> args;
        int dies_at_ms;
        const char* never_made;
    } cases[] = {
        {{"R", "r.bin"}, 1500, "r.bin"},
        {{"RR", "rr.bin", "65536"}, 1300, "rr.bin"},
        {{"TEST", "img.bin"}, 9500, ""},
        {{"W", "img.bin"}, 1500, ""},
    };
    for (const Case& c : cases) {
        Workspace ws;
        ws.module_conf("socket1 = empty\ndies_at_ms = " + std::to_string(c.dies_at_ms) + "\n");
        harness::write_file(ws.sim() + "/socket0.bin", image);
        ws.write("img.bin", image);
        ws.write("dev_size.txt", "131072\n");
        auto r = ws.run(c.args, through_double(ws));
        EXPECT_EQ(r.status, 255) << c.args[0];
        ASSERT_GT(r.err.size(), lost.size()) << c.args[0];
        EXPECT_EQ(r.err.substr(r.err.size() - lost.size()), lost) << c.args[0] << ": " << r.err;
        if (*c.never_made) {
            EXPECT_FALSE(ws.has(c.never_made)) << c.args[0];
        }
        for (const char* wrong : {"mismatch", "compare error", "Done."})
            EXPECT_EQ(r.err.find(wrong), std::string::npos) << c.args[0] << " says " << wrong;
    }
}

// The real backend's pass timestamps come from the machine's clock: a host
// stall longer than a level of the target's clock fails P, a shorter one
// serves the file exactly.
TEST(PpdevBackend, PassthroughTimesItsPassesOnTheMachinesClock)
{
    const std::string file = random_bytes(3000, 8);
    for (const auto& [stall, status] : {std::pair{"10", 0}, std::pair{"50", 255}}) {
        Workspace ws;
        ws.module_conf(std::string("socket1 = empty\ntarget = on\nhost_stall_at_ms = 300:") + stall + "\n");
        ws.write("p.bin", file);
        auto r = ws.run({"P", "p.bin"}, through_double(ws));
        EXPECT_EQ(r.status, status) << stall;
        const std::string received = harness::read_file(ws.sim() + "/target.bin");
        const bool missed =
            r.err.find(": edges may have been missed and the target may hold wrong data!\r\nDone.\r\n") !=
            std::string::npos;
        EXPECT_EQ(missed, status != 0) << stall << ": " << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
        if (status == 0) {
            EXPECT_EQ(received, file) << stall;
        } else {
            EXPECT_LT(received.size(), file.size()) << stall;
            EXPECT_EQ(received, file.substr(0, received.size())) << stall;
        }
    }
}
