// Sizes, positions and counts past 32 bits, and inputs whose size cannot be
// known beforehand. The large files are sparse: they take no disk space.
#include "expected.h"
#include "harness.h"
#include "image_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using expected::kBanner;
using harness::Workspace;

namespace {

constexpr std::int64_t GiB = 1024LL * 1024 * 1024;

// A sparse file of `size` bytes of zeros, with `data` written at `offset`.
void write_sparse(const Workspace& ws, const std::string& name, std::int64_t size, const std::string& data = "",
                  std::int64_t offset = 0)
{
    const int fd = ::open(ws.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    if (!data.empty()) {
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    }
    ::close(fd);
}

// Both sockets of the simulated module, as stored.
std::string module_bytes(const Workspace& ws)
{
    return harness::read_file(ws.sim() + "/socket0.bin") + harness::read_file(ws.sim() + "/socket1.bin");
}

// Runs `producer | tolp W /dev/stdin`; the console goes to err.txt.
int write_from_pipe(const Workspace& ws, const std::string& producer)
{
    return ws.shell(producer + " | \"$TOLP\" W /dev/stdin 2>err.txt");
}

}  // namespace

TEST(Sizes, InputsLargerThanTheModuleAreRefusedWithTheModuleUnchanged)
{
    Workspace ws;
    ws.write("small.bin", "abc");
    ASSERT_EQ(ws.run({"W", "small.bin"}).status, 0);
    const std::string before = module_bytes(ws);

    // Sizes whose low 32 bits would fit the module.
    for (const std::int64_t size : {3 * GiB, 4 * GiB + 1024, 4 * GiB}) {
        write_sparse(ws, "big.bin", size);
        auto r = ws.run({"W", "big.bin"});
        EXPECT_EQ(r.status, 255) << size;
        EXPECT_EQ(r.err, kBanner + "Writing big.bin to TOLP...\r\nFile big.bin is too big for this TOLP!\r\nDone.\r\n")
            << size;
        EXPECT_TRUE(module_bytes(ws) == before) << size << ": the module was changed";
    }

    // A pipe has no size beforehand: one byte past the module's end refuses it.
    EXPECT_EQ(write_from_pipe(ws, "head -c 262145 /dev/zero"), 255);
    EXPECT_EQ(ws.read("err.txt"),
              kBanner + "Writing /dev/stdin to TOLP...\r\nFile /dev/stdin is too big for this TOLP!\r\nDone.\r\n");
    EXPECT_TRUE(module_bytes(ws) == before) << "the module was changed";
    EXPECT_EQ(write_from_pipe(ws, "head -c 300000 /dev/zero"), 255);
    EXPECT_TRUE(module_bytes(ws) == before) << "the module was changed";

    // Exactly the module's size, and less, from a pipe are written whole.
    EXPECT_EQ(write_from_pipe(ws, "head -c 262144 /dev/zero"), 0) << ws.read("err.txt");
    EXPECT_TRUE(module_bytes(ws) == std::string(262144, '\0'));
    EXPECT_EQ(write_from_pipe(ws, "printf xyz"), 0) << ws.read("err.txt");
    EXPECT_TRUE(module_bytes(ws) == "xyz" + std::string(262141, '\xff'));
}

TEST(Sizes, BodyFileTooBigForARecordIsRefused)
{
    Workspace ws;
    write_sparse(ws, "big.dat", 4 * GiB + 5);
    ws.write("L.lst", "big.dat NO_FILE 01 0 0 0100 0 0 0 ABC\n");
    auto r = ws.run({"MB", "L.lst"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kBanner +
                         "Making binary file by listfile L.lst...\r\n\r\nCMD 01 'ABC' + big.dat \r\n"
                         "Bodyfile big.dat is too big for a record!\r\nDone.\r\n");
    EXPECT_FALSE(ws.has("L.bin"));
}

TEST(Sizes, PassthroughReportsTheWholeSize)
{
    Workspace ws;
    ws.module_conf("target = on\nkey_after_bits = 75\n");
    write_sparse(ws, "big.bin", 4 * GiB);
    auto r = ws.run({"P", "big.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("\r\nbig.bin size is 4294967296 bytes.\r\n"), std::string::npos) << r.err;
}

// The scan's positions and counts stay exact past 2 and 4 GiB.
TEST(Sizes, ImagesPastTwoAndFourGigabytes)
{
    const std::string rec = images::example_record();
    {
        Workspace ws;
        write_sparse(ws, "img.bin", 2 * GiB + 100, rec, 2 * GiB);
        auto r = ws.run({"L", "img.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  "ID Date     Time Ver  Body_len Rcrc Ccrc Description\n"
                  "-------------------------------------------------------------------------------\n"
                  "01 19991231 2359 0100 00000003 9DD6 9DD6 ABC\n");
    }
    {
        Workspace ws;  // one record past 4 GiB, and a second one cut short in its body
        const std::int64_t at = 4 * GiB + 7;
        write_sparse(ws, "img.bin", at + 2 * rec.size() - 3, rec + rec.substr(0, rec.size() - 3), at);
        auto r = ws.run({"XB", "img.bin"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, kBanner +
                             "Extracting img.bin to .lst and .bxx files...\r\nSaving img.B01 (3 bytes) CRC 9DD6 OK, "
                             "CMD 01 'ABC' Done.\r\nSaving img.B02 (3 bytes) \r\nPremature EOF reached while "
                             "reading img.bin at position " +
                             std::to_string(at + 2 * rec.size() - 3 + 1) + "!\r\nDone.\r\n");
    }
}
