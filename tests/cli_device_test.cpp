// Device commands on the module simulator, through the built program.
#include "harness.h"
#include "expected.h"
#include "image/test_image.h"
#include "image_data.h"

#include <gtest/gtest.h>

#include <csignal>
#include <tuple>
#include <utime.h>

#include <random>
#include <regex>

using harness::Workspace;

using namespace expected;

TEST(Info, ModuleLinesAndSizeFile)
{
    struct Case {
        std::string conf;
        std::string out;
        std::string size;
        int status;
        std::string err = "";  // what the console says after the banner
    };
    const std::string no_chip =
        "\r\nNo chip answered in either socket: try TOLP_SHOW_TIMING=1 and a slower bus "
        "(TOLP_BUS=slow), and check the cable and the module's power.\r\n";
    // clang-format off
    const Case cases[] = {
        {"", kFull, "262144\n", 0},
        {"socket1 = empty\n", "128K TOLP Device, Socket0: AT17C010 Socket1: Empty\n", "131072\n", 0},
        {"socket0 = empty\n", "128K TOLP Device, Socket0: Empty Socket1: AT17C010\n", "131072\n", 0},
        {"socket0 = empty\nsocket1 = empty\n", "0K TOLP Device, Socket0: Empty Socket1: Empty\n", "0\n", 255, no_chip},
        {"nack_read_form = socket0\n", "\nTolp Error: No ACK to address write\n128K TOLP Device, Socket0: Empty Socket1: AT17C010\n", "131072\n", 255},
        {"ready_after_ms = never\n", "0K TOLP Device, Socket0: Empty Socket1: Empty\n", "0\n", 255, no_chip},
    };
    // clang-format on
    for (const auto& c : cases) {
        Workspace ws;
        ws.module_conf(c.conf);
        auto r = ws.run({"I"});
        EXPECT_EQ(r.out, c.out) << c.conf;
        EXPECT_EQ(r.err, kBanner + c.err) << c.conf;
        EXPECT_EQ(ws.read("dev_size.txt"), c.size) << c.conf;
        EXPECT_EQ(r.status, c.status) << c.conf;
    }
}

// TOLP_PORT naming a path that is no ppdev node (a character device of major
// 99) is refused before it is opened: another device given ppdev's ioctls
// could take them for requests of its own. A regular file, /dev/null and a
// folder alike; the file is left as it was.
TEST(Info, APathThatIsNoPpdevNodeIsNeverOpened)
{
    Workspace ws;
    ws.write("plain", "data");
    for (const std::string& path : {ws.path("plain"), std::string("/dev/null"), ws.dir()}) {
        auto r = ws.run({"I"}, {"TOLP_PORT=" + path});
        EXPECT_EQ(r.status, 255) << path;
        EXPECT_EQ(r.err, kBanner + "\r\nPort " + path +
                             " cannot be used: it is not a ppdev device (a character device of major 99).\r\n"
                             "Name a /dev/parportN device.\r\n")
            << path;
    }
    EXPECT_EQ(ws.read("plain"), "data");
    EXPECT_FALSE(ws.has("dev_size.txt"));
}

