// The commit of a set of outputs: the whole set or nothing of it under its
// names, on disk before the run says it succeeded, and its temporary files
// told apart from every other run's by their lock, not by a pid.
#include "harness.h"
#include "image_data.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using harness::Workspace;

namespace {

// An image of `records` records whose bodies are made of `fill`.
std::string set_image(char fill, int records)
{
    std::string image;
    for (int n = 1; n <= records; ++n)
        image += images::record(n, 0x20240101, 0x1200, "r", 1, std::string(40 + n % 7, fill) + std::to_string(n));
    return image;
}

// The names that hold any temporary or lock file of a run.
std::vector<std::string> temporaries(const Workspace& ws)
{
    std::vector<std::string> found;
    for (const auto& [name, bytes] : ws.files())
        if (name.find(".tolp-") != std::string::npos) found.push_back(name);
    return found;
}

// Sets or clears a file's immutable flag; false where the file system or the
// user's rights do not allow it.
bool set_immutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// XB and READ over a set of 300 bodies: a placing call that fails, at the
// first name, in the middle or at the last (the listing), with unnamed files
// and with named temporaries, leaves every name as it was, bytes and all.
TEST(Commit, ASetWhoseCommitFailsAtAnyNamePlacesNothing)
{
    for (const bool unnamed : {true, false}) {
        for (const char* nth : {"1", "150", "301"}) {
            SCOPED_TRACE(std::string(unnamed ? "unnamed files" : "named temporaries") + ", failing placing " + nth);
            Workspace ws;
            ws.write("img.bin", set_image('a', 300));
            ASSERT_EQ(ws.run({"XB", "img.bin"}).status, 0);
            ws.write("img.bin", set_image('b', 300));
            const auto before = ws.files();
            std::vector<std::string> mode;
            if (!unnamed) mode.push_back("TOLP_TEST_NO_UNNAMED_FILES=1");
            std::vector<std::string> settings = mode;
            settings.push_back(std::string("TOLP_TEST_FAIL_PLACING=") + nth + ":5");
            auto r = ws.run({"XB", "img.bin"}, harness::under_commit_faults(settings));
            EXPECT_EQ(r.status, 255);
            EXPECT_NE(r.err.find(" cannot be made: Input/output error!\r\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("img.B150 was left as it was.\r\n"), std::string::npos) << r.err;
            EXPECT_EQ(ws.files(), before);
            // The same set, with nothing failing, is made whole.
            ASSERT_EQ(ws.run({"XB", "img.bin"}, harness::under_commit_faults(mode)).status, 0);
            EXPECT_EQ(ws.read("img.B150"), std::string(40 + 150 % 7, 'b') + "150");
            EXPECT_EQ(temporaries(ws), std::vector<std::string>{});
        }
    }
}

TEST(Commit, ReadsSetStaysWholeWhenItsCommitFails)
{
    Workspace ws;
    ws.write("a.bin", set_image('a', 100));
    ws.write("b.bin", set_image('b', 100));
    ASSERT_EQ(ws.run({"W", "a.bin"}).status, 0);
    ASSERT_EQ(ws.run({"READ"}).status, 0);
    ASSERT_EQ(ws.run({"W", "b.bin"}).status, 0);
    const auto before = ws.files();
    auto r = ws.run({"READ"}, harness::under_commit_faults({"TOLP_TEST_FAIL_PLACING=60:5"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(" cannot be made: Input/output error!\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(ws.files(), before);
    ASSERT_EQ(ws.run({"READ"}).status, 0);
    EXPECT_EQ(ws.read("X.B50"), std::string(40 + 50 % 7, 'b') + "50");
}

// An output that cannot be replaced (immutable) in the middle of the set.
TEST(Commit, AnImmutableOutputInTheSetPlacesNothing)
{
    Workspace ws;
    ws.write("img.bin", set_image('a', 300));
    ASSERT_EQ(ws.run({"XB", "img.bin"}).status, 0);
    if (!set_immutable(ws.path("img.B150"), true)) GTEST_SKIP() << "no immutable files here";
    ws.write("img.bin", set_image('b', 300));
    const auto before = ws.files();
    auto r = ws.run({"XB", "img.bin"});
    set_immutable(ws.path("img.B150"), false);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("img.B150 cannot be made: Operation not permitted!\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(ws.files(), before);
}

// A name that cannot be put back is named, with the temporary name that
// keeps its old file, and that file is kept by every later run.
TEST(Commit, AFileThatCannotBePutBackIsNamedAndKept)
{
    Workspace ws;
    ws.write("img.bin", set_image('a', 3));
    ASSERT_EQ(ws.run({"XB", "img.bin"}).status, 0);
    const std::string old_body = ws.read("img.B03");
    ws.write("img.bin", set_image('b', 3));
    // With named temporaries each replaced name is one exchange: the bodies
    // go first, from the last, and the listing last. The second fails; the
    // first one's putting back fails too.
    auto r = ws.run({"XB", "img.bin"},
                    harness::under_commit_faults({"TOLP_TEST_NO_UNNAMED_FILES=1", "TOLP_TEST_FAIL_PLACING=2:5,3:5"}));
    EXPECT_EQ(r.status, 255);
    const std::string said = "img.B03 could not be put back: the file it held is kept as ";
    const std::size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::size_t from = at + said.size();
    const std::string kept = r.err.substr(from, r.err.find("!\r\n", from) - from);
    EXPECT_EQ(kept.rfind(".img.B03.tolp-", 0), 0u) << kept;
    EXPECT_EQ(ws.read(kept), old_body);
    EXPECT_EQ(ws.read("img.B02"), std::string(40 + 2 % 7, 'a') + "2");  // put back
    // The next run leaves it, and its run's marked lock, alone.
    ASSERT_EQ(ws.run({"XB", "img.bin"}).status, 0);
    EXPECT_EQ(ws.read(kept), old_body);
    EXPECT_EQ(temporaries(ws).size(), 2u);
}

// Every output's bytes are stored (syncfs) before its name is put to it, and
// the folder after; one syncfs serves a set of thousands.
TEST(Commit, OutputsAreOnDiskBeforeTheirNames)
{
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "named temporaries");
        Workspace ws;
        const std::string log = ws.path("calls.log");
        std::vector<std::string> settings = {"TOLP_TEST_FS_LOG=" + log};
        if (!unnamed) settings.push_back("TOLP_TEST_NO_UNNAMED_FILES=1");
        ASSERT_EQ(ws.run({"R", "image.bin"}, harness::under_commit_faults(settings)).status, 0);
        const std::string calls = harness::read_file(log);
        const std::size_t placed = calls.find(unnamed ? "linkat  image.bin\n" : " image.bin\n");
        ASSERT_NE(placed, std::string::npos) << calls;
        const std::size_t synced = calls.find("syncfs\n");
        EXPECT_LT(synced, placed) << calls;
        EXPECT_NE(calls.find("fsync\n", placed), std::string::npos) << calls;

        ::unlink(log.c_str());
        ws.write("img.bin", set_image('a', 3000));
        ASSERT_EQ(ws.run({"XB", "img.bin"}, harness::under_commit_faults(settings)).status, 0);
        const std::string xb = harness::read_file(log);
        std::size_t syncs = 0;
        for (std::size_t at = xb.find("syncfs\n"); at != std::string::npos; at = xb.find("syncfs\n", at + 1)) ++syncs;
        EXPECT_EQ(syncs, 1u) << xb.substr(0, 400);
        EXPECT_LT(xb.find("syncfs\n"), xb.find("img.B01\n")) << xb.substr(0, 400);
        // The listing is placed last, after every file it names.
        const std::size_t listing = xb.rfind(" img.lst\n");
        ASSERT_NE(listing, std::string::npos);
        EXPECT_GT(listing, xb.rfind(" img.B3000\n"));
        EXPECT_GT(listing, xb.rfind(" img.B01\n"));
    }
}

// A run in another PID namespace (its pid free here) keeps its temporaries
// while a run on the host makes outputs in the same folder: the lock shows
// it alive where its pid does not.
TEST(Commit, ARunInAnotherPidNamespaceKeepsItsTemporaries)
{
    if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no PID namespace can be made here";
    Workspace ws;
    ws.write("big.bin", set_image('a', 40000));
    ws.write("small.bin", set_image('s', 2));
    // Run A: pid 54321 in its namespace, named temporaries; run B starts
    // once A has made a thousand of them.
    const std::string run_a =
        "unshare --pid --fork --mount-proc sh -c 'echo 54320 > /proc/sys/kernel/ns_last_pid; "
        "LD_PRELOAD=" TOLP_COMMIT_FAULTS_LIB
        " TOLP_TEST_NO_UNNAMED_FILES=1 \"$TOLP\" XB "
        "big.bin > a.out 2> a.err; echo $? > a.status' &";
    const std::string wait_then_b =
        "for i in $(seq 1 2000); do grep -q 'Saving big.B1000' a.err 2>/dev/null && break; "
        "sleep 0.01; done; ls -a > during.txt; \"$TOLP\" XB small.bin > b.out "
        "2> b.err; echo $? > b.status; wait";
    ASSERT_EQ(ws.shell(harness::asan_preload_options() + " " + run_a + " " + wait_then_b), 0);
    EXPECT_EQ(ws.read("b.status"), "0\n");
    EXPECT_EQ(ws.read("a.status"), "0\n") << ws.read("a.err").substr(ws.read("a.err").size() - 300);
    EXPECT_NE(ws.read("during.txt").find(".tolp-54321-"), std::string::npos);  // A's, while B ran
    EXPECT_EQ(ws.read("big.B40000"), std::string(40 + 40000 % 7, 'a') + "40000");
    EXPECT_EQ(temporaries(ws), std::vector<std::string>{});
}
