// The direct I/O backend end to end: tolp's own DirectPort, its plan of the
// base, its exclusion and its start test, on the direct I/O double
// (direct_io_double/), which models a PC's I/O space with the module
// simulator behind the port. No run asks the processor for I/O permission.
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

using expected::kBanner;
using harness::Result;
using harness::Workspace;

namespace {

// A workspace whose runs go through the double, on a machine whose I/O map
// is `ioports` (nothing at the legacy ports by default).
void use_direct_io(const Workspace& ws,
                   const std::string& ioports = "0000-0cf7 : PCI Bus 0000:00\n  0060-0060 : keyboard\n")
{
    std::filesystem::create_directories(ws.path("root/proc"));
    std::filesystem::create_directories(ws.path("root/run/lock"));
    ws.write("root/proc/ioports", ioports);
}

std::vector<std::string> direct_env(const Workspace& ws, const std::string& base, std::vector<std::string> more = {})
{
    std::vector<std::string> env = {"TOLP_PORT=" + base, "TOLP_DIRECT_DOUBLE_SIM=" + ws.sim(),
                                    "TOLP_DIRECT_DOUBLE_ROOT=" + ws.path("root/")};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

}  // namespace

// Every command that uses the port gives the same console, output, files,
// module and bus time through direct I/O as on the simulator's own backend, at a legacy
// base with an ECR in ECP mode (the run must select the byte mode, or its
// data register drives nothing) and at a card's base without one.
TEST(DirectIoBackend, CommandsRunAsOnTheSimulator)
{
    const std::vector<std::vector<std::string>> steps = {
        {"I"}, {"MT"}, {"W", "test.bin"}, {"R", "r.bin"}, {"DIR"}, {"RR", "rr.bin", "4096"}, {"TEST"}};
    for (const char* base : {"0x378", "0xD010"}) {
        Workspace on_sim, direct;
        direct.use_program(TOLP_DIRECT_DOUBLE);
        use_direct_io(direct);
        for (const Workspace* ws : {&on_sim, &direct}) ws->module_conf("socket1 = empty\ntarget = on\n");
        const std::string ecr = std::string("TOLP_DIRECT_DOUBLE_ECR=") + (base == std::string("0x378") ? "" : "none");
        for (const auto& args : steps) {
            Result a = on_sim.run(args, {"TOLP_SIM_STATS=1"});
            Result b = direct.run(args, direct_env(direct, base, {"TOLP_SIM_STATS=1", ecr}));
            // The same bus time too: the backend's holds busy-wait on the
            // same clock reads, and a frob is one write from its copy.
            const double sim_s = std::stod(harness::sim_stat(a.err, "modelled_s"));
            EXPECT_NEAR(std::stod(harness::sim_stat(b.err, "modelled_s")), sim_s, sim_s * 0.01)
                << args[0] << " at " << base;
            EXPECT_EQ(harness::take_sim_stats(a.err), "0") << args[0];
            EXPECT_EQ(harness::take_sim_stats(b.err), "0") << args[0] << " at " << base;
            EXPECT_EQ(b.status, a.status) << args[0] << " at " << base;
            EXPECT_EQ(b.err, a.err) << args[0] << " at " << base;
            EXPECT_EQ(b.out, a.out) << args[0] << " at " << base;
            std::map<std::string, std::string> files = direct.files();
            for (auto it = files.begin(); it != files.end();)
                it = it->first.rfind("root/", 0) == 0 ? files.erase(it) : std::next(it);
            EXPECT_TRUE(files == on_sim.files()) << args[0] << " at " << base;
            for (const char* f : {"/socket0.bin", "/socket1.bin"})
                EXPECT_TRUE(harness::read_file(direct.sim() + f) == harness::read_file(on_sim.sim() + f))
                    << args[0] << f << " at " << base;
        }
    }
}

// What is refused before the first register access: a base that the I/O
// map gives to another device, and a run that cannot take its lock. Nothing
// reaches the module.
TEST(DirectIoBackend, RefusalsComeBeforeAnyAccess)
{
    const struct {
        const char* base;
        std::string ioports;
        bool lock_folder;
        std::string message;
    } cases[] = {
        {"0x3F8", "03f8-03ff : serial\n", true,
         "Port 0x3F8 cannot be used: /proc/ioports gives 0x3F8-0x3FF to serial, not to a parallel port: name the "
         "port's own base."},
        {"0x378", "", false, ""},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.use_program(TOLP_DIRECT_DOUBLE);
        use_direct_io(ws, c.ioports);
        ws.module_conf("");
        std::string message = c.message;
        if (!c.lock_folder) {
            std::filesystem::remove_all(ws.path("root/run/lock"));
            message = "Port 0x378 cannot be locked for this run: " + ws.path("root/run/lock") +
                      "/tolp-io-0x378.lock: No such file or directory.";
        }
        Result r = ws.run({"I"}, direct_env(ws, c.base));
        EXPECT_EQ(r.status, 255) << c.base;
        EXPECT_EQ(r.err, kBanner + "\r\n" + message + "\r\n") << c.base;
        EXPECT_FALSE(harness::exists(ws.sim() + "/port.state")) << c.base;
    }
}

// The start test: control 0x0C and then 0x05 must read back in the bits the
// module does not drive (nStrobe, nInit, nSelectIn). A port whose bit 3 or
// bit 0 reads 0 (a base where something else answers) is refused before the
// module is driven. The data line's bit is not looked at: on an
// open-collector port it reads the pin, which a module left powered by a
// killed run may hold low, and that is no missing port (the bus check then
// names the stuck line).
TEST(DirectIoBackend, AControlRegisterThatDoesNotReadBackIsRefused)
{
    for (const auto& [mask, message] :
         {std::pair{"0xF7", "reads 0x04 after 0x0C was written"}, {"0xFE", "reads 0x04 after 0x05 was written"}}) {
        Workspace ws;
        ws.use_program(TOLP_DIRECT_DOUBLE);
        use_direct_io(ws);
        ws.module_conf("");
        Result r = ws.run({"I"}, direct_env(ws, "0x378", {std::string("TOLP_DIRECT_DOUBLE_CONTROL=") + mask}));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, kBanner + "\r\nPort 0x378 cannot be used: its control register " + message +
                             ": no parallel port answers there.\r\n");
        EXPECT_FALSE(ws.has("dev_size.txt"));
    }
    Workspace held;
    held.use_program(TOLP_DIRECT_DOUBLE);
    use_direct_io(held);
    held.module_conf("data_stuck_low = on\n");
    Result r = held.run({"I"}, direct_env(held, "0x378", {"TOLP_DIRECT_DOUBLE_OPEN_COLLECTOR=1"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.find("no parallel port answers there"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("low"), std::string::npos) << r.err;
    // The same port with a sound module works.
    held.module_conf("");
    EXPECT_EQ(held.run({"I"}, direct_env(held, "0x378", {"TOLP_DIRECT_DOUBLE_OPEN_COLLECTOR=1"})).status, 0);
}