TEST(Info, PortThatCannotBeOpened)
{
    Workspace ws;
    auto r = ws.run({"I"}, {"TOLP_PORT=bogus"});
    EXPECT_EQ(
        r.err,
        kBanner +
            "\r\nTOLP_PORT=bogus is not a port: use /dev/parportN, a hexadecimal base such as 0x378, or sim:DIR.\r\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(ws.has("dev_size.txt"));
    auto usb = ws.run({"R", "x.bin"}, {"TOLP_PORT=/dev/usb/lp0"});
    EXPECT_NE(usb.err.find("is a USB printer adapter"), std::string::npos);
    EXPECT_EQ(usb.status, 255);
}

TEST(Transfer, TestImageWriteReadRoundTrip)
{
    Workspace ws;
    auto mt = ws.run({"MT"});
    EXPECT_EQ(mt.status, 0);
    std::string counts;
    for (int i = 1; i <= 256; ++i) counts += "\r" + std::to_string(i);
    EXPECT_EQ(mt.err, kBanner + "Writing test data to test.bin...\r\n" + counts + " KBytes written.\r\nDone.\r\n");
    EXPECT_EQ(mt.out, kFull);
    EXPECT_EQ(ws.read("test.bin"), test_image(256));

    auto w = ws.run({"W", "test.bin"}, {"TOLP_SIM_STATS=1"});
    EXPECT_EQ(w.status, 0);
    const std::string stats = w.err.substr(w.err.rfind("sim: "));
    EXPECT_EQ(w.err.substr(0, w.err.size() - stats.size()),
              kBanner + "Writing test.bin to TOLP...\r\n" + write_progress(256) + "Done.\r\n");
    EXPECT_NE(stats.find(" page_writes=2048 timing_violations=0\n"), std::string::npos) << stats;
    EXPECT_EQ(module(ws), test_image(256));

    auto r = ws.run({"R", "back.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kBanner + "Reading TOLP contents to back.bin...\r\n" + read_progress(256) + "Done.\r\n");
    EXPECT_EQ(ws.read("back.bin"), test_image(256));

    auto l = ws.run({"DIR"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, kBanner + "TOLP contents:\r\n" + read_progress(256));
    EXPECT_NE(l.out.find("05 19991027 1940 0100 00000000 0000 0000 Stop executing\n"), std::string::npos);
    EXPECT_FALSE(ws.has("tolpdir.bin"));
}

TEST(Transfer, WriteFileSizes)
{
    std::mt19937 rng(7);
    auto random = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    for (std::size_t size : {std::size_t{0}, std::size_t{1500}, std::size_t{131072}}) {
        Workspace ws;
        ws.module_conf("socket1 = empty\n");
        const std::string file = random(size);
        ws.write("f.bin", file);
        auto r = ws.run({"W", "f.bin"});
        EXPECT_EQ(r.status, 0) << size;
        std::string expect = file;
        expect.resize(131072, '\xff');
        EXPECT_EQ(module(ws), expect) << size;
    }
    {
        Workspace ws;
        ws.module_conf("socket1 = empty\nblank = 0x11\n");
        ws.write("big.bin", std::string(131073, 'x'));
        auto r = ws.run({"W", "big.bin"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, kBanner + "Writing big.bin to TOLP...\r\nFile big.bin is too big for this TOLP!\r\nDone.\r\n");
        EXPECT_EQ(module(ws), std::string(131072, '\x11'));  // untouched
    }
    // An input that cannot be opened is refused before the port is opened:
    // no module line, and the simulator never saw the run.
    // The system's cause follows the message.
    for (const auto& [input, cause] :
         {std::pair{"missing.bin", "No such file or directory"}, {"folder", "Is a directory"}}) {
        Workspace ws;
        ASSERT_EQ(::mkdir(ws.path("folder").c_str(), 0755), 0);
        auto r = ws.run({"W", input});
        EXPECT_EQ(r.err, kBanner + "Writing " + input + " to TOLP...\r\n\r\n" + input +
                             " open for read failed!\r\nCause: " + cause + ".\r\nDone.\r\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "") << input;
        EXPECT_FALSE(harness::exists(ws.sim() + "/port.state")) << input;
    }
}

// W of a file whose first kilobyte holds no record (a listing given by
// mistake) says so before it writes; the write goes on as asked. An image,
// the test image (a few bytes before its first record) and an erased
// module's blank get no word.
TEST(Transfer, WOfAFileThatHoldsNoRecordSaysSo)
{
    Workspace ws;
    ws.write("img.bin", images::example_record());
    ASSERT_EQ(ws.run({"XB", "img.bin"}).status, 0);
    auto r = ws.run({"W", "img.lst"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(0, r.err.find("\r1K")),
              kBanner +
                  "Writing img.lst to TOLP...\r\nimg.lst holds no record in its first kilobyte: it is written as "
                  "it is, but it may be no image.\r\n");
    EXPECT_EQ(module(ws).substr(0, ws.read("img.lst").size()), ws.read("img.lst"));
    ASSERT_EQ(ws.run({"MT"}).status, 0);
    ws.write("blank.bin", std::string(4096, '\xFF'));
    for (const char* image : {"img.bin", "test.bin", "blank.bin"}) {
        r = ws.run({"W", image});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("holds no record"), std::string::npos) << image;
    }
}

TEST(Transfer, ReadOutputFailures)
{
    {
        Workspace ws;
        auto r = ws.run({"R", "no/such/dir/x.bin"});
        EXPECT_EQ(r.out, kFull);
        EXPECT_EQ(r.err, kBanner +
                             "Reading TOLP contents to no/such/dir/x.bin...\r\n\r\nno/such/dir/x.bin open for write "
                             "failed!\r\nCause: No such file or directory.\r\nDone.\r\n");
        EXPECT_EQ(r.status, 255);
    }
    {
        Workspace ws;
        auto r = ws.run({"R", "/dev/full"});
        EXPECT_EQ(r.err, kBanner +
                             "Reading TOLP contents to /dev/full...\r\n\r\nWriting to file /dev/full failed at "
                             "0!\r\nCause: No space left on device.\r\nDone.\r\n");
        EXPECT_EQ(r.status, 255);
    }
}

TEST(Transfer, ModuleFaultsAreReportedNeverSuccess)
{
    // An image: a record, then zeros.
    const std::string file = images::example_record() + std::string(2048 - images::example_record().size(), '\x00');
    struct Case {
        std::string conf;
        std::string err;  // what follows the progress line
        std::string out;
    };
    // clang-format off
    const Case cases[] = {
        {"stuck_bit = 0x412:3:1\n", "\r1K Written OK \r\n!!! Byte mismatch at 1042: written: 0x00 read: 0x08\r\nDone.\r\n", kFull},
        {"write_cycle_ms = never\n",
         "\r\nWriting TOLP failed at 0!\r\nThe chip in socket 0 had not ended the write cycle of its page at 0x00000: "
         "the power stays on until it does, for up to 10 s.\r\nDone.\r\n\r\nThe chip in socket 0 never ended the "
         "write cycle of its page at 0x00000: that page may be torn!\r\n",
         kFull + "\nTolp Error: Address write error\n"},
        // Past the bus's polling limit (half a second), within the exit's.
        {"write_cycle_ms = 1000\n",
         "\r\nWriting TOLP failed at 0!\r\nThe chip in socket 0 had not ended the write cycle of its page at 0x00000: "
         "the power stays on until it does, for up to 10 s.\r\nDone.\r\nThe chip in socket 0 ended the write cycle "
         "of its page at 0x00000: that page is whole.\r\n",
         kFull + "\nTolp Error: Address write error\n"},
        {"ready_after_ms = never\n",
         "\r\nNo chip answered in either socket: try TOLP_SHOW_TIMING=1 and a slower bus (TOLP_BUS=slow), and check "
         "the cable and the module's power.\r\n\r\nTOLP size is 0, unable to write f.bin to TOLP!\r\nDone.\r\n",
         "0K TOLP Device, Socket0: Empty Socket1: Empty\n"},
        {"nack_data_byte = 50\n", "\r\nWriting TOLP failed at 0!\r\nDone.\r\n", kFull + "\nTolp Error: Error writing data to Tolp device\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        Workspace ws;
        ws.module_conf(c.conf);
        ws.write("f.bin", file);
        auto r = ws.run({"W", "f.bin"});
        EXPECT_EQ(r.status, 255) << c.conf;
        EXPECT_EQ(r.err, kBanner + "Writing f.bin to TOLP...\r\n" + c.err) << c.conf;
        EXPECT_EQ(r.out, c.out) << c.conf;
    }
    {
        Workspace ws;
        ws.module_conf("socket0 = empty\nsocket1 = empty\n");
        auto r = ws.run({"MT"});
        EXPECT_EQ(r.err, kBanner +
                             "Writing test data to test.bin...\r\n\r\nNo chip answered in either socket: try "
                             "TOLP_SHOW_TIMING=1 and a slower bus (TOLP_BUS=slow), and check the cable and the "
                             "module's power.\r\nTOLP size is 0Kb, nothing written to test.bin!\r\nDone.\r\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(ws.has("test.bin"));
    }
}

// The probe's module line is flushed when it is printed: through a pipe that
// also carries the console, it comes before the command's "Done.".
TEST(Probe, ModuleLineComesThroughAPipeBeforeTheCommandEnds)
{
    Workspace ws;
    ws.module_conf("socket1 = empty\n");
    ASSERT_EQ(ws.shell("\"$TOLP\" R r.bin 2>&1 | cat >both.txt"), 0);
    const std::string both = ws.read("both.txt");
    const std::size_t line = both.find("128K TOLP Device, Socket0: AT17C010 Socket1: Empty\n");
    ASSERT_NE(line, std::string::npos) << both;
    EXPECT_LT(line, both.find("K Read OK")) << both;
    EXPECT_LT(line, both.find("Done.")) << both;
}

TEST(Composite, WriteThenReadRoundTripsAListing)
{
    Workspace ws;
    ws.write("a.dat", "first body");
    ws.write("b.dat", std::string(5000, 'b'));
    ws.write("X.lst",
             "a.dat NO_FILE 01 0 0 0100 0 0 0 first\n"
             "NO_FILE NO_FILE 02 0 0 0200 0 0 0 no body\n"
             "b.dat NO_FILE 03 0 0 0300 0 0 0 big one\n");
    auto w = ws.run({"WRITE"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_FALSE(ws.has("X.bin"));

    Workspace out;
    harness::write_file(out.path("dummy"), "");
    ::rename(ws.sim().c_str(), out.sim().c_str());
    auto r = out.run({"READ", "Y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(out.has("Y.bin"));
    EXPECT_EQ(out.read("Y.B01"), "first body");
    EXPECT_EQ(out.read("Y.B03"), std::string(5000, 'b'));
    const std::string lst = out.read("Y.lst");
    EXPECT_NE(lst.find("NO_FILE NO_FILE 02 "), std::string::npos);
    EXPECT_NE(lst.find(" 0300 00005000 "), std::string::npos);

    auto d = out.run({"DIR"});
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(d.out.find(" big one\n"), std::string::npos);
}

// WRITE stamps a record without a body with the time of the build. With
// SOURCE_DATE_EPOCH set, two runs a minute apart (the wall clock moved by the
// clock-shift preload) write the same module; without it they do not, which
// shows that the moved clock is what the build reads.
TEST(Composite, WriteRunsAMinuteApartMakeTheSameModuleWithSourceDateEpoch)
{
    const auto module_after_write = [](const std::string& shift, const char* epoch) {
        Workspace ws;
        ws.module_conf("socket1 = empty\n");
        ws.write("a.dat", "first body");
        struct utimbuf body_time = {946684740, 946684740};  // the body's stamp is its own
        ::utime(ws.path("a.dat").c_str(), &body_time);
        ws.write("X.lst",
                 "a.dat NO_FILE 01 0 0 0100 0 0 0 first\n"
                 "NO_FILE NO_FILE 02 0 0 0200 0 0 0 no body\n");
        auto w = ws.run({"WRITE"}, {"LD_PRELOAD=" TOLP_CLOCK_SHIFT_LIB, "TOLP_TEST_CLOCK_SHIFT=" + shift,
                                    harness::asan_preload_options(), std::string("SOURCE_DATE_EPOCH=") + epoch});
        EXPECT_EQ(w.status, 0) << w.err;
        return harness::read_file(ws.sim() + "/socket0.bin");
    };
    const std::string at_once = module_after_write("0", "1700000000");
    EXPECT_EQ(module_after_write("60", "1700000000"), at_once);
    EXPECT_NE(module_after_write("86400", ""), module_after_write("0", ""));
}

TEST(Composite, TemporaryImagesOnFailure)
{
    // The working image has no name: a file of the user's under the working
    // name (X.bin of READ X and WRITE X, tolpdir.bin of DIR) is neither
    // refused nor touched, and the run leaves no file of its own behind.
    for (const auto& [args, name] :
         {std::pair{std::vector<std::string>{"WRITE"}, "X.bin"}, std::pair{std::vector<std::string>{"READ"}, "X.bin"},
          std::pair{std::vector<std::string>{"DIR"}, "tolpdir.bin"}}) {
        Workspace with, without;
        with.write(name, "user's own file");
        for (const Workspace* ws : {&with, &without}) ws->write("X.lst", "NO_FILE NO_FILE 01 0 0 0 0 0 0 x\n");
        auto r = with.run(args);
        auto plain = without.run(args);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        EXPECT_EQ(r.err, plain.err) << args[0];
        EXPECT_EQ(r.out, plain.out) << args[0];
        EXPECT_EQ(with.read(name), "user's own file") << args[0];
        auto files = with.files();
        files.erase(name);
        EXPECT_TRUE(files == without.files()) << args[0];
        EXPECT_FALSE(without.has(name)) << args[0];
    }
    {
        Workspace ws;  // WRITE of an image too big for a half module: X.bin goes
        ws.module_conf("socket1 = empty\n");
        ws.write("big.dat", std::string(140000, 'z'));
        ws.write("X.lst", "big.dat NO_FILE 01 0 0 0 0 0 0 big\n");
        auto r = ws.run({"WRITE"});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("File X.bin is too big for this TOLP!\r\nTOLP writing failed!\r\n"), std::string::npos);
        EXPECT_FALSE(ws.has("X.bin"));
    }
    {
        Workspace ws;  // DIR keeps tolpdir.bin when the listing fails (a body runs past the end)
        ws.module_conf("socket1 = empty\n");
        std::string image(131072, '\xff');
        const std::string rec = images::record(1, 0x20240101, 0, "x", 1, "", -1, 200000);
        image.replace(131072 - rec.size(), rec.size(), rec);
        ws.write("m.bin", image);
        ASSERT_EQ(ws.run({"W", "m.bin"}).status, 0);
        auto d = ws.run({"DIR"});
        EXPECT_EQ(d.status, 255);
        EXPECT_NE(d.err.find("TOLP listing failed!\r\n"), std::string::npos);
        EXPECT_EQ(ws.read("tolpdir.bin"), image);
        // With tolpdir.bin taken, the image read goes under the next free name.
        ws.write("tolpdir.bin", "user's own file");
        ws.write("tolpdir-1.bin", "another of the user's");
        d = ws.run({"DIR"});
        EXPECT_EQ(d.status, 255);
        EXPECT_NE(
            d.err.find("TOLP listing failed!\r\ntolpdir.bin is taken: the image read is kept as tolpdir-2.bin.\r\n"),
            std::string::npos)
            << d.err;
        EXPECT_EQ(ws.read("tolpdir.bin"), "user's own file");
        EXPECT_EQ(ws.read("tolpdir-1.bin"), "another of the user's");
        EXPECT_EQ(ws.read("tolpdir-2.bin"), image);
    }
}

TEST(BackSide, CompareAfterWrite)
{
    Workspace ws;
    ASSERT_EQ(ws.run({"MT"}).status, 0);
    ASSERT_EQ(ws.run({"W", "test.bin"}).status, 0);
    auto t = ws.run({"TEST"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, kBanner +
                         "Testing TOLP back side and Comparing contents to test.bin...\r\n"
                         "TOLP size in dev_size.txt is 262144 bytes (256K).\r\nDone.\r\n");
    std::string out = "RED LED must be lit...\nGREEN LED must be lit...\nTOLP Power ON, Reset Done\n ";
    for (int i = 1; i <= 256; ++i) out += "\r" + std::to_string(i) + "K read, compared OK ";
    EXPECT_EQ(t.out, out + "\n\r");

    std::string changed = ws.read("test.bin");
    changed[2053] ^= 0x40;
    ws.write("changed.bin", changed);
    auto c = ws.run({"TEST", "changed.bin"});
    EXPECT_EQ(c.status, 255);
    EXPECT_EQ(c.err, kBanner +
                         "Testing TOLP back side and Comparing contents to changed.bin...\r\n"
                         "TOLP size in dev_size.txt is 262144 bytes (256K).\r\n"
                         "\n\rData compare error at 2053 (805H)!\r\nDone.\r\n");

    // A file shorter than the module, ending inside a kilobyte (1536 bytes):
    // the rest is compared with zeros, so a module that holds the file and
    // zeros after it compares OK throughout.
    const std::string file = harness::random_bytes(1536, 31);
    ws.write("short.bin", file);
    ws.write("module.bin", file + std::string(262144 - file.size(), '\0'));
    ASSERT_EQ(ws.run({"W", "module.bin"}).status, 0);
    auto s = ws.run({"TEST", "short.bin"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, out + "\n\r");
}

// The size file is I's one output: when it cannot be written, I fails. An
// old one that cannot be replaced is removed, or named when that fails too,
// so that TEST does not trust another module's size unknowingly.
TEST(Probe, ASizeFileThatCannotBeWrittenFailsI)
{
    const std::string line = "256K TOLP Device, Socket0: AT17C010 Socket1: AT17C010\n";
    // No regular file in its place (a folder, a FIFO that would hold the run
    // in its open): neither written nor removed, and I and TEST do not hang.
    for (const bool fifo : {false, true}) {
        Workspace ws;
        ASSERT_EQ(
            fifo ? ::mkfifo(ws.path("dev_size.txt").c_str(), 0644) : ::mkdir(ws.path("dev_size.txt").c_str(), 0755), 0);
        auto r = ws.run({"I"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, line);
        // A folder is one that cannot be opened for write; a FIFO or another
        // special file is named as no regular file.
        EXPECT_EQ(r.err, kBanner + (fifo ? "\r\nDEV_SIZE.TXT is no regular file, it is not written!\r\n"
                                         : "\r\nDEV_SIZE.TXT open for write failed!\r\nCause: Is a directory.\r\nThe "
                                           "dev_size.txt there is left as it was: it may not hold this module's "
                                           "size!\r\n"));
        auto t = ws.run({"TEST"});
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, kBanner +
                             "Testing TOLP back side and Comparing contents to test.bin...\r\n\r\nDEV_SIZE.TXT open "
                             "for read failed!\r\nIt is no regular file: I writes it, run I to probe the module "
                             "first!\r\nDone.\r\n");
    }

    if (::geteuid() == 0) {
        // An old size file in a folder the user may not write, run as nobody:
        // neither replaced nor removed, so it is named as possibly stale.
        Workspace ws;
        ws.module_conf("");
        ASSERT_EQ(::mkdir(ws.path("ro").c_str(), 0755), 0);
        harness::write_file(ws.path("ro/dev_size.txt"), "131072\n");
        ASSERT_EQ(ws.shell("chown -R 65534:65534 sim ro/dev_size.txt && chmod 0755 ."), 0);
        EXPECT_EQ(ws.shell("cd ro && TOLP_PORT=sim:../sim setpriv --reuid=65534 --regid=65534 --clear-groups "
                           "\"$TOLP\" I >/dev/null 2>../err.txt"),
                  255);
        EXPECT_EQ(ws.read("err.txt"), kBanner +
                                          "\r\nDEV_SIZE.TXT open for write failed!\r\nCause: Permission "
                                          "denied.\r\nThe dev_size.txt there is "
                                          "left as it was: it may not hold this module's size!\r\n");
        EXPECT_EQ(ws.read("ro/dev_size.txt"), "131072\n");
    }
}

TEST(BackSide, SizeFileCases)
{
    struct Case {
        const char* size;  // nullptr: no size file
        std::string err;
    };
    const std::string head = kBanner + "Testing TOLP back side and Comparing contents to test.bin...\r\n";
    // clang-format off
    const Case cases[] = {
        {nullptr, head + "\r\nDEV_SIZE.TXT open for read failed!\r\nThere is none here: I writes it, run I to probe the "
                         "module first!\r\nDone.\r\n"},
        {"0\n", head + "TOLP size in dev_size.txt is 0 bytes (0K).\r\nTOLP size 0, nothing to read!\r\nDone.\r\n"},
        {"1000\n", head + "TOLP size in dev_size.txt is 1000 bytes (0K).\r\nTOLP size is < 1K, nothing to read!\r\nDone.\r\n"},
        {"junk\n", head + "\r\nDEV_SIZE.TXT holds no module size: run I to probe the module!\r\nDone.\r\n"},
        // Past 32 bits or below 0: no size, never one wrapped into range.
        {"4294967296\n", head + "\r\nDEV_SIZE.TXT holds no module size: run I to probe the module!\r\nDone.\r\n"},
        {"-1\n", head + "\r\nDEV_SIZE.TXT holds no module size: run I to probe the module!\r\nDone.\r\n"},
        {"99999999999999999999\n", head + "\r\nDEV_SIZE.TXT holds no module size: run I to probe the module!\r\nDone.\r\n"},
        // The largest that 32 bits hold is a size: read, and compared (a
        // module of 0xFF against "x" differs at once).
        {"4294967295\n", head + "TOLP size in dev_size.txt is 4294967295 bytes (4194303K).\r\n\n\rData compare error at 0 (0H)!\r\nDone.\r\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        Workspace ws;
        ws.write("test.bin", "x");
        if (c.size) ws.write("dev_size.txt", c.size);
        auto r = ws.run({"TEST"});
        EXPECT_EQ(r.err, c.err) << (c.size ? c.size : "none");
        EXPECT_EQ(r.status, 255);
    }
    {
        Workspace ws;  // 1024 + 476: one block read, the rest not
        ASSERT_EQ(ws.run({"MT"}).status, 0);
        ASSERT_EQ(ws.run({"W", "test.bin"}).status, 0);
        ws.write("dev_size.txt", "1500\n");
        ws.write("short.bin", ws.read("test.bin").substr(0, 1024));
        auto r = ws.run({"TEST", "short.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("\r1K read, compared OK \n\r"), std::string::npos);
    }
}

TEST(BackSide, RawReadAfterProgrammingMode)
{
    for (int n : {1, 3000, 262144}) {
        Workspace ws;
        ASSERT_EQ(ws.run({"MT"}).status, 0);
        ASSERT_EQ(ws.run({"W", "test.bin"}).status, 0);  // leaves the chips in programming mode
        auto r = ws.run({"RR", "raw.bin", std::to_string(n)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ws.read("raw.bin"), ws.read("test.bin").substr(0, static_cast<std::size_t>(n))) << n;
        std::string progress;
        for (int j = 0; j < n; j += 1024) progress += "\r" + std::to_string(j) + " read";
        EXPECT_EQ(r.err, kBanner + "Reading " + std::to_string(n) + " bytes to raw.bin...\r\nReading " +
                             std::to_string(n) + " bytes (" + std::to_string(n >> 10) + "K)...\r\n" + progress + "\r" +
                             std::to_string(n) + " read\n\rDone.\r\n");
    }
    Workspace ws;
    auto z = ws.run({"RR", "raw.bin", "0"});
    EXPECT_EQ(
        z.err,
        kBanner +
            "Reading 0 bytes to raw.bin...\r\nReading 0 bytes (0K)...\r\nTOLP size 0, nothing to read!\r\nDone.\r\n");
    EXPECT_EQ(z.status, 255);
}

// A port lost in RR's last, partial kilobyte (past its last check inside the
// loop) is found by the check after the loop: 255 with the port's message,
// never 0 with bytes a dead port read as zeros.
TEST(BackSide, APortLostInRRsLastPartialKilobyteFailsIt)
{
    double modelled_s = 0;
    {
        Workspace ws;
        auto r = ws.run({"RR", "raw.bin", "1500"}, {"TOLP_SIM_STATS=1"});
        ASSERT_EQ(r.status, 0);
        modelled_s = std::stod(harness::sim_stat(r.err, "modelled_s"));
    }
    // The bytes come at the end of the run, after its seconds of waits: the
    // last 476 take the run's last part, a few hundredths of its time.
    Workspace ws;
    ws.module_conf("dies_at_us = " + std::to_string(static_cast<long long>(modelled_s * 1e6 * 0.998)) + "\n");
    auto r = ws.run({"RR", "raw.bin", "1500"}, {"TOLP_SIM_STATS=1"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("\r1024 read"), std::string::npos) << r.err;  // past the last check in the loop
    EXPECT_NE(r.err.find(" stopped answering: its data register reads 0x00"), std::string::npos) << r.err;
    EXPECT_FALSE(ws.has("raw.bin"));
}

// A one-byte serve is a short run, fewer levels than the watch's running
// check needs: the verdict at its end still finds a stall of 2.5 half
// periods (5 ms against 2 ms) and refuses the serve.
TEST(BackSide, AOneByteServeHeldUpIsRefused)
{
    Workspace ws;
    ws.module_conf("target = on\ntarget_clock_half_us = 2000\nsocket1 = empty\nhost_stall_at_ms = 30:5000\n");
    ws.write("one.bin", "Z");
    auto r = ws.run({"P", "one.bin"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("The PC was held up for 50"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the target may hold wrong data!"), std::string::npos) << r.err;
    // Without the stall it is served, with 0.
    ws.module_conf("target = on\ntarget_clock_half_us = 2000\nsocket1 = empty\n");
    EXPECT_EQ(ws.run({"P", "one.bin"}).status, 0);
    EXPECT_EQ(harness::read_file(ws.sim() + "/target.bin"), "Z");
}

namespace {

// What P serves in these tests: random bytes.
std::string file_to_serve(unsigned seed)
{
    std::mt19937 rng(seed);
    std::string file(3000, '\0');
    for (auto& c : file) c = static_cast<char>(rng());
    return file;
}

// P's progress lines, every 50 bytes up to `upto`.
std::string sent_progress(std::size_t upto)
{
    std::string progress;
    for (std::size_t s = 50; s <= upto; s += 50)
        progress += "\r" + std::to_string(s) + " (" + std::to_string(s / 1024) + "K) sent\r";
    return progress;
}

const std::string kServeHead =
    kBanner + "Sending p.bin to TOLP in passthrough mode...\r\n\r\np.bin size is 3000 bytes.\r\n";

}  // namespace

TEST(BackSide, PassthroughServesTheTarget)
{
    std::string file = file_to_serve(99);
    file[100] = '\xff';
    {
        Workspace ws;
        ws.module_conf("target = on\n");
        ws.write("p.bin", file);
        auto r = ws.run({"P", "p.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(harness::read_file(ws.sim() + "/target.bin"), file);
        EXPECT_EQ(r.err, kServeHead + sent_progress(3000) + "\r3000 sent\r\r\nDone.\r\n");
    }
    {
        Workspace ws;  // a reset in the middle restarts from the first byte
        ws.module_conf("target = on\ntarget_reset_at_bit = 4004\n");
        ws.write("p.bin", file);
        auto r = ws.run({"P", "p.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(harness::read_file(ws.sim() + "/target.bin"), file);
        EXPECT_NE(r.out.find("Reset!\n"), std::string::npos);
    }
    {
        Workspace ws;  // a key at the first bit of the tenth byte, seen within it
        ws.module_conf("target = on\nkey_after_bits = 72\n");
        ws.write("p.bin", file);
        auto r = ws.run({"P", "p.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("\r10 sent\r"), std::string::npos) << r.err;
    }
    {
        Workspace ws;  // an empty file serves nothing
        ws.module_conf("target = on\n");
        ws.write("e.bin", "");
        auto r = ws.run({"P", "e.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(harness::read_file(ws.sim() + "/target.bin"), "");
    }
}

// P timestamps its passes: a PC held up (preempted) for longer than a level of
// the target's clock may have let edges go by, and the run then fails instead
// of reporting a target that holds shifted data. A shorter hold-up serves the
// file exactly.
TEST(BackSide, PassthroughKnowsWhenItMayHaveLostEdges)
{
    const std::string file = file_to_serve(17);
    {
        Workspace ws;  // 10 us: shorter than the target's half period of 20 us
        ws.module_conf("socket1 = empty\ntarget = on\nhost_stall_at_ms = 300:10\n");
        ws.write("p.bin", file);
        auto r = ws.run({"P", "p.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(harness::read_file(ws.sim() + "/target.bin"), file);
        EXPECT_EQ(r.err, kServeHead + sent_progress(3000) + "\r3000 sent\r\r\nDone.\r\n");
    }
    {
        Workspace ws;  // 50 us: a whole level of the clock fits in it
        ws.module_conf("socket1 = empty\ntarget = on\nhost_stall_at_ms = 300:50\n");
        ws.write("p.bin", file);
        auto r = ws.run({"P", "p.bin"});
        EXPECT_EQ(r.status, 255);
        const std::string received = harness::read_file(ws.sim() + "/target.bin");
        ASSERT_LT(received.size(), file.size());
        EXPECT_EQ(received, file.substr(0, received.size()));
        EXPECT_EQ(r.err, kServeHead + sent_progress(received.size()) + "\r" + std::to_string(received.size() + 1) +
                             " sent\r\r\nThe PC was held up for 52.1 us between two looks at the target's clock, which "
                             "changes every 20.0 us: edges may have been missed and the target may hold wrong data!\r\n"
                             "Done.\r\n");
    }
}

// P across the range of half periods, port speeds and stalls. From the
// shortest half period the README gives for a port speed up, P serves the
// file exactly with 0, also through a stall of a third of a half period, and
// a stall of twice the half period plus 10 us always ends with 255 and its
// message. Below it, and at any speed, no run ever ends with 0 while the
// target got other bytes. Half periods that are no multiple of the port's
// access time meet the passes at every phase.
TEST(BackSide, PassthroughIsExactOrSaysSoAcrossTheRange)
{
    struct Speed {
        unsigned access_ns;
        unsigned shortest_half_ns;  // the README's figure; 0: none stated
    };
    // The figures as docs/real-port.md states them.
    const std::string doc = harness::read_file(TOLP_SOURCE_DIR "/docs/real-port.md");
    std::smatch m;
    const std::string flat = std::regex_replace(doc, std::regex("\\s+"), " ");
    ASSERT_TRUE(std::regex_search(flat, m,
                                  std::regex("serves every half period from ([0-9]+) µs up exactly with 0 at ISA speed "
                                             "\\(1000 ns an access\\), and from ([0-9]+) µs up at 300 ns")))
        << "docs/real-port.md no longer states P's shortest half periods";
    const Speed speeds[] = {{1000, static_cast<unsigned>(std::stoul(m[1])) * 1000},
                            {300, static_cast<unsigned>(std::stoul(m[2])) * 1000},
                            {2000, 0}};
    const unsigned halves_ns[] = {1000, 1500, 2000, 2700,  3000,  4000,  5000,  6000,  6500, 7000,
                                  7300, 8000, 9000, 10000, 12500, 16000, 20000, 33300, 50000};
    enum Stall { none, third, two_halves_and_10_us };
    int runs = 0;
    for (const Speed& speed : speeds)
        for (unsigned half : halves_ns)
            for (Stall stall : {none, third, two_halves_and_10_us}) {
                const unsigned stall_us = stall == none    ? 0
                                          : stall == third ? half / 3000
                                                           : (2 * half + 999) / 1000 + 10;
                if (stall == third && stall_us == 0) continue;
                const std::string file = file_to_serve(7);
                Workspace ws;
                std::string conf = "socket1 = empty\ntarget = on\ntarget_clock_half_ns = " + std::to_string(half) +
                                   "\nport_access_ns = " + std::to_string(speed.access_ns) + "\n";
                if (stall != none) conf += "host_stall_at_ms = 20:" + std::to_string(stall_us) + "\n";
                ws.module_conf(conf);
                ws.write("p.bin", file);
                const auto r = ws.run({"P", "p.bin"});
                ++runs;
                const std::string received = harness::read_file(ws.sim() + "/target.bin");
                const std::string shown = std::to_string(speed.access_ns) + " ns/access, half period " +
                                          std::to_string(half) + " ns, stall " + std::to_string(stall_us) + " us";
                ASSERT_TRUE(r.status == 0 || r.status == 255) << shown << "\n" << r.err;
                if (r.status == 0) {
                    EXPECT_TRUE(received == file) << shown << ": 0, but the target got other bytes";
                } else {
                    EXPECT_NE(r.err.find("the target may hold wrong data!\r\n"), std::string::npos)
                        << shown << "\n"
                        << r.err.substr(r.err.rfind("sent\r"));
                }
                if (speed.shortest_half_ns == 0 || half < speed.shortest_half_ns) continue;
                if (stall == two_halves_and_10_us) {
                    EXPECT_EQ(r.status, 255) << shown;
                } else {
                    EXPECT_EQ(r.status, 0) << shown << "\n" << r.err.substr(r.err.rfind("sent\r"));
                }
            }
    EXPECT_GT(runs, 150);
}

// A target's reset shorter than half a clock period (one to nine accesses
// long, at a half period of 20 us) comes between two edges: P looks for it at
// every pass, rewinds, and the target gets the file from its start.
TEST(BackSide, PassthroughSeesAShortReset)
{
    const std::string file = file_to_serve(11);
    for (unsigned reset_ns : {1000u, 2000u, 3500u, 9000u}) {
        Workspace ws;
        ws.module_conf("socket1 = empty\ntarget = on\ntarget_reset_at_bit = 4004\ntarget_reset_ns = " +
                       std::to_string(reset_ns) + "\n");
        ws.write("p.bin", file);
        auto r = ws.run({"P", "p.bin"});
        EXPECT_EQ(r.status, 0) << reset_ns << "\n" << r.err;
        EXPECT_TRUE(harness::read_file(ws.sim() + "/target.bin") == file) << reset_ns;
        EXPECT_NE(r.out.find("Reset!\n"), std::string::npos) << reset_ns;
    }
}

// TEST's prompts are for a user who watches the LEDs: each line reaches
// standard output when it is printed, also through a pipe, not at the end of
// the run. The simulated user stops the run in the middle of the red LED's
// three seconds; the prompt must already be there.
TEST(BackSide, TestPromptsArriveWhenTheyArePrinted)
{
    Workspace ws;
    ws.module_conf("socket1 = empty\nsignal_at_ms = 2000:STOP\n");
    ws.write("dev_size.txt", "131072\n");
    ws.write("test.bin", std::string(131072, '\xFF'));
    auto run = ws.start({"TEST"});
    const bool prompted = run->wait_for_output("RED LED must be lit...\n");
    EXPECT_TRUE(run->wait_until_stopped());
    run->signal(SIGCONT);
    EXPECT_TRUE(prompted);
    const auto r = run->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("GREEN LED must be lit...\n"), r.out.find("RED LED must be lit...\n") + 23) << r.out;
}
