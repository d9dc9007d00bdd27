// Ctrl-C, SIGTERM and SIGHUP in the middle of a command. The simulated user
// sends the signal at a set virtual time (signal_at_ms), so each case stops at
// the same point of the run every time.
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>

using harness::Workspace;
using namespace expected;

namespace {

std::string interrupted_by(const char* name)
{
    return std::string("\r\nInterrupted by ") + name + ": the command did not finish!\r\n";
}

bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }
bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The registers the port keeps after the run: the module must be powered down.
bool powered_down(const Workspace& ws)
{
    const std::string state = harness::read_file(ws.sim() + "/port.state");
    return state.rfind("data 0x00 ", 0) == 0;
}

// Counts the pages of `now` that hold `written`, and those that still hold
// `before`; a page that is neither is torn.
struct Pages {
    int written = 0;
    int untouched = 0;
    int torn = 0;
};
Pages compare_pages(const std::string& now, const std::string& before, const std::string& written)
{
    Pages p;
    for (std::size_t at = 0; at < now.size(); at += 128) {
        // clang-format off
        if (now.compare(at, 128, written, at, 128) == 0) ++p.written;
        else if (now.compare(at, 128, before, at, 128) == 0) ++p.untouched;
        else ++p.torn;
        // clang-format on
    }
    return p;
}

const std::string kBlank(256 * 1024, '\xFF');

}  // namespace

