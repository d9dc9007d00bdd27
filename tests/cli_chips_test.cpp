// The three chips a socket may hold: an AT17C512 (64 KiB, 16 address bits),
// an AT17C010 (128 KiB) and an AT17C020 (256 KiB). The probe names each an
// AT17C010 of 128 KiB, so W must find a socket whose addresses wrap, R says
// when a socket's halves read alike, and the back side streams each chip to
// its own end.
#include "expected.h"
#include "harness.h"
#include "image_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using expected::kBanner;
using expected::kFull;
using harness::random_bytes;
using harness::Workspace;

namespace {

// W's console up to its last kilobyte: the progress of every kilobyte.
std::string written_progress(const std::string& name, int kilobytes)
{
    std::string s = kBanner + "Writing " + name + " to TOLP...\r\n";
    for (int k = 1; k <= kilobytes; ++k) s += "\r" + std::to_string(k) + "K Written OK ";
    return s;
}

std::string wrap_message(int socket, long at, unsigned char written, unsigned char read)
{
    char text[300];
    std::snprintf(text, sizeof text,
                  "\r\n!!! Socket %d holds less than the 128K the module line says: its addresses wrap, and what was "
                  "written past its end overwrote its start (at %ld written: 0x%02X read: 0x%02X)!\r\n",
                  socket, at, written, read);
    return text;
}

// A module with `conf` and the chips' memories `socket0` and `socket1`.
void load_module(const Workspace& ws, const std::string& conf, const std::string& socket0, const std::string& socket1)
{
    ws.module_conf(conf);
    harness::write_file(ws.sim() + "/socket0.bin", socket0);
    harness::write_file(ws.sim() + "/socket1.bin", socket1);
}

// The first offset where a and b differ.
std::size_t first_difference(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    while (a[i] == b[i]) ++i;
    return i;
}

}  // namespace

// A 64 KiB chip takes every write to its second half on its first, and each
// kilobyte's read-back reads the same wrapped address: only the first
// kilobyte, read again after the whole image, shows that the image is gone.
// W ends with 255 and names the socket, for a whole image and for a short
// file whose 0xFF padding wraps over it; in socket 1 as in socket 0.
TEST(Chips, WToASocketWhoseAddressesWrapFails)
{
    // Images that begin with a record, as W expects of an image.
    const std::string record = images::example_record();
    const std::string image = record + random_bytes(262144 - record.size(), 21);
    const std::string file = record + random_bytes(10240 - record.size(), 22);
    std::string padded = file + std::string(262144 - file.size(), '\xFF');
    struct Case {
        const char* conf;
        const std::string& input;
        int socket;
    };
    const Case cases[] = {
        {"socket0 = AT17C512\n", image, 0},
        {"socket0 = AT17C512\n", file, 0},
        {"socket1 = AT17C512\n", image, 1},
    };
    for (const Case& c : cases) {
        Workspace ws;
        ws.module_conf(c.conf);
        ws.write("in.bin", c.input);
        const auto r = ws.run({"W", "in.bin"});
        const std::string whole = c.input.size() == image.size() ? image : padded;
        // The socket's first kilobyte holds what was written 64 KiB further on.
        const std::size_t start = static_cast<std::size_t>(c.socket) * 131072;
        const std::string first = whole.substr(start, 1024), over = whole.substr(start + 65536, 1024);
        const std::size_t at = first_difference(first, over);
        EXPECT_EQ(r.status, 255) << c.conf << c.input.size();
        EXPECT_EQ(r.out, kFull);
        EXPECT_EQ(r.err, written_progress("in.bin", 256) +
                             wrap_message(c.socket, static_cast<long>(start + at),
                                          static_cast<unsigned char>(first[at]), static_cast<unsigned char>(over[at])) +
                             "Done.\r\n")
            << c.conf << c.input.size();
    }
}

// R of a 64 KiB chip gives its memory twice, as before, and says so after
// its own lines; DIR and READ, which read the same way, say it too. An
// AT17C010 whose halves differ gets no word.
TEST(Chips, RSaysWhenASocketsHalvesReadAlike)
{
    const std::string small = random_bytes(65536, 23), other = random_bytes(131072, 24);
    Workspace ws;
    load_module(ws, "socket0 = AT17C512\n", small, other);
    const auto r = ws.run({"R", "back.bin"});
    std::string progress = kBanner + "Reading TOLP contents to back.bin...\r\n";
    for (int k = 1; k <= 256; ++k) progress += "\r" + std::to_string(k) + "K Read OK";
    const std::string note =
        "Socket 0's two halves are identical: it may hold a 64K chip (an AT17C512), read twice.\r\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFull);
    EXPECT_EQ(r.err, progress + "\r256K Read OK\r\n" + note + "Done.\r\n");
    EXPECT_TRUE(ws.read("back.bin") == small + small + other);
    for (const char* command : {"DIR", "READ"}) {
        const auto c = ws.run({command});
        EXPECT_NE(c.err.find("\r256K Read OK\r\n" + note), std::string::npos) << command;
    }
    Workspace plain;
    load_module(plain, "", other, other);
    const auto p = plain.run({"R", "back.bin"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, progress + "\r256K Read OK\r\nDone.\r\n");
}

// The AT17C020 is written and read as its first 128 KiB; the back side's
// stream reads each chip to its own end: all 256 KiB of an AT17C020 in
// socket 0, then socket 1, and a 64 KiB chip's 64 KiB.
TEST(Chips, TheBackSideStreamsEachChipToItsEnd)
{
    const std::string big = random_bytes(262144, 25), next = random_bytes(131072, 26);
    {
        Workspace ws;
        load_module(ws, "socket0 = AT17C020\n", big, next);
        const auto r = ws.run({"RR", "rr.bin", "393216"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ws.read("rr.bin") == big + next);
        // TEST reads as many bytes as the probe said: the AT17C020 alone.
        ws.write("dev_size.txt", "262144\n");
        ws.write("test.bin", big);
        const auto t = ws.run({"TEST"});
        EXPECT_EQ(t.status, 0) << t.err;
        // R reads the first 128 KiB of each chip, W writes them.
        const auto back = ws.run({"R", "back.bin"});
        EXPECT_EQ(back.status, 0);
        EXPECT_TRUE(ws.read("back.bin") == big.substr(0, 131072) + next);
        const std::string image = random_bytes(262144, 27);
        ws.write("img.bin", image);
        EXPECT_EQ(ws.run({"W", "img.bin"}).status, 0);
        const std::string chip = harness::read_file(ws.sim() + "/socket0.bin");
        EXPECT_TRUE(chip == image.substr(0, 131072) + big.substr(131072)) << "W wrote past the first 128 KiB";
    }
    {
        Workspace ws;
        const std::string small = random_bytes(65536, 28);
        load_module(ws, "socket0 = AT17C512\n", small, next);
        const auto r = ws.run({"RR", "rr.bin", "196608"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ws.read("rr.bin") == small + next);
    }
}
