// Runs that must not lose data or end with 0 when they did not do their work:
// lost standard output, refused settings and counts, extra names, the
// simulator's state that could not be saved or that another run holds, and a
// burst of signals from timeout(1).
#include "expected.h"
#include "harness.h"
#include "image_data.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using expected::kBanner;
using harness::Workspace;

namespace {

const std::string kModule = "256K TOLP Device, Socket0: AT17C010 Socket1: AT17C010\n";

// Runs tolp with standard output sent to `out`; the console goes to err.txt.
int run_with_stdout(const Workspace& ws, const std::string& args, const std::string& out)
{
    return ws.shell("\"$TOLP\" " + args + " >" + out + " 2>err.txt");
}

// The names in a folder, read without opening any file (one is a FIFO).
std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                std::strcmp(e->d_name, "sim") != 0)
                names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// XB's name for the body file of record n of img.bin.
std::string body_file_name(int n)
{
    char name[16];
    std::snprintf(name, sizeof name, "img.B%02d", n);
    return name;
}

}  // namespace

TEST(NoLoss, StandardOutputThatCannotBeWrittenFailsTheRun)
{
    Workspace ws;
    ws.write("a.bin", std::string(1024, '\xFF'));
    EXPECT_EQ(run_with_stdout(ws, "L a.bin", "/dev/full"), 255);
    EXPECT_EQ(ws.read("err.txt"),
              kBanner + "TOLP contents:\r\n\r\nWriting to standard output failed: No space left on device!\r\n");
    // The cause is the failed write's, not that of a later call.
    EXPECT_EQ(run_with_stdout(ws, "I", "/dev/full"), 255);
    EXPECT_EQ(ws.read("err.txt"), kBanner + "\r\nWriting to standard output failed: No space left on device!\r\n");
    EXPECT_EQ(run_with_stdout(ws, "L a.bin", "/dev/null"), 0);
}

TEST(NoLoss, SettingsAndCountsThatAreNoNumbersAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {{"RR", "out.bin", "-1"}, {}, "\r\nByte count -1 is not a positive number, nothing read!\r\n"},
        {{"RR", "out.bin", "-2147483648"}, {}, "\r\nByte count -2147483648 is not a positive number, nothing read!\r\n"},
        // Past 32 bits: out of range, whatever the number's size.
        {{"RR", "out.bin", "2147483648"}, {}, "\r\nByte count 2147483648 is out of range (0 to 2147483647), nothing read!\r\n"},
        {{"RR", "out.bin", "4294967296"}, {}, "\r\nByte count 4294967296 is out of range (0 to 2147483647), nothing read!\r\n"},
        {{"RR", "out.bin", "4294967396"}, {}, "\r\nByte count 4294967396 is out of range (0 to 2147483647), nothing read!\r\n"},
        {{"RR", "out.bin", "99999999999999999999"}, {},
         "\r\nByte count 99999999999999999999 is out of range (0 to 2147483647), nothing read!\r\n"},
        {{"RR", "out.bin", "12x"}, {}, "\r\nByte count 12x is not a decimal number, nothing read!\r\n"},
        {{"I"}, {"TOLP_BIT_DELAY_US=abc"}, "\r\nTOLP_BIT_DELAY_US=abc is not a number of microseconds from 0 to 100000!\r\n"},
        {{"W", "a.bin"}, {"TOLP_BIT_DELAY_US=-3"}, "\r\nTOLP_BIT_DELAY_US=-3 is not a number of microseconds from 0 to 100000!\r\n"},
        {{"R", "a.bin"}, {"TOLP_BIT_DELAY_US=100001"}, "\r\nTOLP_BIT_DELAY_US=100001 is not a number of microseconds from 0 to 100000!\r\n"},
        {{"I"}, {"TOLP_SHOW_TIMING=maybe"}, "\r\nTOLP_SHOW_TIMING=maybe is neither on nor off: give 1 or 0!\r\n"},
        // Below -2^31 too a count is out of range, never wrapped into a read of
        // some thousand million bytes.
        {{"RR", "out.bin", "-3000000000"}, {}, "\r\nByte count -3000000000 is out of range (0 to 2147483647), nothing read!\r\n"},
        // A sign or a space is no part of a number of a setting.
        {{"I"}, {"TOLP_BIT_DELAY_US=+5"}, "\r\nTOLP_BIT_DELAY_US=+5 is not a number of microseconds from 0 to 100000!\r\n"},
        {{"I"}, {"TOLP_RISE_NS= 5"}, "\r\nTOLP_RISE_NS= 5 is not a number of nanoseconds from 0 to 100000!\r\n"},
        {{"I"}, {"TOLP_RISE_NS=5 "}, "\r\nTOLP_RISE_NS=5  is not a number of nanoseconds from 0 to 100000!\r\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Workspace ws;
        auto r = ws.run(c.args, c.env);
        EXPECT_EQ(r.err, kBanner + c.err) << c.args[0];
        EXPECT_EQ(r.status, 255) << c.args[0];
        EXPECT_FALSE(ws.has("out.bin") || ws.has("a.bin") || ws.has("dev_size.txt")) << c.args[0];
    }
    // A valid delay is taken, the largest too (every line change then lasts a
    // tenth of a second of the simulator's time); a file command does not
    // look at it.
    Workspace ws;
    EXPECT_EQ(ws.run({"I"}, {"TOLP_BIT_DELAY_US=2"}).status, 0);
    const auto slowest = ws.run({"I"}, {"TOLP_BIT_DELAY_US=100000", "TOLP_SIM_STATS=1"});
    EXPECT_EQ(slowest.status, 0);
    const auto modelled = slowest.err.find("modelled_s=");
    ASSERT_NE(modelled, std::string::npos) << slowest.err;
    EXPECT_GT(std::strtod(slowest.err.c_str() + modelled + 11, nullptr), 40.0) << slowest.err;
    ws.write("a.bin", std::string(1024, '\xFF'));
    EXPECT_EQ(ws.run({"L", "a.bin"}, {"TOLP_BIT_DELAY_US=abc"}).status, 0);
}