TEST(Interrupt, WriteFinishesItsPageAndPowersDown)
{
    // SIGINT, SIGTERM and SIGHUP at different points of the write: inside a
    // page, and in the wait for a write cycle.
    struct Case {
        const char* at;
        const char* name;
        int signo;
    };
    // SIGUSR1, SIGUSR2 and SIGALRM, whose default would end the run with the
    // module powered, stop it the same way.
    const Case cases[] = {{"200:TERM", "SIGTERM", SIGTERM},  {"1003:INT", "SIGINT", SIGINT},
                          {"2500:HUP", "SIGHUP", SIGHUP},    {"700:USR1", "SIGUSR1", SIGUSR1},
                          {"1500:USR2", "SIGUSR2", SIGUSR2}, {"1800:ALRM", "SIGALRM", SIGALRM}};
    for (const auto& c : cases) {
        Workspace ws;
        const std::string image = test_image(256);
        ws.write("t.bin", image);
        ws.module_conf(std::string("signal_at_ms = ") + c.at + "\n");
        auto r = ws.run({"W", "t.bin"}, {"TOLP_SIM_STATS=1"});
        EXPECT_EQ(r.status, 128 + c.signo) << c.at;
        EXPECT_FALSE(r.killed) << c.at;
        EXPECT_TRUE(starts_with(r.err, kBanner + "Writing t.bin to TOLP...\r\n\r1K Written OK ")) << r.err;
        const std::string tail = interrupted_by(c.name);
        const std::size_t stats = r.err.rfind("sim: ");
        ASSERT_NE(stats, std::string::npos) << r.err;
        EXPECT_TRUE(ends_with(r.err.substr(0, stats), tail)) << r.err;
        EXPECT_EQ(r.err.find("Done."), std::string::npos);
        EXPECT_EQ(r.out, kFull);

        // Every page committed on the bus is whole in the saved state.
        const Pages p = compare_pages(module(ws), kBlank, image);
        EXPECT_EQ(p.torn, 0) << c.at;
        EXPECT_GT(p.written, 0) << c.at;
        EXPECT_GT(p.untouched, 0) << c.at;
        EXPECT_NE(r.err.find(" page_writes=" + std::to_string(p.written) + " timing_violations=0\n", stats),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(powered_down(ws)) << c.at;
        EXPECT_EQ(ws.read("t.bin"), image);
    }
}

TEST(Interrupt, ReadKeepsAPartialCopyAndNoTemporaryImage)
{
    Workspace ws;
    const std::string image = test_image(256);
    ws.write("t.bin", image);
    ASSERT_EQ(ws.run({"W", "t.bin"}).status, 0);

    ws.module_conf("signal_at_ms = 1000:INT\n");
    auto r = ws.run({"R", "back.bin"});
    EXPECT_EQ(r.status, 130);
    EXPECT_FALSE(r.killed);
    EXPECT_TRUE(starts_with(r.err, kBanner + "Reading TOLP contents to back.bin...\r\n\r1K Read OK")) << r.err;
    EXPECT_TRUE(ends_with(r.err, interrupted_by("SIGINT"))) << r.err;
    // What was read is kept beside the name, which is left as it was.
    EXPECT_FALSE(ws.has("back.bin"));
    const std::string back = ws.read("back.bin.partial");
    EXPECT_GT(back.size(), 0u);
    EXPECT_LT(back.size(), image.size());
    EXPECT_EQ(back, image.substr(0, back.size()));
    // ... and the console says so, as for a read that failed.
    EXPECT_TRUE(ends_with(r.err, "\r" + std::to_string(back.size() / 1024) + "K Read OK\r\nReading TOLP failed at " +
                                     std::to_string(back.size()) + ", back.bin.partial is incomplete!\r\n" +
                                     interrupted_by("SIGINT")))
        << r.err;
    EXPECT_TRUE(powered_down(ws));
    EXPECT_EQ(module(ws), image);

    // READ and DIR delete their temporary image when interrupted.
    for (const char* word : {"READ", "DIR"}) {
        auto chain = ws.run({word});
        EXPECT_EQ(chain.status, 130) << word;
        EXPECT_TRUE(ends_with(chain.err, interrupted_by("SIGINT"))) << chain.err;
        EXPECT_FALSE(ws.has("X.bin")) << word;
        EXPECT_FALSE(ws.has("tolpdir.bin")) << word;
        EXPECT_FALSE(ws.has("X.lst")) << word;
    }
}

TEST(Interrupt, BackSideTest)
{
    Workspace ws;
    ws.write("test.bin", test_image(256));
    ASSERT_EQ(ws.run({"I"}).status, 0);  // the size file
    ws.module_conf("signal_at_ms = 500:HUP\n");
    auto r = ws.run({"TEST"});
    EXPECT_EQ(r.status, 129);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.err, kBanner +
                         "Testing TOLP back side and Comparing contents to test.bin...\r\n"
                         "TOLP size in dev_size.txt is 262144 bytes (256K).\r\n" +
                         interrupted_by("SIGHUP"));
    EXPECT_TRUE(powered_down(ws));
}

// On the simulator too, a key typed on the terminal ends P, as on a real
// port: a target that would take minutes is left at once, with 0.
TEST(BackSideKeys, AKeyTypedOnTheTerminalEndsPassthrough)
{
    Workspace ws;
    ws.write("p.bin", test_image(64));
    ws.module_conf("target = on\ntarget_clock_half_us = 1000\n");  // 64 KiB would take 17 minutes
    auto t = ws.run_on_terminal({"P", "p.bin"}, {"TOLP_SIM_STATS=1"}, "x\n");
    EXPECT_EQ(t.result.status, 0) << t.result.out;
    EXPECT_TRUE(t.terminal_restored);
    EXPECT_NE(t.result.out.find(" sent\r"), std::string::npos) << t.result.out;
    const std::size_t modelled = t.result.out.find("modelled_s=");
    ASSERT_NE(modelled, std::string::npos) << t.result.out;
    EXPECT_LT(std::strtod(t.result.out.c_str() + modelled + 11, nullptr), 60.0) << t.result.out;
}

