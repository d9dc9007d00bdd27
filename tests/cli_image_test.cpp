// The image tools L, XB, MB, X and M, through the built program.
#include "expected.h"
#include "harness.h"
#include "image_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

using harness::Workspace;
using images::example_record;
using images::padded;
using images::record;

namespace {

using expected::kBanner;
// The table head that L prints on standard output, with a rule of 79 dashes below it. It appears
// even for an empty image. Rcrc is the CRC read from the record and Ccrc the one calculated from
// its body.
const std::string kHead = "ID Date     Time Ver  Body_len Rcrc Ccrc Description\n" + std::string(79, '-') + "\n";

// Formats a CRC as L and the listings show it: upper case with leading zeros, so 0x1D becomes
// "001D". The values passed in are 16-bit, which leaves room to spare in the buffer.
std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

// Gives 0 when the file cannot be examined, so a missing file fails a comparison with a real stamp
// instead of leaving the result undefined.
time_t mtime(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

}  // namespace

// Pins down the layout that the other tests build on: signature 7F F0 55, command number, date and
// time as decimal digits packed two to a byte, description length and text, version with the high
// byte first, body_len with the low byte first, body, and CRC with the low byte first. That is 20
// bytes before the body and 25 in total. If this test fails, look here before the others.
TEST(Image, WorkedExampleBytes)
{
    EXPECT_EQ(example_record(),
              harness::bytes({0x7F, 0xF0, 0x55, 0x01, 0x19, 0x99, 0x12, 0x31, 0x23, 0x59, 0x03, 0x41, 0x42,
                              0x43, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0xD6, 0x9D}));
}

// L scans an image for signatures and skips what lies between records. The rows show where an
// image may end: inside a header or a CRC the list just stops with status 0, inside a body the
// status is 255. In neither case is the incomplete record listed.
TEST(List, Table)
{
    const std::string ex = example_record();
    const std::string ex_line = "01 19991231 2359 0100 00000003 9DD6 9DD6 ABC\n";
    // A record without a body ends after body_len and has no CRC bytes, which makes 17 bytes with
    // an empty description. L shows both CRCs as 0000, and the empty description leaves a blank at
    // the end of the line.
    const std::string nobody = record(2, 0x20240101, 0x0000, "", 0x0001, "");
    const std::string nobody_line = "02 20240101 0000 0001 00000000 0000 0000 \n";
    // The last argument sets body_len to -1. L prints it as a signed number, "-0000001", and goes
    // on as if there were no body, so the record that follows directly is still found.
    const std::string negative = record(3, 0x20240101, 0x1200, "neg", 2, "", -1, -1);
    struct Case {
        const char* name;
        std::string image;
        std::string out;
        int status;
    };
    // The cuts follow from the record's layout. 12 bytes end after the first description
    // character, 21 after the first of three body bytes and 24 between the two CRC bytes. The
    // "\x7f\xf0--" in the junk row begins like a signature without completing it, and the scan has
    // to carry on past it.
    const Case cases[] = {
        {"empty file", "", kHead, 0},
        {"only 0xFF", std::string(2048, '\xff'), kHead, 0},
        {"example record padded", padded(ex), kHead + ex_line, 0},
        {"junk around and between", "junk" + ex + "\x7f\xf0--" + nobody + "tail", kHead + ex_line + nobody_line, 0},
        {"records back to back", nobody + ex, kHead + nobody_line + ex_line, 0},
        {"negative body_len", negative + ex, kHead + "03 20240101 1200 0002 -0000001 0000 0000 neg\n" + ex_line, 0},
        {"cut in the third header", ex + nobody + ex.substr(0, 12), kHead + ex_line + nobody_line, 0},
        {"cut in the third body", ex + nobody + ex.substr(0, 21), kHead + ex_line + nobody_line, 255},
        {"cut in the third crc", ex + nobody + ex.substr(0, 24), kHead + ex_line + nobody_line, 0},
        {"cut right after body_len of a bodiless record", nobody, kHead + nobody_line, 0},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.write("img.bin", c.image);
        auto r = ws.run({"L", "img.bin"});
        EXPECT_EQ(r.out, c.out) << c.name;
        // The console text is the same for the row with status 255: a cut body is told by the
        // status alone, without a message.
        EXPECT_EQ(r.err, kBanner + "TOLP contents:\r\n") << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(ws.read("img.bin"), c.image) << c.name;  // never changed
    }
}

// A wrong CRC is shown and not treated as an error: the line has 1234 as read beside 9DD6 as
// calculated, and the status stays 0.
TEST(List, BadCrcAndInnerSignatureLines)
{
    Workspace ws;
    // The body starts with a complete signature. L has to step over it by body_len, 8 bytes here;
    // a scan that went on inside the body would take "inner" for the header of another record.
    const std::string inner_body = std::string("\x7f\xf0\x55", 3) + "inner";
    // The last argument replaces the calculated CRC with 1234, which does not match the body
    // "abc".
    const std::string bad = record(4, 0x20240101, 0x1200, "bad", 2, "abc", 0x1234);
    const std::string inner = record(5, 0x20240101, 0x1200, "sig", 2, inner_body);
    ws.write("img.bin", bad + inner + example_record());
    auto r = ws.run({"L", "img.bin"});
    const std::string crc = hex4(images::crc16(inner_body));
    EXPECT_EQ(r.out, kHead + "04 20240101 1200 0002 00000003 1234 9DD6 bad\n" + "05 20240101 1200 0002 00000008 " +
                         crc + " " + crc + " sig\n" + "01 19991231 2359 0100 00000003 9DD6 9DD6 ABC\n");
    EXPECT_EQ(r.status, 0);
}

// The length byte allows up to 255 characters. If L read fewer than the 200 given here, the
// version and body_len would be taken from the remaining letters 'q' and the example record behind
// would be missed. The searches for parts of the output leave out the CRCs of "zz".
TEST(List, LongDescriptionIsConsumedWhole)
{
    Workspace ws;
    const std::string desc(200, 'q');
    ws.write("img.bin", record(7, 0x20240101, 0x1200, desc, 1, "zz") + example_record());
    auto r = ws.run({"L", "img.bin"});
    EXPECT_NE(r.out.find("07 20240101 1200 0001 00000002 "), std::string::npos);
    EXPECT_NE(r.out.find(" " + desc + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("01 19991231 2359 0100 00000003 9DD6 9DD6 ABC\n"), std::string::npos);
}

// XB saves each body in a file of its own and appends a line for the record to the listing. The
// number in a file's extension counts records, bodiless ones included, so the third record goes to
// X.B03 and no X.B02 is made. The bad CRC of the third is reported without failing the run, and
// its body is saved all the same.
TEST(ExtractB, ListingBodiesStampsAndClosingLine)
{
    Workspace ws;
    const std::string r1 = example_record();
    // Without a body its listing line has NO_FILE where the others name their body file, so MB can
    // make the record again from the line alone.
    const std::string r2 = record(2, 0x20240101, 0x0000, "none", 0x0001, "");
    // Carries CRC 1111 while "hello" gives C362. The listing keeps both values in their columns.
    const std::string r3 = record(3, 0x20240615, 0x0830, "bad crc", 0x0002, "hello", 0x1111);
    const std::string image = padded(r1 + r2 + r3);
    ws.write("X.BIN", image);
    auto r = ws.run({"XB", "X.BIN"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kBanner +
                         "Extracting X.BIN to .lst and .bxx files...\r\n"
                         "Saving X.B01 (3 bytes) CRC 9DD6 OK, CMD 01 'ABC' Done.\r\n"
                         "CMD 02 'none' Done.\r\n"
                         "Saving X.B03 (5 bytes) CRC BAD, read 1111, calculated C362! CMD 03 'bad crc' Done.\r\n"
                         "1024 (1K) bytes processed.\r\nDone.\r\n");
    EXPECT_EQ(ws.read("X.lst"),
              "X.B01 NO_FILE 01 19991231 2359 0100 00000003 9DD6 9DD6 ABC\n"
              "NO_FILE NO_FILE 02 20240101 0000 0001 00000000 0000 0000 none\n"
              "X.B03 NO_FILE 03 20240615 0830 0002 00000005 1111 C362 bad crc\n");
    EXPECT_EQ(ws.read("X.B01"), "abc");
    EXPECT_EQ(ws.read("X.B03"), "hello");
    EXPECT_FALSE(ws.has("X.B02"));
    // The record's date and time become the file's modification time. MB reads them back from
    // there, so this is what carries a stamp through extraction and rebuild.
    EXPECT_EQ(mtime(ws.path("X.B01")), 946684740);  // 1999-12-31 23:59:00 UTC
}

// XB followed by MB gives the records back in order, with the junk between them dropped and a bad
// CRC replaced by the right one. Command numbers and descriptions travel through the listing,
// stamps through the file times.
TEST(ExtractB, ThenMakeBRebuildsEveryRecord)
{
    Workspace ws;
    const std::string desc(40, 'L');  // longer than 24 characters, kept whole
    const std::string r1 = example_record();
    // The body repeats the first byte of the signature 3000 times, which a careless scan could
    // stumble over. As the second record it goes to img.B02 although its command number is 3.
    const std::string r3 = record(3, 0x20240615, 0x0830, desc, 0x0002, std::string(3000, '\x7f'), 0x1111);
    ws.write("img.bin", "junk" + r1 + "between" + r3 + "tail");
    // MB needs the listing and bodies from this run, so the test stops here if it fails. The image
    // is removed next, so that what is read back later can only be MB's work.
    ASSERT_EQ(ws.run({"XB", "img.bin"}).status, 0);
    ::unlink(ws.path("img.bin").c_str());
    auto r = ws.run({"MB", "img.lst"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The same record as r3 but with its CRC calculated. With r1 it comes to 25 + 3059 = 3084
    // bytes, which the padding takes to 4096.
    const std::string fixed3 = record(3, 0x20240615, 0x0830, desc, 0x0002, std::string(3000, '\x7f'));
    EXPECT_EQ(ws.read("img.bin"), padded(r1 + fixed3));
    EXPECT_EQ(r.err, kBanner +
                         "Making binary file by listfile img.lst...\r\n"
                         "\r\nCMD 01 'ABC' + img.B01 CRC 9DD6"
                         "\r\nCMD 03 '" +
                         desc + "' + img.B02 CRC " + hex4(images::crc16(std::string(3000, '\x7f'))) +
                         "\r\n4096 (4K) bytes written to img.bin.\r\nDone.\r\n");
}

// A listing saved with CR LF line ends (edited on Windows): each CR is its
// description's last character, as XB writes a description that ends in one
// (so that MB gives such a record back whole), and MB says so at its end.
// XB and X name the bytes that lie outside the records, which a build gives
// no bytes back for: a gap before or between records counts whole, after the
// last one only what is not 0xFF. Records back to back, then blank, get no
// word.
TEST(ExtractB, BytesOutsideTheRecordsAreNamed)
{
    const std::string a = images::record(1, 0x20240101, 0x1200, "a", 1, "abc");
    const std::string b = images::record(2, 0x20240101, 0x1200, "b", 1, "defg");
    const struct {
        std::string image;
        long outside;
    } cases[] = {
        {a + b, 0},
        {images::padded(a + b) + std::string(4096, '\xFF'), 0},
        {std::string("????????") + a + b, 8},
        {a + std::string(5, '\xFF') + b, 5},
        {a + b + "xy" + std::string(100, '\xFF') + "z", 3},
        {std::string(10, '\0'), 10},
    };
    for (const auto& c : cases) {
        for (const char* command : {"XB", "X"}) {
            Workspace ws;
            ws.write("img.bin", c.image);
            auto r = ws.run({command, "img.bin"});
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string note = "Note: " + std::to_string(c.outside) +
                                     " bytes of img.bin lie outside its records: " + (command[1] == 'B' ? "MB" : "M") +
                                     " builds the records alone and does not give them back.\r\n";
            if (c.outside == 0)
                EXPECT_EQ(r.err.find("lie outside"), std::string::npos) << r.err;
            else
                EXPECT_NE(r.err.find("bytes processed.\r\n" + note + "Done.\r\n"), std::string::npos) << r.err;
        }
    }
    // The test image: eight bytes before its records, and its cells after them.
    Workspace ws;
    ASSERT_EQ(ws.run({"MT"}).status, 0);
    auto r = ws.run({"XB", "test.bin"});
    EXPECT_NE(r.err.find("Note: 261815 bytes of test.bin lie outside its records"), std::string::npos) << r.err;
}

TEST(MakeB, ACrLfListingKeepsItsCrsAndSaysSo)
{
    Workspace ws;
    const std::string image = images::record(1, 0x20240101, 0x1200, "first", 1, "abc") +
                              images::record(2, 0x20240102, 0x1300, "ends in CR\r", 2, "defg");
    ws.write("img.bin", image);
    ASSERT_EQ(ws.run({"XB", "img.bin"}).status, 0);
    const std::string lf = ws.read("img.lst");
    ws.write("copy.lst", lf);
    auto same = ws.run({"MB", "copy.lst"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(ws.read("copy.bin"), images::padded(image));  // the CR of record 2 given back
    EXPECT_NE(same.err.find("Note: 1 descriptions of copy.lst end in a CR (the first on line 2)"), std::string::npos)
        << same.err;
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ws.write("win.lst", crlf);
    auto win = ws.run({"MB", "win.lst"});
    EXPECT_EQ(win.status, 0);
    EXPECT_EQ(win.err.substr(win.err.find("bytes written to win.bin.\r\n") + 27),
              "Note: 2 descriptions of win.lst end in a CR (the first on line 1), which each keeps as its last "
              "character: a listing saved with Windows line ends (CR LF) gives every description one; save it with LF "
              "line ends.\r\nDone.\r\n");
}

TEST(MakeB, EditedListings)
{
    Workspace ws;
    ws.write("a.dat", "abc");
    ws.write("empty.dat", "");
    struct utimbuf t = {946684740, 946684740};
    ::utime(ws.path("a.dat").c_str(), &t);
    ::utime(ws.path("empty.dat").c_str(), &t);
    ws.write("L.lst",
             "a.dat NO_FILE 01 00000000 0000 0100 00000000 0000 0000 ABC\n"
             "empty.dat NO_FILE 09 0 0 0007 0 0 0 e\r\n"
             "a.dat NO_FILE 01 00000000 0000 0100 00000000 0000 0000 ABC\n"
             "\n"
             "missing.dat NO_FILE 01 0 0 0 0 0 0 never read\n");
    auto r = ws.run({"MB", "L.lst"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The CR before a line feed is the description's last character.
    const std::string empty_rec = record(9, 0x19991231, 0x2359, "e\r", 7, "") + std::string(2, '\0');
    EXPECT_EQ(ws.read("L.bin"), padded(example_record() + empty_rec + example_record()));
    EXPECT_EQ(r.err, kBanner +
                         "Making binary file by listfile L.lst...\r\n"
                         "\r\nCMD 01 'ABC' + a.dat CRC 9DD6"
                         "\r\nCMD 09 'e\r' + empty.dat CRC 0000"
                         "\r\nCMD 01 'ABC' + a.dat CRC 9DD6"
                         "\r\n1024 (1K) bytes written to L.bin.\r\nNote: 1 descriptions of L.lst end in a CR (the "
                         "first on line 2), which each keeps as its last character: a listing saved with Windows line "
                         "ends (CR LF) gives every description one; save it with LF line ends.\r\n"
                         "Done.\r\n");
}

// A stamp's year has four digits: a body file changed in a year outside 0000
// to 9999, or a build time past 9999 in local time, is refused, never
// stored as some other date.
TEST(MakeB, StampsOutsideFourDigitYearsAreRefused)
{
    Workspace ws;
    ws.write("L.lst", "NO_FILE NO_FILE 01 0 0 0 0 0 0 none\n");
    auto r = ws.run({"MB", "L.lst"}, {"SOURCE_DATE_EPOCH=253402300799", "TZ=Pacific/Kiritimati"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kBanner +
                         "Making binary file by listfile L.lst...\r\n\r\nCMD 01 'none' + NO_FILE \r\nThe build time "
                         "(SOURCE_DATE_EPOCH, or the "
                         "clock) falls in a year that a record's stamp cannot hold (0000 to 9999) in this time "
                         "zone!\r\nDone.\r\n");
    EXPECT_FALSE(ws.has("L.bin"));
    EXPECT_EQ(ws.run({"MB", "L.lst"}, {"SOURCE_DATE_EPOCH=253402300799"}).status, 0);  // 9999 in UTC
    // A body file on a file system that stores such times (ext4 stops at
    // 2446): /dev/shm's tmpfs.
    char folder[] = "/dev/shm/tolp-stamp-XXXXXX";
    if (!::mkdtemp(folder)) GTEST_SKIP() << "no /dev/shm here";
    const std::string body = std::string(folder) + "/body";
    harness::write_file(body, "abc");
    ws.write("B.lst", body + " NO_FILE 01 0 0 0 0 0 0 b\n");
    for (const time_t mtime : {time_t{253402300800}, time_t{299999999999}, time_t{-62198755200}}) {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        struct stat st;
        if (::utimensat(AT_FDCWD, body.c_str(), times, 0) != 0 || ::stat(body.c_str(), &st) != 0 ||
            st.st_mtime != mtime) {
            ADD_FAILURE() << "/dev/shm does not keep the time " << mtime;
            continue;
        }
        r = ws.run({"MB", "B.lst"});
        EXPECT_EQ(r.status, 255) << mtime;
        EXPECT_NE(r.err.find("\r\nBodyfile " + body +
                             " was last changed in a year that a record's stamp cannot hold (0000 to 9999)!\r\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(ws.has("B.bin"));
    }
    ::unlink(body.c_str());
    ::rmdir(folder);
}

TEST(MakeB, Failures)
{
    struct Case {
        const char* name;
        std::string listing;
        std::string err_tail;
        int status;
        std::string image;
    };
    const Case cases[] = {
        {"missing body file", "a.dat NO_FILE 01 0 0 0100 0 0 0 ABC\nnone.dat NO_FILE 02 0 0 0 0 0 0 x\n",
         "\r\nCMD 01 'ABC' + a.dat CRC 9DD6\r\nCMD 02 'x' + none.dat \r\nCannot open bodyfile none.dat for "
         "read!\r\nCause: No such file or directory.\r\nDone.\r\n",
         255, ""},  // a failed build makes no image
        {"empty listing", "", "\r\n0 (0K) bytes written to L.bin.\r\nDone.\r\n", 0, ""},
        {"description too long", "a.dat NO_FILE 01 0 0 0 0 0 0 " + std::string(256, 'd') + "\n",
         "\r\nDescription longer than 255 characters in L.lst, line: a.dat NO_FILE 01 0 0 0 0 0 0 "
         "ddddddddddddddddddddddddddddddd...\r\nDone.\r\n",
         255, ""},
        // A file whose size reads 0 and that gives bytes all the same.
        {"body longer than its size", "/proc/self/status NO_FILE 01 0 0 0 0 0 0 p\n",
         "\r\nCMD 01 'p' + /proc/self/status \r\nBodyfile /proc/self/status holds more than its size of 0 bytes: its "
         "length cannot be known!\r\nDone.\r\n",
         255, ""},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.write("a.dat", "abc");
        struct utimbuf t = {946684740, 946684740};
        ::utime(ws.path("a.dat").c_str(), &t);
        ws.write("L.lst", c.listing);
        auto r = ws.run({"MB", "L.lst"});
        EXPECT_EQ(r.err, kBanner + "Making binary file by listfile L.lst...\r\n" + c.err_tail) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(ws.read("L.bin"), c.image) << c.name;
        EXPECT_EQ(ws.has("L.bin"), c.status == 0) << c.name;  // an image is made only by a build that succeeded
    }
}

// MB names its output after the listing, so full.lst leads to full.bin, which is linked to the
// full device. The open succeeds and the write of the signature, the first field of the first
// record, fails at position 0.
TEST(MakeB, WriteFailuresNameTheFieldAndPosition)
{
    Workspace ws;
    ws.write("a.dat", "abc");
    ws.write("full.lst", "a.dat NO_FILE 01 0 0 0100 0 0 0 ABC\n");
    ::symlink("/dev/full", ws.path("full.bin").c_str());
    auto r = ws.run({"MB", "full.lst"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kBanner +
                         "Making binary file by listfile full.lst...\r\n\r\nCMD 01 'ABC' + a.dat "
                         "\r\nCannot write signature to binfile at 00000000\r\nDone.\r\n");
}

// Output names are derived from the input's name, so an input with the wrong extension can be its
// own output. The command has to find this out before it opens the output, because opening it for
// writing would empty the file.
TEST(Build, RefusesToOverwriteItsInputs)
{
    {
        Workspace ws;
        // A valid listing under the name x.bin. Its image would be called x.bin as well.
        ws.write("x.bin", "a.dat NO_FILE 01 0 0 0 0 0 0 x\n");
        auto r = ws.run({"MB", "x.bin"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(ws.read("x.bin"), "a.dat NO_FILE 01 0 0 0 0 0 0 x\n");
        EXPECT_NE(r.err.find("x.bin would be overwritten by x.bin, nothing done!"), std::string::npos);
    }
    {
        Workspace ws;
        ws.write("L.bin", "precious");
        // The clash is with a file named inside the listing: L.lsc makes L.bin, which is also the
        // command file to be read.
        ws.write("L.lsc", "L.bin NO_FILE\n");
        auto r = ws.run({"M", "L.lsc"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(ws.read("L.bin"), "precious");
    }
    {
        Workspace ws;
        // The same for the extracting tools. The image is called img.lst, the name XB would give
        // its listing, and then img.lsc, the name X would use.
        ws.write("img.lst", example_record());
        auto r = ws.run({"XB", "img.lst"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(ws.read("img.lst"), example_record());
        ws.write("img.lsc", example_record());
        auto x = ws.run({"X", "img.lsc"});
        EXPECT_EQ(x.status, 255);
        EXPECT_EQ(ws.read("img.lsc"), example_record());
    }
}

TEST(Extract, CommandFilesListingAndClosingLine)
{
    Workspace ws;
    const std::string r1 = example_record();
    const std::string r2 = record(2, 0x20240101, 0x0000, "", 0x0001, "");
    const std::string r3 = record(3, 0x20240615, 0x0830, "bad crc", 0x0002, "hello", 0x1111);
    ws.write("IMAGE.BIN", padded("xx" + r1 + r2 + "gap" + r3));
    auto r = ws.run({"X", "IMAGE.BIN"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kBanner +
                         "Extracting IMAGE.BIN to .lsc and .cxx files...\r\n"
                         "Saving commandfile IMAGE.C01... CRC 9DD6 OK Done.\r\n"
                         "Saving commandfile IMAGE.C02... Done.\r\n"
                         "Saving commandfile IMAGE.C03... CRC BAD, read 1111, calculated C362! Done.\r\n"
                         "1024 (1K) bytes processed.\r\nNote: 5 bytes of IMAGE.BIN lie outside its records: M builds "
                         "the records alone and does not give them back.\r\nDone.\r\n");  // "xx" and "gap"
    EXPECT_EQ(ws.read("IMAGE.C01"), r1);
    EXPECT_EQ(ws.read("IMAGE.C02"), r2);
    EXPECT_EQ(ws.read("IMAGE.C03"), record(3, 0x20240615, 0x0830, "bad crc", 0x0002, "hello"));
    EXPECT_EQ(ws.read("IMAGE.lsc"),
              "IMAGE.C01 NO_FILE 01 19991231 2359 0100 00000003 9DD6 9DD6 ABC\n"
              "IMAGE.C02 NO_FILE 02 20240101 0000 0001 00000000 0000 0000 \n"
              "IMAGE.C03 NO_FILE 03 20240615 0830 0002 00000005 1111 C362 bad crc\n");

    // M on the listing, reordered and with a line repeated.
    ws.write("IMAGE.lsc", "IMAGE.C03 x\nIMAGE.C01\nIMAGE.C03\n");
    auto m = ws.run({"M", "IMAGE.lsc"});
    EXPECT_EQ(m.status, 0);
    const std::string fixed3 = record(3, 0x20240615, 0x0830, "bad crc", 0x0002, "hello");
    EXPECT_EQ(ws.read("IMAGE.bin"), padded(fixed3 + r1 + fixed3));
    EXPECT_EQ(m.err, kBanner +
                         "Making binary file by listfile IMAGE.lsc...\r\n"
                         "IMAGE.C03 03 'bad crc' CRC C362 Done.\r\n"
                         "IMAGE.C01 01 'ABC' CRC 9DD6 Done.\r\n"
                         "IMAGE.C03 03 'bad crc' CRC C362 Done.\r\n"
                         "1024 (1K) bytes written to IMAGE.bin.\r\nDone.\r\n");
}

// Positions in these messages count from 1, so the end is reported one past the image's size: 37
// bytes give position 38 and 21 give 22. A cut header ends the run normally, while a cut body
// makes it fail.
TEST(Extract, PrematureEnds)
{
    const std::string ex = example_record();
    {
        Workspace ws;  // cut inside the second header: partial command file, result 0
        // 25 bytes of a whole record and 12 of another, which stop after the first character of
        // the description.
        ws.write("c.bin", ex + ex.substr(0, 12));
        auto r = ws.run({"X", "c.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, kBanner +
                             "Extracting c.bin to .lsc and .cxx files...\r\n"
                             "Saving commandfile c.C01... CRC 9DD6 OK Done.\r\n"
                             "Saving commandfile c.C02... "
                             "\r\nPremature EOF reached while reading c.bin at position 38!\r\n"
                             "36 (0K) bytes processed.\r\nDone.\r\n");
        // The 11 bytes are signature, command number, date, time and description length, 3 + 1 + 4
        // + 2 + 1. The incomplete record gets a file but no line in the listing, so a later M does
        // not pick it up.
        EXPECT_EQ(ws.read("c.C02"), ex.substr(0, 11));  // the partial description is not copied
        EXPECT_EQ(ws.read("c.lsc"), "c.C01 NO_FILE 01 19991231 2359 0100 00000003 9DD6 9DD6 ABC\n");
    }
    {
        Workspace ws;  // cut inside a body: -1, no closing line
        // Ends after the first of three body bytes. The size announced, "3 bytes", is the record's
        // body_len and not what could be read.
        ws.write("c.bin", ex.substr(0, 21));
        auto r = ws.run({"XB", "c.bin"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, kBanner +
                             "Extracting c.bin to .lst and .bxx files...\r\nSaving c.B01 (3 bytes) "
                             "\r\nPremature EOF reached while reading c.bin at position 22!\r\nDone.\r\n");
    }
    {
        Workspace ws;  // an empty image
        ws.write("e.bin", "");
        auto r = ws.run({"XB", "e.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err,
                  kBanner + "Extracting e.bin to .lst and .bxx files...\r\n1 (0K) bytes processed.\r\nDone.\r\n");
        // No record was found, so the listing has no lines.
        EXPECT_EQ(ws.read("e.lst"), "");
    }
}

// The position in the message runs on across command files. The first record takes 25 bytes, so
// the failing first write to w.C02 is reported at 00000019, 25 in hex, and not at 0.
TEST(Extract, WriteFailureCountsEarlierCommandFiles)
{
    Workspace ws;
    const std::string ex = example_record();
    ws.write("w.bin", ex + ex);
    ::symlink("/dev/full", ws.path("w.C02").c_str());
    auto r = ws.run({"X", "w.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kBanner +
                         "Extracting w.bin to .lsc and .cxx files...\r\n"
                         "Saving commandfile w.C01... CRC 9DD6 OK Done.\r\n"
                         "Saving commandfile w.C02... \r\nCannot write signature to cmdfile at 00000019\r\nDone.\r\n");
}

// M checks a command file while it copies it: the signature must come first, and the header and
// body must be complete. Whatever follows the record is left out of the image.
TEST(MakeCommands, EarlyEndAndBrokenCommandFiles)
{
    const std::string ex = example_record();
    struct Case {
        const char* name;
        std::string cmdfile;
        std::string err_tail;
        std::string image;
        int status;
    };
    // 14 bytes end after "ABC", which gives position 15. 21 bytes end inside the body and give
    // 00000016, 22 in hex. The two errors print their position in different forms, decimal and
    // hex.
    const Case cases[] = {
        {"stops after its description", ex.substr(0, 14),
         "c.C01 01 'ABC' \r\nPremature EOF reached while reading c.C01 at position 15!\r\nDone.\r\n", "",
         255},  // an image that lacks records is not made, and no count of it is given
        {"body shorter than body_len", ex.substr(0, 21),
         "c.C01 01 'ABC' \r\nCannot read from cmdfile c.C01 at 00000016\r\nDone.\r\n", "", 255},
        {"no signature", "garbage-garbage-garbage",
         "c.C01 \r\nc.C01 has no valid signature, processing stopped.\r\nDone.\r\n", "", 255},
        {"bytes after the body are ignored", ex + "trailing",
         "c.C01 01 'ABC' CRC 9DD6 Done.\r\n1024 (1K) bytes written to c.bin.\r\nDone.\r\n", padded(ex), 0},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.write("c.C01", c.cmdfile);
        ws.write("c.lsc", "c.C01 NO_FILE 01\n");
        auto r = ws.run({"M", "c.lsc"});
        EXPECT_EQ(r.err, kBanner + "Making binary file by listfile c.lsc...\r\n" + c.err_tail) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(ws.read("c.bin"), c.image) << c.name;
        // The failing rows expect an empty string from the read above, which an empty file would
        // satisfy too, so the absence of the image is checked on its own.
        EXPECT_EQ(ws.has("c.bin"), c.status == 0) << c.name;
    }
}

// Outputs are named from the file's own name and go beside it, in its folder:
// a '.' in a folder ends nothing, and a path that climbs out of the current
// folder writes nothing into it. The listing names its files by their own
// names, and the builders find them beside the listing, from any folder.
// A base name that begins with a '.' keeps it: READ .x makes .x.lst and
// .x.B01, as XB of .x.bin does.
TEST(Names, ABaseNameThatBeginsWithADotKeepsIt)
{
    Workspace ws;
    ws.write("img.bin", example_record());
    ASSERT_EQ(ws.run({"W", "img.bin"}).status, 0);
    auto r = ws.run({"READ", ".x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ws.has(".x.lst"));
    EXPECT_EQ(ws.read(".x.B01"), "abc");
    EXPECT_FALSE(ws.has(".lst"));
    ws.write(".y.bin", example_record());
    ASSERT_EQ(ws.run({"XB", ".y.bin"}).status, 0);
    EXPECT_TRUE(ws.has(".y.lst"));
    EXPECT_EQ(ws.read(".y.B01"), "abc");
}

// Outputs are named from the file's own name and go beside it, in its folder:
// a '.' in a folder ends nothing, and a path that climbs out of the current
// folder writes nothing into it. The listing names its files by their own
// names, and the builders find them beside the listing, from any folder.
TEST(Names, OutputsGoBesideTheInputInItsFolder)
{
    // The folder's name holds a '.', so a program that cut the path at the first one would write
    // v1.lst in the current folder. The subfolder is there to start a build from below.
    Workspace ws;
    ASSERT_EQ(::mkdir(ws.path("v1.2").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(ws.path("v1.2/sub").c_str(), 0755), 0);
    const std::string r1 = example_record();
    const std::string r2 = record(2, 0x20240615, 0x0830, "two", 0x0002, std::string(700, 'b'));
    const std::string image = padded(r1 + r2);
    ws.write("v1.2/img.bin", image);

    auto x = ws.run({"XB", "v1.2/img.bin"});
    EXPECT_EQ(x.status, 0) << x.err;
    // Just files that lie directly in the workspace are seen here; the folder v1.2 and what is in
    // it do not count.
    EXPECT_TRUE(ws.files().empty());  // nothing in the current folder
    EXPECT_EQ(ws.read("v1.2/img.B01"), "abc");
    EXPECT_EQ(ws.read("v1.2/img.B02"), std::string(700, 'b'));
    const std::string listing = ws.read("v1.2/img.lst");
    // A search backwards from position 0 can match at the very start alone, so this says that the
    // listing begins with "img.B01 " and no folder before it.
    EXPECT_EQ(listing.rfind("img.B01 ", 0), 0u) << listing;
    EXPECT_NE(listing.find("\nimg.B02 "), std::string::npos) << listing;

    // From the folder below, through "..": the same names, in v1.2.
    ::unlink(ws.path("v1.2/img.bin").c_str());
    // Runs in v1.2/sub, with the messages sent two folders up into the workspace, where the next
    // line can show them. The image was removed just before, so a copy found in v1.2 comes from
    // this build.
    const int built = ws.shell("cd v1.2/sub && \"$TOLP\" MB ../img.lst >/dev/null 2>../../mb.txt");
    EXPECT_EQ(built, 0) << ws.read("mb.txt");
    EXPECT_EQ(ws.read("v1.2/img.bin"), image);
    // These names would result from cutting "../img.lst" at the second '.' of its "..", and would
    // land in the folder the program was started from.
    EXPECT_FALSE(harness::exists(ws.path("v1.2/sub/..lst")) || harness::exists(ws.path("v1.2/sub/..bin")));

    // The command files of X and M likewise.
    auto c = ws.run({"X", "v1.2/img.bin"});
    // X reads the image that MB has just built, so a failure above carries over to here.
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(harness::exists(ws.path("v1.2/img.lsc")) && harness::exists(ws.path("v1.2/img.C02")));
    ::unlink(ws.path("v1.2/img.bin").c_str());
    auto m = ws.run({"M", "v1.2/img.lsc"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(ws.read("v1.2/img.bin"), image);
    // By now the workspace holds mb.txt, so the test names the two files that a cut at the first
    // '.' would make instead of asking for an empty folder.
    EXPECT_EQ(ws.files().count("v1.lst") + ws.files().count("v1.bin"), 0u);

    // READ's base name may name a folder with a '.' in it.
    auto read = ws.run({"READ", "v1.2/back"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(harness::exists(ws.path("v1.2/back.lst")));
}

// A FIFO named in a listing would hold MB or M in its open for ever: it is
// opened without blocking and refused as no regular file.
TEST(Build, FifoNamedInAListingIsRefused)
{
    Workspace ws;
    ASSERT_EQ(::mkfifo(ws.path("ff").c_str(), 0644), 0);
    ws.write("f.lst", "ff NO_FILE 01 19991231 2359 0100 00000000 0000 0000 ABC\n");
    ws.write("f.lsc", "ff NO_FILE 01\n");
    // If the program hangs, timeout ends it after 20 seconds and gives 124, which fails the
    // comparison with 255 instead of stalling the whole test run.
    EXPECT_EQ(ws.shell("timeout 20 \"$TOLP\" MB f.lst >/dev/null 2>mb.txt"), 255);
    EXPECT_EQ(ws.read("mb.txt"), kBanner +
                                     "Making binary file by listfile f.lst...\r\n\r\nCMD 01 'ABC' + ff \r\nBodyfile ff "
                                     "has no size that can be known: it is no regular file!\r\nDone.\r\n");
    EXPECT_EQ(ws.shell("timeout 20 \"$TOLP\" M f.lsc >/dev/null 2>m.txt"), 255);
    EXPECT_EQ(ws.read("m.txt"),
              kBanner + "Making binary file by listfile f.lsc...\r\nff \r\nff is no regular file!\r\nDone.\r\n");
    EXPECT_FALSE(ws.has("f.bin"));
}

// Stamps in a zone with summer time: XB then MB give back summer and winter
// stamps, the last minute of a year and the first of the next, and the hour
// that is there twice in autumn, all exactly. The hour that spring skips is
// no local time: XB says so and leaves the file's own time, instead of a file
// time that would read back an hour later.
TEST(Stamps, SummerTimeRoundTripsAndItsGapIsTold)
{
    if (!harness::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time zone data";
    const std::pair<std::uint32_t, std::uint16_t> kept[] = {
        {0x20240715, 0x1230}, {0x20240115, 0x0905}, {0x20241231, 0x2359}, {0x20250101, 0x0000}, {0x20241027, 0x0230}};
    std::string image;
    for (int n = 1; n <= 5; ++n) {
        const auto [date, time] = kept[n - 1];
        image += record(n, date, time, "s", 1, std::string(1, static_cast<char>('a' + n)));
    }
    const std::vector<std::string> berlin = {"TZ=Europe/Berlin"};
    Workspace ws;
    ws.write("tz.bin", image);
    ASSERT_EQ(ws.run({"XB", "tz.bin"}, berlin).status, 0);
    ::unlink(ws.path("tz.bin").c_str());
    auto m = ws.run({"MB", "tz.lst"}, berlin);
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_TRUE(ws.read("tz.bin") == padded(image));

    Workspace gap;
    gap.write("gap.bin", record(1, 0x20240331, 0x0230, "gap", 1, "g"));
    auto x = gap.run({"XB", "gap.bin"}, berlin);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_NE(x.err.find("Saving gap.B01 (1 bytes) (stamp 20240331 0230 is no calendar time, file time not set) "),
              std::string::npos)
        << x.err;
    // A time whose digits are no decimal ones (0x0A30, "0A30"), or past the
    // day's end, is no calendar time either; the body is saved all the same.
    for (const std::uint16_t time : {std::uint16_t{0x0A30}, std::uint16_t{0x2400}, std::uint16_t{0x1260}}) {
        Workspace odd;
        odd.write("odd.bin", record(1, 0x20240101, time, "odd", 1, "o"));
        auto r = odd.run({"XB", "odd.bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "(stamp 20240101 %04X is no calendar time, file time not set) ", time);
        EXPECT_NE(r.err.find(stamp), std::string::npos) << r.err;
        EXPECT_EQ(odd.read("odd.B01"), "o");
    }
}

// A record without a body is stamped with the time of the build: the time
// SOURCE_DATE_EPOCH gives, in local time, or the clock's when it is unset or
// empty. A value that is no plain count of seconds is refused before anything
// is made, never replaced by the clock.
TEST(BuildTime, SourceDateEpochStampsRecordsWithoutABody)
{
    struct Case {
        std::vector<std::string> env;
        std::uint32_t date;
        std::uint16_t time;
    } cases[] = {
        {{"SOURCE_DATE_EPOCH=1700000000"}, 0x20231114, 0x2213},
        {{"SOURCE_DATE_EPOCH=1700000000", "TZ=Europe/Berlin"}, 0x20231114, 0x2313},
        {{"SOURCE_DATE_EPOCH=0"}, 0x19700101, 0x0000},
        {{"SOURCE_DATE_EPOCH=253402300799"}, 0x99991231, 0x2359},  // the last minute a stamp holds
    };
    for (const Case& c : cases) {
        Workspace ws;
        ws.write("L.lst", "NO_FILE NO_FILE 02 0 0 0200 0 0 0 none\n");
        auto r = ws.run({"MB", "L.lst"}, c.env);
        EXPECT_EQ(r.status, 0) << c.env[0] << r.err;
        EXPECT_EQ(ws.read("L.bin"), padded(record(2, c.date, c.time, "none", 0x0200, ""))) << c.env[0];
    }

    // Without it, unset or empty, the clock's minute at some moment of the run.
    for (const char* without : {"-SOURCE_DATE_EPOCH", "SOURCE_DATE_EPOCH="}) {
        Workspace ws;
        ws.write("L.lst", "NO_FILE NO_FILE 02 0 0 0200 0 0 0 none\n");
        const time_t before = std::time(nullptr);
        auto r = ws.run({"MB", "L.lst"}, {without});
        const time_t after = std::time(nullptr);
        ASSERT_EQ(r.status, 0) << without << r.err;
        const std::string image = ws.read("L.bin");
        bool one_of_them = false;
        for (time_t t = before; t <= after; ++t) {
            struct tm utc;
            gmtime_r(&t, &utc);
            char stamp[16];
            std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &utc);
            const std::uint32_t date = static_cast<std::uint32_t>(std::stoul(std::string(stamp, 8), nullptr, 16));
            const auto hhmm = static_cast<std::uint16_t>(std::stoul(std::string(stamp + 8, 4), nullptr, 16));
            one_of_them = one_of_them || image == padded(record(2, date, hhmm, "none", 0x0200, ""));
        }
        EXPECT_TRUE(one_of_them) << without;
    }
}

// The value has to be digits from start to end and lie in range. Signs, blanks, a hex prefix, a
// fraction and an exponent are refused, though common number parsers accept several of them.
// 253402300800 is one second past the last minute of the year 9999, and the longest value does not
// fit in 64 bits.
TEST(BuildTime, MalformedSourceDateEpochIsRefusedBeforeAnythingIsMade)
{
    for (const char* bad :
         {"abc", "-1", "+5", " 5", "5 ", "0x10", "1.5", "1e9", "253402300800", "99999999999999999999999"}) {
        Workspace ws;
        ws.write("L.lst", "NO_FILE NO_FILE 02 0 0 0200 0 0 0 none\n");
        auto r = ws.run({"MB", "L.lst"}, {std::string("SOURCE_DATE_EPOCH=") + bad});
        EXPECT_EQ(r.status, 255) << bad;
        // The message repeats the value as it was given, blanks included, and names the accepted
        // range. It follows the "Making binary file" line, and no record is announced before it.
        EXPECT_EQ(r.err, kBanner + "Making binary file by listfile L.lst...\r\n\r\nSOURCE_DATE_EPOCH=" + bad +
                             " is no time: give whole seconds since 1970 (0 to 253402300799)!\r\nDone.\r\n")
            << bad;
        EXPECT_FALSE(ws.has("L.bin")) << bad;
    }
}