// The largest count RR takes, 2^31 - 1, is read (the run is stopped once it
// has begun), one past it is refused above.
TEST(NoLoss, ReadCountAtItsLimitIsTaken)
{
    Workspace ws;
    auto run = ws.start({"RR", "out.bin", "2147483647"});
    EXPECT_TRUE(run->wait_for_console("1024 read"));
    run->signal(SIGTERM);
    auto r = run->finish();
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.err.rfind(
                  kBanner + "Reading 2147483647 bytes to out.bin...\r\nReading 2147483647 bytes (2097151K)...\r\n", 0),
              0u)
        << r.err.substr(0, 200);
}

TEST(NoLoss, SimulatorThatStopsTheVirtualClockIsRefused)
{
    Workspace ws;
    ws.module_conf("port_access_ns = 0\n");
    auto r = ws.run({"I"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("port_access_ns"), std::string::npos) << r.err;
}

TEST(NoLoss, SimulatorStateThatCannotBeSavedFailsTheRun)
{
    Workspace ws;
    ws.module_conf("");
    ASSERT_EQ(::mkdir((ws.sim() + "/port.state.tmp").c_str(), 0777), 0);
    auto r = ws.run({"I"});
    EXPECT_EQ(r.out, kModule);
    EXPECT_NE(r.err.find("\r\nSimulator state not saved: " + ws.sim() +
                         "/port.state.tmp cannot be written: Is a directory\r\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 255);
}

TEST(NoLoss, SimulatorFolderHeldByAnotherRunIsRefused)
{
    Workspace ws;
    ws.module_conf("");
    const int held = ::open(ws.sim().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto r = ws.run({"I"});
    EXPECT_EQ(r.err, kBanner + "\r\nSimulator state folder " + ws.sim() +
                         " is in use by another run of tolp: wait for it to end.\r\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(harness::exists(ws.sim() + "/socket0.bin"));
    ::close(held);
    EXPECT_EQ(ws.run({"I"}).status, 0);  // free again once the other run ended
}

TEST(NoLoss, RefusedSimulatorFolderIsLeftAsItWas)
{
    Workspace ws;
    ws.module_conf("no_such_key = 1\n");
    harness::write_file(ws.sim() + "/port.state", "data 0x0F control 0x00\n");
    auto r = ws.run({"I"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(harness::read_file(ws.sim() + "/port.state"), "data 0x0F control 0x00\n");
    EXPECT_FALSE(harness::exists(ws.sim() + "/socket0.bin"));
    EXPECT_FALSE(harness::exists(ws.sim() + "/socket1.bin"));
}

TEST(NoLoss, TemporaryFilesOfAKilledRunAreRemoved)
{
    Workspace ws;
    ws.module_conf("");
    harness::write_file(ws.sim() + "/socket0.bin.tmp", "torn");
    harness::write_file(ws.sim() + "/keep.tmp", "the user's");
    EXPECT_EQ(ws.run({"I"}).status, 0);
    EXPECT_FALSE(harness::exists(ws.sim() + "/socket0.bin.tmp"));
    EXPECT_EQ(harness::read_file(ws.sim() + "/keep.tmp"), "the user's");
}

// timeout(1) sends its signal to the program and to its group: two at once.
TEST(NoLoss, BurstOfOneSignalIsOneRequestToStop)
{
    Workspace ws;
    auto run = ws.start({"RR", "out.bin", "50000000"});
    ASSERT_TRUE(run->wait_for_console(" read"));
    run->signal(SIGTERM);
    run->signal(SIGTERM);
    auto r = run->finish();
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 143);
    EXPECT_NE(r.err.find("\r\nInterrupted by SIGTERM: the command did not finish!\r\n"), std::string::npos) << r.err;

    // The first signal is acted on within microseconds, so the second must
    // come while the run is held where it cannot act: in a commit. The burst
    // still lets the commit finish, and the run says so.
    Workspace held;
    std::string image;
    for (int n = 1; n <= 4; ++n) image += images::record(n, 0x20240101, 0, "r", 1, std::string(50 + n, 'a'));
    held.write("img.bin", image);
    auto c = held.run({"XB", "img.bin"}, harness::under_commit_faults({"TOLP_TEST_SIGNAL_AT_COMMIT=TERM,TERM"}));
    EXPECT_FALSE(c.killed);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.err.find("\r\nSIGTERM came as the last files were put in place: every one was made, the command "
                         "finished.\r\n"),
              std::string::npos)
        << c.err;
    EXPECT_EQ(held.read("img.B04"), std::string(54, 'a'));
}

// Outputs are made under a temporary name and renamed only on success.
TEST(NoLoss, FailedBuildLeavesTheOldImageAsItWas)
{
    Workspace ws;
    ws.write("backup.bin", std::string(1024, '\xFF') + std::string(1023, 'x') + '\xFF');
    ::chmod(ws.path("backup.bin").c_str(), 0640);
    const std::string old = ws.read("backup.bin");
    ws.write("backup.lst", "nothere.B01 NO_FILE 01 0 0 0100 0 0 0 ABC\n");
    auto r = ws.run({"MB", "backup.lst"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kBanner +
                         "Making binary file by listfile backup.lst...\r\n\r\nCMD 01 'ABC' + nothere.B01 \r\n"
                         "Cannot open bodyfile nothere.B01 for read!\r\nCause: No such file or "
                         "directory.\r\nbackup.bin was left as it was.\r\nDone.\r\n");
    EXPECT_EQ(ws.read("backup.bin"), old);
    EXPECT_EQ(ws.files().size(), 2u);  // no temporary file is left
    // A build that succeeds replaces it and keeps its permission bits.
    ws.write("a.dat", "abc");
    ws.write("backup.lst", "a.dat NO_FILE 01 0 0 0100 0 0 0 ABC\n");
    EXPECT_EQ(ws.run({"MB", "backup.lst"}).status, 0);
    EXPECT_NE(ws.read("backup.bin"), old);
    struct stat st;
    ASSERT_EQ(::stat(ws.path("backup.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// An extraction killed at any moment leaves no temporary file, and every
// output it left under its name is whole.
TEST(NoLoss, KilledExtractionLeavesNoTemporaryOrHalfMadeFile)
{
    Workspace ws;
    std::string image;
    for (int i = 0; i < 400; ++i) image += images::example_record();
    ws.write("img.bin", image);
    ASSERT_EQ(ws.run({"X", "img.bin"}).status, 0);
    const auto whole = ws.files();
    {
        // With few descriptors the outputs past what the run may hold open are
        // placed a batch at a time; the result is the same.
        Workspace few;
        few.write("img.bin", image);
        EXPECT_EQ(few.shell("ulimit -n 200 && \"$TOLP\" X img.bin >/dev/null 2>&1"), 0);
        EXPECT_EQ(few.files(), whole);
        // XB's body files, placed in batches past those descriptors, keep their stamps.
        EXPECT_EQ(few.shell("ulimit -n 200 && \"$TOLP\" XB img.bin >/dev/null 2>&1"), 0);
        for (int n : {1, 135, 136, 137, 250, 400}) {
            struct stat st;
            const std::string name = few.path(body_file_name(n));
            ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mtime, 946684740) << name;  // 31 Dec 1999 23:59 UTC
            EXPECT_EQ(harness::read_file(name), "abc");
        }
    }
    for (int delay_ms : {0, 5, 20, 60}) {
        Workspace killed;
        killed.write("img.bin", image);
        auto run = killed.start({"X", "img.bin"});
        ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
        run->signal(SIGKILL);
        run->finish();
        for (const auto& [name, bytes] : killed.files()) {
            EXPECT_EQ(name.find(".tolp-"), std::string::npos) << name;
            ASSERT_EQ(whole.count(name), 1u) << name;
            EXPECT_EQ(bytes, whole.at(name)) << name << " after " << delay_ms << " ms";
        }
    }
}

// Past the descriptors that unnamed outputs may hold, the new names
// whose files are whole are put in place ahead of the end (one link each, no
// temporary name); a run that then fails takes them away again, and a file
// that an output replaces waits for the end. The image comes down a FIFO, so
// that the folder can be looked at while the run waits for the rest of it.
TEST(NoLoss, OutputsPlacedAheadOfTheEndGoWhenTheRunFails)
{
    Workspace ws;
    // Bodies of a kilobyte, so that the run reads whole buffers of the image.
    auto body = [](int n) {
        return "body of record " + std::to_string(n) + std::string(1000, static_cast<char>('a' + n % 26));
    };
    std::string image;
    for (int n = 1; n <= 300; ++n) image += images::record(n, 0x19991231, 0x2359, "ABC", 0x0100, body(n));
    ws.write("img.B02", "an older body");
    ASSERT_EQ(::mkfifo(ws.path("img.bin").c_str(), 0600), 0);
    int status = -1;
    std::thread tool([&] { status = ws.shell("ulimit -n 200 && \"$TOLP\" XB img.bin >/dev/null 2>&1"); });
    // Opened once the run reads it (a run that never starts fails the test
    // instead of hanging it), then written blocking.
    int fifo = -1;
    for (int waited_ms = 0; waited_ms < 20000 && fifo < 0; waited_ms += 10) {
        fifo = ::open(ws.path("img.bin").c_str(), O_WRONLY | O_NONBLOCK);
        if (fifo < 0) ::usleep(10000);
    }
    if (fifo < 0) {
        tool.join();
        FAIL() << "the run never opened its image (status " << status << ")";
    }
    ::fcntl(fifo, F_SETFL, 0);
    EXPECT_EQ(::write(fifo, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    for (int waited_ms = 0; waited_ms < 20000 && !ws.has("img.B01"); waited_ms += 10) ::usleep(10000);

    const std::set<std::string> during = names_in(ws.dir());
    int placed = 0;
    for (int n = 1; n <= 300; ++n) {
        if (n == 2 || !during.count(body_file_name(n))) continue;
        ++placed;
        EXPECT_EQ(ws.read(body_file_name(n)), body(n));
    }
    EXPECT_GT(placed, 100);                  // it may hold 200 less 64: at least one batch was placed
    EXPECT_LT(placed, 299);                  // and the files still held wait for more
    EXPECT_EQ(during.count("img.lst"), 0u);  // the listing comes last
    for (const std::string& name : during) EXPECT_EQ(name.find(".tolp-"), std::string::npos) << name;
    EXPECT_EQ(ws.read("img.B02"), "an older body");

    // A file of someone else's comes under one of the names placed early
    // (a new file renamed over it): it is no output of this run any more.
    ASSERT_TRUE(during.count("img.B01"));
    ws.write("theirs.tmp", "someone else's");
    ASSERT_EQ(::rename(ws.path("theirs.tmp").c_str(), ws.path("img.B01").c_str()), 0);

    // A record cut short ends the run: nothing it made is left, and the file
    // that is no longer its own stays.
    const std::string last = images::record(301, 0x19991231, 0x2359, "ABC", 0x0100, body(301));
    EXPECT_EQ(::write(fifo, last.data(), last.size() / 2), static_cast<ssize_t>(last.size() / 2));
    ::close(fifo);
    tool.join();
    EXPECT_EQ(status, 255);
    EXPECT_EQ(names_in(ws.dir()), (std::set<std::string>{"img.B01", "img.B02", "img.bin"}));
    EXPECT_EQ(ws.read("img.B01"), "someone else's");
    EXPECT_EQ(ws.read("img.B02"), "an older body");
}

TEST(NoLoss, ExtractionThatIsRefusedMakesNothing)
{
    Workspace ws;
    const std::string rec = images::example_record();
    ws.write("img.bin", rec + rec + rec);
    ::symlink("img.bin", ws.path("img.B03").c_str());  // the third body file is the image itself
    auto r = ws.run({"XB", "img.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("img.bin would be overwritten by img.B03, nothing done!"), std::string::npos) << r.err;
    EXPECT_FALSE(ws.has("img.lst") || ws.has("img.B01") || ws.has("img.B02"));
    EXPECT_EQ(ws.read("img.bin"), rec + rec + rec);

    // An empty image whose listing cannot be made is no success.
    ws.write("e.bin", "");
    ASSERT_EQ(::mkdir(ws.path("e.lst").c_str(), 0777), 0);
    auto empty = ws.run({"XB", "e.bin"});
    EXPECT_EQ(empty.status, 255);
    EXPECT_EQ(empty.err,
              kBanner + "Extracting e.bin to .lst and .bxx files...\r\n\r\ne.lst open for append failed!\r\nDone.\r\n");
}

// A listing line cannot hold a line feed or a NUL: such description bytes are
// written as spaces, so no later line is lost or injected into a rebuilt
// image. XB's listing gives MB the descriptions, so the record is named in a
// note and the run fails; M takes them from X's command files, whole.
TEST(NoLoss, DescriptionsThatAListingCannotHoldAreWrittenAsSpaces)
{
    const std::string injected = "x\n/etc/hostname NO_FILE 07 0 0 0 0 0 0 stolen";
    const std::string descs[] = {"two\n\nlines", injected, std::string("A\0B", 3), "ABC"};
    const std::string shown[] = {"two  lines", "x /etc/hostname NO_FILE 07 0 0 0 0 0 0 stolen", "A B", "ABC"};
    std::string image, spaced;
    for (int i = 0; i < 4; ++i) {
        image += images::record(i + 1, 0x19991231, 0x2359, descs[i], 0x0100, "abc");
        spaced += images::record(i + 1, 0x19991231, 0x2359, shown[i], 0x0100, "abc");
    }
    const struct {
        const char* split;
        const char* build;
        const char* listing;
        const char* prefix;
        int status;
        std::string rebuilt;
    } tools[] = {{"XB", "MB", "img.lst", "img.B0", 255, images::padded(spaced)},
                 {"X", "M", "img.lsc", "img.C0", 0, images::padded(image)}};
    for (const auto& t : tools) {
        Workspace ws;
        ws.write("img.bin", images::padded(image));
        auto r = ws.run({t.split, "img.bin"});
        EXPECT_EQ(r.status, t.status) << t.split;
        for (int n = 1; n <= 4; ++n) {
            const std::string note = "Note: the description of record " + std::to_string(n) +
                                     " holds a line feed or NUL byte, written to " + t.listing +
                                     " as a space; an image built from it will differ!\r\n";
            const bool noted = r.err.find(note) != std::string::npos;
            EXPECT_EQ(noted, t.status != 0 && n <= 3) << t.split << " " << n << "\n" << r.err;
        }
        EXPECT_NE(r.err.find("Done.\r\n1024 (1K) bytes processed.\r\n"), std::string::npos) << r.err;
        // Every file is made; the listing holds one line per record.
        std::string want;
        for (int i = 0; i < 4; ++i)
            want += std::string(t.prefix) + std::to_string(i + 1) + " NO_FILE 0" + std::to_string(i + 1) +
                    " 19991231 2359 0100 00000003 9DD6 9DD6 " + shown[i] + "\n";
        EXPECT_EQ(ws.read(t.listing), want) << t.split;

        ASSERT_EQ(ws.run({t.build, t.listing}).status, 0) << t.build;
        EXPECT_TRUE(ws.read("img.bin") == t.rebuilt) << t.build << ": the rebuilt image is not the one expected";
    }
}

// A name that can never be made is refused when it is opened, with the
// message an output that cannot be opened gets, not after the run's work.
TEST(NoLoss, OutputNamesThatCanNeverBeMadeAreRefusedAtTheOpen)
{
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
        {{"MT", ""}, "", "No such file or directory"},
        {{"MT", "sub/"}, "sub/", "Is a directory"},
        {{"R", "."}, ".", "Is a directory"},
        {{"RR", "..", "16"}, "..", "Is a directory"}};
    for (const auto& [args, name, cause] : cases) {
        Workspace ws;
        ::mkdir(ws.path("sub").c_str(), 0755);
        auto r = ws.run(args);
        EXPECT_EQ(r.status, 255) << args[0] << " '" << name << "'";
        const std::string tail = "\r\n" + name + " open for write failed!\r\nCause: " + cause + ".\r\nDone.\r\n";
        ASSERT_GE(r.err.size(), tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
        EXPECT_EQ(r.err.find("cannot be made"), std::string::npos) << r.err;
    }
}

// A replaced file keeps its permission bits, but not a set-user-ID or
// set-group-ID bit under a new owner: root's R over nobody's 4755 file must not
// leave a set-uid root file.
TEST(NoLoss, ReplacedSetUidFileLosesItsSetUidUnderANewOwner)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Workspace ws;
    ws.write("o.bin", "old");
    ASSERT_EQ(::chown(ws.path("o.bin").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(ws.path("o.bin").c_str(), 06755), 0);
    ws.write("own.bin", "old");
    ASSERT_EQ(::chmod(ws.path("own.bin").c_str(), 04750), 0);
    ASSERT_EQ(ws.run({"R", "o.bin"}).status, 0);
    ASSERT_EQ(ws.run({"R", "own.bin"}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat(ws.path("o.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(ws.path("own.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04750u);  // the same owner: kept whole
}

// An output name that is a symbolic link is written through: the file it
// points at is replaced (made beside it), a dangling link's target is made,
// and the link stays a link. A link to one of the run's own descriptors
// (/dev/stdout) is written in place, as a device is.
TEST(NoLoss, SymlinkedOutputsAreWrittenThrough)
{
    Workspace ws;
    ASSERT_EQ(::mkdir(ws.path("sub").c_str(), 0755), 0);
    ws.write("sub/target.bin", "old");
    ASSERT_EQ(::symlink("sub/target.bin", ws.path("link.bin").c_str()), 0);
    ASSERT_EQ(::symlink("sub/new.bin", ws.path("dangling.bin").c_str()), 0);
    ASSERT_EQ(::symlink("link.bin", ws.path("chain.bin").c_str()), 0);
    ASSERT_EQ(ws.run({"MT", "link.bin"}).status, 0);
    ASSERT_EQ(ws.run({"MT", "dangling.bin"}).status, 0);
    ASSERT_EQ(ws.run({"MT", "plain.bin"}).status, 0);
    const std::string image = ws.read("plain.bin");
    ASSERT_EQ(image.size(), 262144u);
    struct stat st;
    for (const char* link : {"link.bin", "dangling.bin", "chain.bin"}) {
        ASSERT_EQ(::lstat(ws.path(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(ws.read("sub/target.bin"), image);
    EXPECT_EQ(ws.read("sub/new.bin"), image);
    ws.write("sub/target.bin", "old again");
    ASSERT_EQ(ws.run({"MT", "chain.bin"}).status, 0);
    EXPECT_EQ(ws.read("sub/target.bin"), image);
    for (const auto& [name, bytes] : ws.files()) EXPECT_EQ(name.find(".tolp-"), std::string::npos) << name;

    // Through the run's own standard output, into a file and down a pipe: the
    // copy is the image and nothing else; the module line, which would go to
    // standard output, goes to the console.
    ASSERT_EQ(::lstat("/dev/stdout", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::string module_line = "256K TOLP Device, Socket0: AT17C010 Socket1: AT17C010\n";
    EXPECT_EQ(ws.shell("\"$TOLP\" R /dev/stdout >copy.bin 2>console.txt"), 0);
    EXPECT_TRUE(ws.read("copy.bin") == std::string(262144, '\xFF'));
    EXPECT_NE(ws.read("console.txt").find(module_line), std::string::npos) << ws.read("console.txt");
    EXPECT_EQ(ws.shell("\"$TOLP\" R /dev/stdout 2>/dev/null | cat >piped.bin"), 0);
    EXPECT_TRUE(ws.read("piped.bin") == std::string(262144, '\xFF'));
    // /dev/null as the output, with standard output there too: /dev/null
    // keeps nothing, so it is no copy of standard output, and the module
    // line stays off the console.
    EXPECT_EQ(ws.shell("\"$TOLP\" R /dev/null >/dev/null 2>console.txt"), 0);
    EXPECT_EQ(ws.read("console.txt").find(module_line), std::string::npos) << ws.read("console.txt");
    // An output elsewhere leaves the line on standard output.
    EXPECT_EQ(ws.shell("\"$TOLP\" R r.bin >out.txt 2>/dev/null"), 0);
    EXPECT_EQ(ws.read("out.txt"), module_line);
}

// In a sticky folder that anyone may write, a link is followed only where
// the kernel's fs.protected_symlinks would follow it (whatever that setting
// is here): one of the run's user's or of the folder's owner. Root's MT
// through nobody's link to root's file is refused, and the file unchanged.
TEST(NoLoss, LinksInAStickyFolderAreFollowedOnlyWhereTheKernelWould)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    Workspace ws;
    ASSERT_EQ(::mkdir(ws.path("shared").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(ws.path("shared").c_str(), 01777), 0);
    ws.write("secret", "root's own");
    ASSERT_EQ(::chmod(ws.path("secret").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("../secret", ws.path("shared/test.bin").c_str()), 0);
    ASSERT_EQ(::lchown(ws.path("shared/test.bin").c_str(), 65534, 65534), 0);
    auto r = ws.run({"MT", "shared/test.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("\r\nshared/test.bin open for write failed!\r\nCause: Permission denied.\r\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ws.read("secret"), "root's own");
    // The folder's owner's link, and the run's user's, are followed.
    ASSERT_EQ(::chown(ws.path("shared").c_str(), 65534, 65534), 0);
    EXPECT_EQ(ws.run({"MT", "shared/test.bin"}).status, 0);
    EXPECT_EQ(ws.read("secret").size(), 262144u);
    ws.write("secret", "root's own");
    ASSERT_EQ(::chown(ws.path("shared").c_str(), 0, 0), 0);
    ASSERT_EQ(::lchown(ws.path("shared/test.bin").c_str(), 0, 0), 0);
    EXPECT_EQ(ws.run({"MT", "shared/test.bin"}).status, 0);
    EXPECT_EQ(ws.read("secret").size(), 262144u);
}

// The simulator's own files are no outputs, named or linked to: refused as
// an output that is the command's input is, the file unchanged.
TEST(NoLoss, TheSimulatorsFilesAreNoOutputs)
{
    Workspace ws;
    ASSERT_EQ(ws.run({"I"}).status, 0);
    const std::string chip = harness::read_file(ws.sim() + "/socket0.bin");
    ASSERT_EQ(::symlink("sim/socket0.bin", ws.path("sock.bin").c_str()), 0);
    auto r = ws.run({"R", "sock.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kBanner + "Reading TOLP contents to sock.bin...\r\n\r\n" + ws.sim() +
                         "/socket0.bin would be overwritten by sock.bin, nothing done!\r\nDone.\r\n");
    EXPECT_EQ(harness::read_file(ws.sim() + "/socket0.bin"), chip);
    ws.write("img.bin", images::example_record());
    r = ws.run({"MT", "sim/module.conf"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("/module.conf would be overwritten by sim/module.conf, nothing done!"), std::string::npos)
        << r.err;
    EXPECT_EQ(ws.run({"I"}).status, 0);  // the folder is as it was
}

// A file that the run's user may not write is not replaced, as cp and the
// shell refuse it: its own message, 255, the file as it was, and for the
// commands that work on the module, no access to the port. Run as the user
// nobody, with the file nobody's own and 0444 (root may write any file).
TEST(NoLoss, AnOutputTheUserMayNotWriteIsLeftAlone)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user";
    const std::string image = images::record(1, 0x20240101, 0, "r", 1, "abc");
    const std::vector<std::vector<std::string>> commands = {
        {"R", "backup.bin"}, {"MT", "backup.bin"}, {"XB", "img.bin"}};
    for (const auto& args : commands) {
        Workspace ws;
        ws.module_conf("");
        ws.write("img.bin", image);
        const std::string protected_name = args[0] == "XB" ? "img.lst" : "backup.bin";
        ws.write(protected_name, "the user's own");
        ASSERT_EQ(::chmod(ws.path(protected_name).c_str(), 0444), 0);
        ASSERT_EQ(ws.shell("chown -R 65534:65534 . && chmod 0755 ."), 0);
        const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups \"$TOLP\"";
        std::string command = line;
        for (const auto& a : args) command += " " + a;
        EXPECT_EQ(ws.shell(command + " >out.txt 2>err.txt"), 255) << args[0];
        EXPECT_EQ(ws.read(protected_name), "the user's own") << args[0];
        const std::string err = ws.read("err.txt");
        EXPECT_NE(err.find("\r\n" + protected_name + " cannot be replaced: Permission denied!\r\n" + protected_name +
                           " was left as it was.\r\n"),
                  std::string::npos)
            << args[0] << ": " << err;
        if (args[0] != "XB") {
            EXPECT_EQ(ws.read("out.txt"), "") << args[0] << ": the module was probed";
            EXPECT_FALSE(harness::exists(ws.sim() + "/port.state")) << args[0];
        }
    }
    // A file the user may write, in a folder the user may not: no new file can
    // be made beside it, and the old one is named as left as it was.
    Workspace ws;
    ws.module_conf("");
    ASSERT_EQ(::mkdir(ws.path("ro").c_str(), 0755), 0);
    ws.write("ro/t.bin", "old");
    ASSERT_EQ(ws.shell("chown -R 65534:65534 sim ro/t.bin && chmod 0755 ."), 0);
    EXPECT_EQ(ws.shell("setpriv --reuid=65534 --regid=65534 --clear-groups \"$TOLP\" R ro/t.bin >/dev/null 2>err.txt"),
              255);
    EXPECT_EQ(ws.read("ro/t.bin"), "old");
    EXPECT_NE(
        ws.read("err.txt").find(
            "\r\nro/t.bin open for write failed!\r\nCause: Permission denied.\r\nro/t.bin was left as it was.\r\n"),
        std::string::npos)
        << ws.read("err.txt");
}
