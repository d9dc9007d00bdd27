// Ways a run can end that are not its command's own: standard descriptors
// closed, a pipe closed under it, signals it is not meant to die of, a file
// size limit, memory that runs out. Each ends with a message and the module
// powered down, and no file is made wrong.
#include "expected.h"
#include "harness.h"
#include "image_data.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using expected::kBanner;
using harness::Workspace;

namespace {

// The module is not left powered: the port was never opened, or powered it down.
bool powered_down(const Workspace& ws)
{
    const std::string state = harness::read_file(ws.sim() + "/port.state");
    return state.empty() || state.rfind("data 0x00", 0) == 0;
}

// A module holding `image` (socket 0), the other socket empty.
void module_with(const Workspace& ws, const std::string& image, const std::string& conf = "")
{
    ws.module_conf("socket1 = empty\n" + conf);
    harness::write_file(ws.sim() + "/socket0.bin", image);
}

}  // namespace

// With any of descriptors 0 to 2 closed, no file of the run takes its place:
// the console never lands in a chip file or the output.
TEST(Endings, ClosedStandardDescriptorsTakeNoFile)
{
    const std::string image = harness::random_bytes(131072, 21);
    for (int closed = 1; closed < 8; ++closed) {
        Workspace ws;
        module_with(ws, image);
        std::string redirections = closed & 1 ? " <&-" : " </dev/null";
        redirections += closed & 2 ? " >&-" : " >out.txt";
        redirections += closed & 4 ? " 2>&-" : " 2>err.txt";
        EXPECT_EQ(ws.shell("\"$TOLP\" R r.bin" + redirections), 0) << redirections;
        EXPECT_EQ(ws.read("r.bin"), image) << redirections;
        EXPECT_TRUE(harness::read_file(ws.sim() + "/socket0.bin") == image) << redirections;
        EXPECT_TRUE(powered_down(ws)) << redirections;
    }
}

// MB with standard input and error closed: the listing would take
// descriptor 0 and the image being built descriptor 2, and the console
// (held back, then written in pieces of 4 KiB while the build goes on) would
// land in the image. Descriptors 0 to 2 are taken first, so the image is the
// one a run with them open builds.
TEST(Endings, ClosedStandardErrorTakesNoOutputOfABuild)
{
    std::string image;
    for (int n = 1; n <= 120; ++n)
        image += images::record(n % 250 + 1, 0x20240101, 0x1200, "record " + std::to_string(n), 1,
                                std::string(40 + n % 9, static_cast<char>('a' + n % 26)));
    Workspace open_ws, closed_ws;
    for (const Workspace* ws : {&open_ws, &closed_ws}) {
        ws->write("img.bin", image);
        ASSERT_EQ(ws->run({"XB", "img.bin"}).status, 0);
        ASSERT_EQ(::unlink(ws->path("img.bin").c_str()), 0);
    }
    EXPECT_EQ(open_ws.shell("\"$TOLP\" MB img.lst >out.txt </dev/null 2>/dev/null"), 0);
    EXPECT_EQ(closed_ws.shell("\"$TOLP\" MB img.lst >out.txt <&- 2>&-"), 0);
    EXPECT_TRUE(closed_ws.read("img.bin") == open_ws.read("img.bin"));
    EXPECT_GT(closed_ws.read("img.bin").size(), image.size() / 2);
}

// With standard error closed, the first file the run opens would take its
// descriptor and the console's text with it: XB's listing, R's chip file of
// the simulator. It is reopened on /dev/null first, so every output and the
// module are as they would be.
TEST(Endings, ClosedStandardErrorTakesNoOutput)
{
    std::string image;
    for (int n = 1; n <= 200; ++n)
        image += images::record(n % 250, 0x20240101, 0x1200, "record", 1, std::string(50, 'a' + n % 26));
    Workspace open_ws, closed_ws;
    for (const Workspace* ws : {&open_ws, &closed_ws}) ws->write("img.bin", image);
    EXPECT_EQ(open_ws.shell("\"$TOLP\" XB img.bin >/dev/null 2>/dev/null"), 0);
    EXPECT_EQ(closed_ws.shell("\"$TOLP\" XB img.bin >/dev/null <&- 2>&-"), 0);
    EXPECT_EQ(closed_ws.files(), open_ws.files());

    Workspace ws;
    const std::string module = harness::random_bytes(262144, 61);
    ws.write("in.bin", module);
    ASSERT_EQ(ws.run({"W", "in.bin"}).status, 0);
    const std::string chip = harness::read_file(ws.sim() + "/socket0.bin");
    EXPECT_EQ(ws.shell("\"$TOLP\" R out.bin >/dev/null <&- 2>&-"), 0);
    EXPECT_TRUE(harness::read_file(ws.sim() + "/socket0.bin") == chip);
    EXPECT_TRUE(ws.read("out.bin") == module);
}