// A target that holds its reset (here ten seconds from power-up) keeps P
// rewinding, and a key typed meanwhile still ends P: the keyboard is tested
// on those passes too, not only after the target's edges.
TEST(BackSideKeys, AKeyEndsPassthroughDuringAHeldReset)
{
    Workspace ws;
    ws.write("p.bin", test_image(4));
    ws.module_conf("target = on\ntarget_reset_ns = 10000000000\n");
    auto t = ws.run_on_terminal({"P", "p.bin"}, {"TOLP_SIM_STATS=1"}, "x\n");
    EXPECT_EQ(t.result.status, 0) << t.result.out.substr(t.result.out.size() - 300);
    const std::size_t modelled = t.result.out.find("modelled_s=");
    ASSERT_NE(modelled, std::string::npos);
    EXPECT_LT(std::strtod(t.result.out.c_str() + modelled + 11, nullptr), 1.0);
}

TEST(Interrupt, PassthroughGivesTheTerminalBack)
{
    Workspace ws;
    const std::string image = test_image(4);
    ws.write("p.bin", image);
    ws.module_conf("target = on\nsignal_at_ms = 100:INT\n");
    auto t = ws.run_on_terminal({"P", "p.bin"});
    EXPECT_EQ(t.result.status, 130);
    EXPECT_FALSE(t.result.killed);
    EXPECT_TRUE(t.terminal_restored);
    // The terminal turns "\n" into "\r\n".
    EXPECT_TRUE(ends_with(t.result.out, "\r\r\nInterrupted by SIGINT: the command did not finish!\r\r\n"))
        << t.result.out;
    EXPECT_EQ(t.result.out.find("Done."), std::string::npos);
    EXPECT_TRUE(powered_down(ws));
    // The target's capture is saved: a part of the image, from its start.
    const std::string received = harness::read_file(ws.sim() + "/target.bin");
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), image.size());
    EXPECT_EQ(received, image.substr(0, received.size()));
}

TEST(Interrupt, ImageToolWaitingForInputStops)
{
    // L reading from a pipe that never delivers: the signal cuts the blocked read.
    Workspace ws;
    const std::string pipe = ws.path("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto run = ws.start({"L", "pipe"});
    // The write end, opened once L has opened the read end, and kept open so
    // that L blocks in its read.
    int writer = -1;
    for (int attempt = 0; attempt < 500 && writer < 0; ++attempt) {
        writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(run->wait_for_console("TOLP contents:\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run->signal(SIGTERM);
    // Should the signal come before L is in its read, the end of the input still
    // ends the run, and the signal still decides its status.
    std::promise<void> finished;
    std::thread closer([&writer, f = finished.get_future()] {
        f.wait_for(std::chrono::seconds(3));
        ::close(writer);
    });
    auto r = run->finish();
    finished.set_value();
    closer.join();
    EXPECT_EQ(r.status, 143);
    EXPECT_FALSE(r.killed);
    EXPECT_TRUE(ends_with(r.err, interrupted_by("SIGTERM"))) << r.err;
}

// A write cycle that outlasts the bus's polling (about half a second) is
// waited for at the end of the run, up to ten seconds, before the power goes:
// the last page is whole. One that never ends is named as possibly torn.
TEST(Interrupt, ALongWriteCycleIsWaitedForBeforeThePowerGoes)
{
    const std::string image = test_image(256);
    {
        Workspace ws;
        ws.write("t.bin", image);
        ws.module_conf("write_cycle_ms = 2500\n");
        auto r = ws.run({"W", "t.bin"});
        EXPECT_EQ(r.status, 255) << r.err;
        const Pages p = compare_pages(module(ws), kBlank, image);
        EXPECT_EQ(p.torn, 0);
        EXPECT_EQ(p.written, 1);
        EXPECT_EQ(r.err.find("may be torn"), std::string::npos) << r.err;
        EXPECT_TRUE(powered_down(ws));
    }
    Workspace ws;
    ws.write("t.bin", image);
    ws.module_conf("write_cycle_ms = never\n");
    auto r = ws.run({"W", "t.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("\r\nThe chip in socket 0 never ended the write cycle of its page at 0x00000: that page may "
                         "be torn!\r\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(powered_down(ws));
}
