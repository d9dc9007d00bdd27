// A port that goes away in the middle of a run (a USB or PCIe port unplugged
// or reset: the kernel's dead operations read 0 and drop writes) is never
// taken for a module that answers: every command stops with the port's
// message and 255, and nothing complete-looking is left behind.
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

using expected::kBanner;
using harness::random_bytes;
using harness::Workspace;

namespace {

std::string port_lost(const Workspace& ws)
{
    return "\r\nPort sim:" + ws.sim() +
           " stopped answering: its data register reads 0x00 where 0x0F was written. It was unplugged, reset or "
           "taken by another driver; the command did not finish!\r\n";
}

// A module holding `image` in socket 0, socket 1 empty, whose port dies at `ms`.
void module_dying_at(const Workspace& ws, int ms, const std::string& image)
{
    ws.module_conf("socket1 = empty\ndies_at_ms = " + std::to_string(ms) + "\n");
    harness::write_file(ws.sim() + "/socket0.bin", image);
}

}  // namespace

// R keeps what it read before the loss as NAME.partial, and says so, then the
// port's message; the rest of the module is never read as zeros.
TEST(PortLoss, ReadKeepsWhatCameBeforeTheLoss)
{
    Workspace ws;
    const std::string image = random_bytes(131072, 5);
    module_dying_at(ws, 1500, image);
    auto r = ws.run({"R", "r.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(ws.has("r.bin"));
    ASSERT_TRUE(ws.has("r.bin.partial"));
    const std::string partial = ws.read("r.bin.partial");
    ASSERT_GT(partial.size(), 0u);
    ASSERT_LT(partial.size(), image.size());
    ASSERT_EQ(partial.size() % 1024, 0u);
    EXPECT_EQ(partial, image.substr(0, partial.size()));
    std::string progress;
    for (std::size_t k = 1; k <= partial.size() / 1024; ++k) progress += "\r" + std::to_string(k) + "K Read OK";
    EXPECT_EQ(r.err, kBanner + "Reading TOLP contents to r.bin...\r\n" + progress + "\r\nReading TOLP failed at " +
                         std::to_string(partial.size()) + ", r.bin.partial is incomplete!\r\n" + port_lost(ws));
    EXPECT_EQ(r.out, "128K TOLP Device, Socket0: AT17C010 Socket1: Empty\n");
}

// Every other command that reads or drives the module: the port's message
// ends the run, and no compare, verify or listing reports on zeros.
TEST(PortLoss, EveryDeviceCommandStopsWithThePortsMessage)
{
    struct Case {
        std::vector<std::string> args;
        int dies_at_ms;
        const char* target;  // the module.conf lines of a target, or ""
        std::vector<std::string> not_made;
    };
    const Case cases[] = {
        {{"W", "img.bin"}, 1500, "", {}},
        {{"DIR"}, 1500, "", {"tolpdir.bin"}},
        {{"READ", "back"}, 1500, "", {"back.lst", "back.B01", "tolp.bin"}},
        {{"WRITE", "src"}, 1500, "", {"tolp.bin"}},
        {{"RR", "rr.bin", "65536"}, 1300, "", {"rr.bin"}},
        {{"TEST", "img.bin"}, 9500, "", {}},
        {{"I"}, 5, "", {}},
        {{"MT", "t.bin"}, 5, "", {"t.bin"}},
        {{"P", "img.bin"}, 300, "target = on\n", {}},
    };
    const std::string image = random_bytes(131072, 9);
    for (const Case& c : cases) {
        Workspace ws;
        module_dying_at(ws, c.dies_at_ms, image);
        if (*c.target)
            ws.module_conf("socket1 = empty\ndies_at_ms = " + std::to_string(c.dies_at_ms) + "\n" + c.target);
        ws.write("img.bin", image);
        ws.write("dev_size.txt", "131072\n");
        ws.write("src.lst", "");
        auto r = ws.run(c.args);
        const std::string lost = port_lost(ws);
        EXPECT_EQ(r.status, 255) << c.args[0];
        ASSERT_GE(r.err.size(), lost.size()) << c.args[0];
        EXPECT_EQ(r.err.substr(r.err.size() - lost.size()), lost) << c.args[0] << ": " << r.err;
        for (const char* wrong : {"mismatch", "compare error", "Written OK\r\n", "Done."})
            EXPECT_EQ(r.err.find(wrong), std::string::npos) << c.args[0] << " says " << wrong;
        EXPECT_EQ(r.out.find("TOLP contents"), std::string::npos) << c.args[0];
        for (const std::string& name : c.not_made) EXPECT_FALSE(ws.has(name)) << c.args[0] << " made " << name;
        // Nothing written after the loss reached the module: it kept its memory.
        EXPECT_EQ(harness::read_file(ws.sim() + "/socket0.bin").size(), 131072u) << c.args[0];
    }
}

// On a slow port (50 us an access) the probe's identification takes long
// enough for the port to die between its two checks: wherever in that stretch
// it dies (to the microsecond, dies_at_us), I ends with 255 and writes no size
// file, never 0 with the sizes of a port that reads 0.
TEST(PortLoss, APortLostDuringTheProbeIsNeverAModule)
{
    const std::string slow = "socket1 = empty\nport_access_ns = 50000\n";
    std::uint64_t whole_us = 0;
    {
        Workspace ws;
        ws.module_conf(slow);
        auto r = ws.run({"I"}, {"TOLP_SIM_STATS=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::size_t at = r.err.find("modelled_s=");
        ASSERT_NE(at, std::string::npos) << r.err;
        whole_us = static_cast<std::uint64_t>(std::stod(r.err.substr(at + 11)) * 1e6);
    }
    int runs = 0;
    for (std::uint64_t us = whole_us * 85 / 100; us < whole_us; us += whole_us / 150 + 1) {
        Workspace ws;
        ws.module_conf(slow + "dies_at_us = " + std::to_string(us) + "\n");
        auto r = ws.run({"I"});
        ++runs;
        EXPECT_EQ(r.status, 255) << "dies at " << us << " us of " << whole_us << "\n" << r.err;
        EXPECT_FALSE(ws.has("dev_size.txt")) << "dies at " << us << " us";
    }
    EXPECT_GT(runs, 20);
}