// A command whose standard output is its result fails when that output is
// closed, as ls and cat do, instead of listing into /dev/null with 0; DIR
// refuses before it touches the port.
TEST(Endings, AListingToAClosedStandardOutputFails)
{
    Workspace ws;
    ws.write("img.bin", images::record(1, 0x20240101, 0, "r", 1, "abc"));
    const std::string refused = "\r\nStandard output is closed: the listing would be lost!\r\n";
    EXPECT_EQ(ws.shell("\"$TOLP\" L img.bin >&- 2>err.txt"), 255);
    EXPECT_EQ(ws.read("err.txt"), kBanner + refused);
    EXPECT_EQ(ws.shell("\"$TOLP\" DIR >&- 2>err.txt"), 255);
    EXPECT_EQ(ws.read("err.txt"), kBanner + refused);
    EXPECT_FALSE(harness::exists(ws.sim() + "/port.state"));
    EXPECT_EQ(ws.shell("\"$TOLP\" L img.bin >out.txt 2>/dev/null"), 0);
    EXPECT_NE(ws.read("out.txt").find("01 20240101 0000"), std::string::npos) << ws.read("out.txt");
}

// A reader that went away (tolp DIR | head -1) makes the listing's write fail:
// the run says so and ends with 255 through its safe stop, instead of dying
// of SIGPIPE with the module powered and its temporary image left.
TEST(Endings, ClosedPipeIsAFailedOutput)
{
    Workspace ws;
    ASSERT_EQ(ws.run({"MT"}).status, 0);
    ASSERT_EQ(ws.run({"W", "test.bin"}).status, 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);  // nobody reads
    const std::string err = ws.path("err.txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(e, 2);
        if (::chdir(ws.dir().c_str()) != 0) ::_exit(126);
        const std::string port = "TOLP_PORT=sim:" + ws.sim();
        char* const argv[] = {const_cast<char*>(TOLP_BINARY), const_cast<char*>("DIR"), nullptr};
        char* const envp[] = {const_cast<char*>(port.c_str()), nullptr};
        ::execve(TOLP_BINARY, argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    const std::string console = harness::read_file(err);
    const std::string tail = "\r\nWriting to standard output failed: Broken pipe!\r\n";
    ASSERT_GE(console.size(), tail.size());
    EXPECT_EQ(console.substr(console.size() - tail.size()), tail) << console;
    EXPECT_FALSE(ws.has("tolpdir.bin"));
    EXPECT_TRUE(powered_down(ws));
}

// SIGQUIT stops a run at its next safe point, as SIGINT, SIGTERM and SIGHUP do.
TEST(Endings, QuitIsAnInterruption)
{
    Workspace ws;
    module_with(ws, harness::random_bytes(131072, 22), "signal_at_ms = 1000:QUIT\n");
    auto r = ws.run({"R", "r.bin"});
    EXPECT_EQ(r.status, 128 + 3);
    EXPECT_FALSE(r.killed);
    const std::string tail = "\r\nInterrupted by SIGQUIT: the command did not finish!\r\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    EXPECT_FALSE(ws.has("r.bin"));
    EXPECT_TRUE(ws.has("r.bin.partial"));
    EXPECT_TRUE(powered_down(ws));
}

// Under a file size limit the write fails with EFBIG (SIGXFSZ would end the
// run with no message, the module powered and a temporary file left): the
// older output stays whole and nothing else is left.
TEST(Endings, FileSizeLimitIsAFailedWrite)
{
    Workspace ws;
    module_with(ws, harness::random_bytes(131072, 23));
    ws.write("o.bin", "older");
    // bash, whose ulimit -f counts kilobytes (sh's may count 512 bytes).
    const int status = ws.shell("bash -c 'ulimit -f 100 && \"$TOLP\" R o.bin' >out.txt 2>err.txt");
    EXPECT_EQ(status, 255);
    const std::string err = ws.read("err.txt");
    EXPECT_NE(err.find("\r\nWriting to file o.bin failed at "), std::string::npos) << err;
    EXPECT_NE(err.find("o.bin was left as it was."), std::string::npos) << err;
    EXPECT_EQ(ws.read("o.bin"), "older");
    for (const auto& [name, bytes] : ws.files())
        EXPECT_TRUE(name == "o.bin" || name == "out.txt" || name == "err.txt" || name == "dev_size.txt") << name;
    EXPECT_TRUE(powered_down(ws));
    // The position is what the file took, and the cause follows; READ and
    // DIR name their working image as the user knows it.
    EXPECT_NE(err.find("\r\nWriting to file o.bin failed at 102400!\r\nCause: File too large.\r\n"), std::string::npos)
        << err;
    for (const auto& [command, name] : {std::pair{"READ", "X.bin"}, {"DIR", "tolpdir.bin"}}) {
        EXPECT_EQ(ws.shell(std::string("bash -c 'ulimit -f 100 && \"$TOLP\" ") + command + "' >out.txt 2>err.txt"),
                  255);
        EXPECT_NE(ws.read("err.txt").find(std::string("\r\nWriting to file ") + name +
                                          " failed at 102400!\r\nCause: File too large.\r\n"),
                  std::string::npos)
            << ws.read("err.txt");
    }
}

// A working image that cannot be opened again for want of descriptors says
// why, not only that the (unnamed) image could not be opened.
TEST(Endings, AWorkingImageThatCannotBeReopenedSaysWhy)
{
    // How many descriptors a run has left depends on what the test's own
    // process holds: a range of limits is tried, and in every run that
    // failed to open a file the cause follows.
    Workspace ws;
    module_with(ws, harness::random_bytes(131072, 23));
    bool reopening_failed = false;
    for (int limit = 6; limit <= 24; ++limit) {
        ws.shell("bash -c 'ulimit -n " + std::to_string(limit) + " && \"$TOLP\" READ' >out.txt 2>err.txt");
        const std::string err = ws.read("err.txt");
        reopening_failed |=
            err.find("\r\nX.bin open for read failed!\r\nCause: Too many open files.\r\n") != std::string::npos;
        for (const char* open : {" open for read failed!\r\n", " open for write failed!\r\n"}) {
            for (std::size_t at = err.find(open); at != std::string::npos; at = err.find(open, at + 1)) {
                EXPECT_EQ(err.compare(at + std::strlen(open), 7, "Cause: "), 0) << limit << "\n" << err;
            }
        }
    }
    EXPECT_TRUE(reopening_failed);
}

// Memory that runs out is a failure with a message, never an abort that
// leaves the module powered. The limit that makes an allocation fail depends
// on the build, so a range of limits is tried: each run ends whole, with the
// message, or could not even start.
TEST(Endings, MemoryThatRunsOutIsAFailure)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limits tried";
#endif
    Workspace ws;
    module_with(ws, harness::random_bytes(131072, 24));
    ws.write("img.bin", harness::random_bytes(131072, 25));
    int out_of_memory = 0;
    for (int kib = 5000; kib <= 9000; kib += 250) {
        const int status =
            ws.shell("ulimit -v " + std::to_string(kib) + " && \"$TOLP\" W img.bin >/dev/null 2>err.txt");
        const std::string err = ws.read("err.txt");
        EXPECT_TRUE(status == 0 || status == 255 || status == 127) << kib << ": " << status << " " << err;
        if (status == 255) {
            EXPECT_NE(err.find("\r\nOut of memory: the command did not finish!\r\n"), std::string::npos) << kib << err;
            EXPECT_TRUE(powered_down(ws)) << kib;
            ++out_of_memory;
        }
    }
    RecordProperty("runs_out_of_memory", out_of_memory);
}

// A trace that cannot be written is a failed run, not a run that ends with 0
// and leaves a trace with holes in it.
TEST(Endings, TraceThatCannotBeWrittenFailsTheRun)
{
    Workspace ws;
    auto r = ws.run({"I"}, {"TOLP_TRACE=/dev/full"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kBanner + "\r\nTrace file /dev/full could not be written whole: No space left on device!\r\n");
    EXPECT_EQ(r.out, "256K TOLP Device, Socket0: AT17C010 Socket1: AT17C010\n");
    // A FIFO that nothing reads would hold the run in its open: refused at once.
    ASSERT_EQ(::mkfifo(ws.path("trace.fifo").c_str(), 0644), 0);
    auto fifo = ws.run({"I"}, {"TOLP_TRACE=" + ws.path("trace.fifo")});
    EXPECT_EQ(fifo.status, 255);
    EXPECT_EQ(fifo.err, kBanner + "\r\nTrace file " + ws.path("trace.fifo") +
                            " cannot be written: it is a FIFO that no program reads.\r\n");
}

// A signal at the first name of XB's commit: the commit is finished, every
// output is made, and the run says so and ends with 0, not with "did not
// finish" over a set of files that is whole.
TEST(Endings, SignalDuringTheCommitLetsItFinish)
{
    Workspace ws;
    std::string image;
    for (int n = 1; n <= 5; ++n) image += images::record(n, 0x20240101, 0, "r", 1, std::string(100 + n, 'a' + n));
    ws.write("img.bin", image);
    ASSERT_EQ(ws.run({"XB", "img.bin"}).status, 0);
    const auto before = ws.files();
    ws.write("img.bin", image + images::record(6, 0x20240101, 0, "r", 1, "six"));
    auto r = ws.run({"XB", "img.bin"}, harness::under_commit_faults({"TOLP_TEST_SIGNAL_AT_COMMIT=TERM"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\r\nSIGTERM came as the last files were put in place: every one was made, the command "
                         "finished.\r\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("did not finish"), std::string::npos) << r.err;
    EXPECT_EQ(ws.read("img.B06"), "six");
    EXPECT_NE(ws.read("img.lst"), before.at("img.lst"));
    EXPECT_NE(ws.read("img.lst").find("img.B06 "), std::string::npos);

    // A burst of SIGINT (a Ctrl-C twice) is the same.
    Workspace twice;
    twice.write("img.bin", image);
    auto i = twice.run({"XB", "img.bin"}, harness::under_commit_faults({"TOLP_TEST_SIGNAL_AT_COMMIT=INT,INT"}));
    EXPECT_EQ(i.status, 0) << i.err;
    EXPECT_NE(i.err.find("\r\nSIGINT came as the last files were put in place: every one was made, the command "
                         "finished.\r\n"),
              std::string::npos)
        << i.err;
    EXPECT_EQ(twice.files().size(), 7u);  // the image, five bodies and the listing

    // A run that fails after its commit (a description the listing cannot
    // hold, found when every file is made) is an interrupted one: 143.
    Workspace failing;
    failing.write("img.bin", images::record(1, 0x20240101, 0, "two\nlines", 1, "abc"));
    auto f = failing.run({"XB", "img.bin"}, harness::under_commit_faults({"TOLP_TEST_SIGNAL_AT_COMMIT=TERM"}));
    EXPECT_EQ(f.status, 143) << f.err;
    EXPECT_NE(f.err.find("Interrupted by SIGTERM: the command did not finish!"), std::string::npos) << f.err;
}

// A signal that came before the commit began (during the listing's last
// write, after the run's last point of interruption) is no signal during a
// finished commit: the run is an interrupted one, 143, even though its files
// were then put in place.
TEST(Endings, ASignalBeforeTheCommitIsNoneDuringIt)
{
    Workspace ws;
    std::string image;
    for (int n = 1; n <= 3; ++n) image += images::record(n, 0x20240101, 0, "r", 1, std::string(20, 'a' + n));
    ws.write("img.bin", image);
    auto r = ws.run({"XB", "img.bin"}, harness::under_commit_faults({"TOLP_TEST_SIGNAL_AT_WRITE=img.B01 "}));
    EXPECT_EQ(r.status, 143) << r.err;
    EXPECT_NE(r.err.find("Interrupted by SIGTERM: the command did not finish!"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("came as the last files were put in place"), std::string::npos) << r.err;
}

// A run started with SIGUSR1 ignored (as under nohup, or a shell's trap)
// keeps it ignored: it finishes with 0 when one comes.
TEST(Endings, ASignalIgnoredAtTheStartStaysIgnored)
{
    Workspace ws;
    ws.write("img.bin", images::example_record());
    ASSERT_EQ(ws.run({"W", "img.bin"}).status, 0);
    // The signal comes while the run reads (its progress is on the console);
    // a kill that finds no run fails the test.
    EXPECT_EQ(ws.shell("trap '' USR1; \"$TOLP\" RR out.bin 3000000 >/dev/null 2>err.txt & pid=$!; "
                       "for i in $(seq 1 1000); do grep -q ' read' err.txt && break; sleep 0.01; done; "
                       "kill -USR1 $pid && wait $pid"),
              0)
        << ws.read("err.txt");
    EXPECT_EQ(ws.read("err.txt").find("Interrupted"), std::string::npos);
    EXPECT_EQ(ws.read("out.bin").size(), 3000000u);
}

// Named temporary files (".NAME.tolp-PID-RUN-XXXXXX") are removed by a later
// run only when their run's lock (".tolp-PID-RUN.lock") proves that run gone:
// the lock can be taken, holds no commit's mark, and the files are this
// user's regular files. A pid alone proves nothing (a run in another PID
// namespace shows a pid that is free here), and a name that only looks like
// a temporary is never removed.
TEST(Endings, OnlyTheTemporariesOfRunsThatTheirLockProvesGoneAreRemoved)
{
    Workspace ws;
    const pid_t gone = [] {  // a process that has ended, and so a free pid
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const std::string dead = std::to_string(gone);
    // A killed run: its lock file is there, and no one holds it.
    ws.write(".tolp-" + dead + "-Killed.lock", "");
    ws.write(".old.B01.tolp-" + dead + "-Killed-Abc123", "killed run's");
    ws.write(".elsewhere.lst.tolp-" + dead + "-Killed-xyz789", "killed run's");
    ws.write(".theirs.B01.tolp-" + dead + "-Killed-Abc123", "another user's");
    ASSERT_EQ(::chown(ws.path(".theirs.B01.tolp-" + dead + "-Killed-Abc123").c_str(), 65534, 65534),
              ::geteuid() == 0 ? 0 : -1);
    // A live run whose pid is free here: its lock is held.
    ws.write(".tolp-" + dead + "-Living.lock", "");
    const int held = ::open(ws.path(".tolp-" + dead + "-Living.lock").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    ws.write(".old.B02.tolp-" + dead + "-Living-Abc123", "a live run's");
    // A run that died in a commit: what it put aside may be a user's old file.
    ws.write(".tolp-" + dead + "-Commit.lock", "commit\n");
    ws.write(".out.bin.tolp-" + dead + "-Commit-Abc123", "the old out.bin");
    // Names that only look like ours: no lock, older shapes, a link, a FIFO.
    const std::vector<std::string> look_alike = {".notes.txt.tolp-4000000-mynote", ".out.bin.tolp-4000000-abcdefg",
                                                 ".out.bin.tolp-" + dead + "-NoLock-abcdef", ".img.B07.tolp-Abc123",
                                                 ".note.tolp-" + dead};
    for (const std::string& name : look_alike) ws.write(name, "the user's");
    ASSERT_EQ(::symlink("out.bin", ws.path(".out.bin.tolp-" + dead + "-Killed-linked").c_str()), 0);
    ASSERT_EQ(::mkfifo(ws.path(".out.bin.tolp-" + dead + "-Killed-fifo00").c_str(), 0600), 0);

    auto r = ws.run({"R", "out.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(ws.has(".old.B01.tolp-" + dead + "-Killed-Abc123"));
    EXPECT_FALSE(ws.has(".elsewhere.lst.tolp-" + dead + "-Killed-xyz789"));
    EXPECT_FALSE(ws.has(".tolp-" + dead + "-Killed.lock"));
    EXPECT_EQ(ws.has(".theirs.B01.tolp-" + dead + "-Killed-Abc123"), ::geteuid() == 0);
    EXPECT_EQ(ws.read(".old.B02.tolp-" + dead + "-Living-Abc123"), "a live run's");
    EXPECT_TRUE(ws.has(".tolp-" + dead + "-Living.lock"));
    EXPECT_EQ(ws.read(".out.bin.tolp-" + dead + "-Commit-Abc123"), "the old out.bin");
    EXPECT_EQ(ws.read(".tolp-" + dead + "-Commit.lock"), "commit\n");
    for (const std::string& name : look_alike) EXPECT_EQ(ws.read(name), "the user's") << name;
    struct stat st;
    EXPECT_EQ(::lstat(ws.path(".out.bin.tolp-" + dead + "-Killed-linked").c_str(), &st), 0);
    EXPECT_EQ(::lstat(ws.path(".out.bin.tolp-" + dead + "-Killed-fifo00").c_str(), &st), 0);
    ::close(held);
}

// A run killed while it replaces existing outputs leaves no temporary file:
// replacements are made without a name until the commit.
TEST(Endings, KilledReplacementLeavesNoTemporaryFile)
{
    Workspace ws;
    std::string image;
    // Enough records for the console's blocks to show the run well before its
    // end, and so its commit.
    for (int n = 1; n <= 400; ++n) image += images::record(n, 0x20240101, 0, "r", 1, std::string(2000, 'a' + n % 26));
    ws.write("img.bin", image);
    ASSERT_EQ(ws.run({"XB", "img.bin"}).status, 0);
    std::string changed;
    for (int n = 1; n <= 400; ++n) changed += images::record(n, 0x20240101, 0, "r", 1, std::string(2000, 'A' + n % 26));
    ws.write("img.bin", changed);
    auto run = ws.start({"XB", "img.bin"});
    ASSERT_TRUE(run->wait_for_console("Saving img.B100"));
    run->signal(SIGKILL);
    run->finish();
    for (const auto& [name, bytes] : ws.files()) EXPECT_EQ(name.find(".tolp-"), std::string::npos) << name;
    EXPECT_TRUE(ws.read("img.B01") == std::string(2000, 'b'));  // killed before its commit: the old outputs, whole
}
