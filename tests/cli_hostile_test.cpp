// Hostile and broken input through the program: extreme names, directories and
// devices given as files, outputs on a full device, unreadable inputs, odd
// listings and command files. Each case ends with a clear message and the
// status its table row gives, and no file that was there before is changed.
#include "expected.h"
#include "harness.h"
#include "image_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using expected::kBanner;
using harness::Workspace;

namespace {

// The 25-byte example record padded to 1024 bytes, which is why a successful XB run on it reports
// "1024 (1K) bytes processed". The "3 bytes", CRC 9DD6 and 'ABC' in the expected texts come from
// this record, so changing the example means changing those texts too.
const std::string kImage = images::padded(images::example_record());
// This name and the next straddle the limit on derived names. 250 letters plus ".bin" make 254
// characters, and so do the outputs ending in ".B01" and ".lst", which are accepted. One letter
// more makes a ".lst" name of 255 characters, which is refused although the image itself exists
// under a name just as long.
const std::string kName254 = std::string(250, 'a') + ".bin";
const std::string kName255 = std::string(251, 'a') + ".bin";
// 3996 letters plus ".bin" make one path component of 4000 characters. Linux file systems commonly
// stop at 255, so the open fails for reading and for writing, and the expected message has to
// carry the whole name uncut.
const std::string kName4000 = std::string(3996, 'b') + ".bin";
// R prints this on standard output even when its output file cannot be opened or written, so both
// failing R cases expect it. It ends in a bare line feed, while the console texts use CR LF. The
// failing RR case expects nothing on standard output.
const std::string kModule = "256K TOLP Device, Socket0: AT17C010 Socket1: AT17C010\n";

// A C++ literal of the bytes, for the message of a failed comparison.
std::string literal(const std::string& s)
{
    std::string out = "\"";
    // Going through unsigned char keeps bytes from 0x80 up positive. As a signed char such a byte
    // would pass the test for control characters as a negative number and print as eight hex
    // digits instead of two.
    for (unsigned char c : s) {
        // clang-format off
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
        // clang-format on
        else if (c < 0x20 || c >= 0x7F) {
            // An escape takes six characters, a backslash, 'x', two digits and two quotes, so with
            // the closing NUL it needs seven of the eight bytes. The two quotes end the literal
            // and open it again: byte 01 followed by 'A' becomes \x01""A, where \x01A would be
            // read as one longer escape.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X\"\"", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// Gives a file in the workspace the example record's date and time. MB takes a record's stamp from
// its body file, not from the date and time columns of the listing. Call it after the file is
// written, since a write sets a new modification time.
void set_time(const Workspace& ws, const std::string& name)
{
    // The two fields are the access and the modification time. The result of the call is not
    // checked, so the file has to exist already for the stamp to take effect.
    struct utimbuf t = {946684740, 946684740};  // 1999-12-31 23:59 UTC
    ::utime(ws.path(name).c_str(), &t);
}

// One row of the table: how to prepare an empty workspace, what to run in it and what must come
// back. A status of 255 is how a shell or a waiting parent sees an exit with -1, since just the
// low eight bits survive.
struct Case {
    const char* what;
    std::function<void(const Workspace&)> setup;
    std::vector<std::string> args;
    int status;
    std::string err;  // the console after the banner
    std::string out;
};

// Builds a record whose length field disagrees with the bytes that follow it. The -1 in the CRC's
// place asks for the calculated CRC, so the length remains the one thing wrong with the record.
std::string image_with_body_len(std::int32_t body_len, const std::string& body)
{
    // With body "abc" the record is still 25 bytes long: 20 up to the body, 3 of body and 2 of
    // CRC. A reader that trusts a larger body_len takes the CRC for body bytes too and runs out at
    // position 26, which is 1A in hex.
    return images::record(1, 0x19991231, 0x2359, "ABC", 0x0100, body, -1, body_len);
}

// A listing line of 35 characters without its line end, so that a case can put a NUL or CR
// directly before or after it. The columns are body file, NO_FILE, command number, date, time,
// version, body length, the two CRCs and the description. The zeros are harmless because MB works
// those values out from the body file.
const std::string kLine = "a.dat NO_FILE 01 0 0 0100 0 0 0 ABC";

// The body a.dat ("abc", stamped) and the listing L.lst.
void body_and_listing(const Workspace& ws, const std::string& listing)
{
    // The body must be there and readable, so that a case which fails does so because of its
    // listing and not because a.dat is missing. Stamping comes after the write that would
    // otherwise reset the time.
    ws.write("a.dat", "abc");
    set_time(ws, "a.dat");
    ws.write("L.lst", listing);
}

// The command file c.C01 (the example record) and the listing L.lsc.
void command_file_and_listing(const Workspace& ws, const std::string& listing)
{
    // The file holds the bare record without padding. M copies it by its own header, so the
    // listing has to give no more than the name.
    ws.write("c.C01", images::example_record());
    ws.write("L.lsc", listing);
}

}  // namespace

TEST(HostileInput, Table)
{
    auto nothing = [](const Workspace&) {};
    // clang-format off
    const Case cases[] = {
        // Names at and past the limits.
        {"254-character image name", [](const Workspace& ws) { ws.write(kName254, kImage); }, {"XB", kName254}, 0,
         "Extracting " + kName254 + " to .lst and .bxx files...\r\nSaving " + std::string(250, 'a') +
             ".B01 (3 bytes) CRC 9DD6 OK, CMD 01 'ABC' Done.\r\n1024 (1K) bytes processed.\r\nDone.\r\n",
         ""},
        {"255-character image name", [](const Workspace& ws) { ws.write(kName255, kImage); }, {"XB", kName255}, 255,
         "Extracting " + kName255 + " to .lst and .bxx files...\r\n\r\nFile name " + std::string(251, 'a') +
             ".lst is too long!\r\nDone.\r\n",
         ""},
        {"4000-character name", nothing, {"L", kName4000}, 255,
         "TOLP contents:\r\n\r\n" + kName4000 + " open for read failed!\r\nCause: File name too long.\r\n", ""},
        {"4000-character output", nothing, {"RR", kName4000, "10"}, 255,
         "Reading 10 bytes to " + kName4000 + "...\r\nReading 10 bytes (0K)...\r\n\r\n" + kName4000 +
             " open for write failed!\r\nCause: File name too long.\r\nDone.\r\n",
         ""},
        {"4000-character base name", nothing, {"READ", std::string(4000, 'c')}, 255,
         "\r\nBase name " + std::string(4000, 'c') + " is too long (at most 250 characters)!\r\n", ""},
        // Names with spaces or a leading '-' are names like any other, but a
        // listing cannot name a file whose name holds a space or a tab.
        {"name with spaces", [](const Workspace& ws) { ws.write("my image.bin", kImage); }, {"L", "my image.bin"}, 0,
         "TOLP contents:\r\n",
         "ID Date     Time Ver  Body_len Rcrc Ccrc Description\n"
         "-------------------------------------------------------------------------------\n"
         "01 19991231 2359 0100 00000003 9DD6 9DD6 ABC\n"},
        {"base name with a space", [](const Workspace& ws) { ws.write("my image.bin", kImage); }, {"XB", "my image.bin"},
         255,
         "Extracting my image.bin to .lst and .bxx files...\r\n\r\nmy image.bin cannot be named in a listing: the "
         "base name holds a space, tab or line break!\r\nDone.\r\n",
         ""},
        {"base name with a tab", [](const Workspace& ws) { ws.write("my\timage.bin", kImage); }, {"X", "my\timage.bin"},
         255,
         "Extracting my\timage.bin to .lsc and .cxx files...\r\n\r\nmy\timage.bin cannot be named in a listing: the "
         "base name holds a space, tab or line break!\r\nDone.\r\n",
         ""},
        {"name with a leading '-'", [](const Workspace& ws) { ws.write("-i.bin", kImage); }, {"L", "-i.bin"}, 0,
         "TOLP contents:\r\n",
         "ID Date     Time Ver  Body_len Rcrc Ccrc Description\n"
         "-------------------------------------------------------------------------------\n"
         "01 19991231 2359 0100 00000003 9DD6 9DD6 ABC\n"},
        {"missing name with spaces", nothing, {"W", "no such.bin"}, 255,
         "Writing no such.bin to TOLP...\r\n\r\nno such.bin open for read failed!\r\nCause: No such file or directory.\r\nDone.\r\n", ""},
        // Refused before the module is read, not after.
        {"READ of a base name with a space", nothing, {"READ", "a b"}, 255,
         "\r\na b.bin cannot be named in a listing: the base name holds a space, tab or line break!\r\n", ""},
        // Directories where files belong.
        {"directory as image", [](const Workspace& ws) { ::mkdir(ws.path("d").c_str(), 0755); }, {"XB", "d"}, 255,
         "Extracting d to .lst and .bxx files...\r\n\r\nd open for read failed!\r\nCause: Is a directory.\r\nDone.\r\n", ""},
        {"directory as listing", [](const Workspace& ws) { ::mkdir(ws.path("d.lst").c_str(), 0755); }, {"MB", "d.lst"},
         255, "Making binary file by listfile d.lst...\r\n\r\nd.lst open for read failed!\r\nCause: Is a directory.\r\nDone.\r\n", ""},
        {"directory as body file",
         [](const Workspace& ws) {
             ::mkdir(ws.path("body").c_str(), 0755);
             ws.write("L.lst", "body NO_FILE 01 0 0 0100 0 0 0 ABC\n");
         },
         {"MB", "L.lst"}, 255,
         "Making binary file by listfile L.lst...\r\n\r\nCMD 01 'ABC' + body \r\nCannot open bodyfile body for "
         "read!\r\nCause: Is a directory.\r\nDone.\r\n",
         ""},
        {"directory as the image to write", [](const Workspace& ws) { ::mkdir(ws.path("d").c_str(), 0755); },
         {"W", "d"}, 255, "Writing d to TOLP...\r\n\r\nd open for read failed!\r\nCause: Is a directory.\r\nDone.\r\n", ""},
        {"directory as the image to send", [](const Workspace& ws) { ::mkdir(ws.path("d").c_str(), 0755); },
         {"P", "d"}, 255, "Sending d to TOLP in passthrough mode...\r\n\r\nd open for read failed!\r\nCause: Is a directory.\r\nDone.\r\n", ""},
        {"directory as the output", [](const Workspace& ws) { ::mkdir(ws.path("d").c_str(), 0755); }, {"R", "d"}, 255,
         "Reading TOLP contents to d...\r\n\r\nd open for write failed!\r\nCause: Is a directory.\r\nDone.\r\n", kModule},
        {"directory as the listing to make",
         [](const Workspace& ws) {
             ws.write("img.bin", kImage);
             ::mkdir(ws.path("img.lst").c_str(), 0755);
         },
         {"XB", "img.bin"}, 255,
         "Extracting img.bin to .lst and .bxx files...\r\nSaving img.B01 (3 bytes) CRC 9DD6 OK, \r\nimg.lst open for "
         "append failed!\r\nDone.\r\n",
         ""},
        // Inputs that cannot be read (as root too: a read of this process's
        // memory at address 0 fails).
        {"unreadable image", nothing, {"XB", "/proc/self/mem"}, 255,
         "Extracting /proc/self/mem to .lst and .bxx files...\r\n\r\nReading /proc/self/mem failed!\r\nDone.\r\n", ""},
        {"unreadable listing", nothing, {"M", "/proc/self/mem"}, 255,
         "Making binary file by listfile /proc/self/mem...\r\n\r\n/proc/self/mem.bin open for write failed!\r\nCause: No such file or directory.\r\nDone.\r\n",
         ""},
        // Outputs on a full device.
        {"image read onto a full device", nothing, {"R", "/dev/full"}, 255,
         "Reading TOLP contents to /dev/full...\r\n\r\nWriting to file /dev/full failed at 0!\r\nCause: No space left on device.\r\nDone.\r\n", kModule},
        {"body files onto a full device",
         [](const Workspace& ws) {
             ws.write("img.bin", kImage);
             ::symlink("/dev/full", ws.path("img.B01").c_str());
         },
         {"XB", "img.bin"}, 255,
         "Extracting img.bin to .lst and .bxx files...\r\nSaving img.B01 (3 bytes) \r\nError writing to "
         "img.B01!\r\nDone.\r\n",
         ""},
        {"listing onto a full device",
         [](const Workspace& ws) {
             ws.write("img.bin", kImage);
             ::symlink("/dev/full", ws.path("img.lsc").c_str());
         },
         {"X", "img.bin"}, 255,
         "Extracting img.bin to .lsc and .cxx files...\r\nSaving commandfile img.C01... CRC 9DD6 OK \r\nError writing "
         "to img.lsc!\r\nDone.\r\n",
         ""},
        // Listings with very long lines, NUL bytes and carriage returns.
        {"very long name column",
         [](const Workspace& ws) { ws.write("L.lst", std::string(5000, 'n') + " NO_FILE 01 0 0 0100 0 0 0 ABC\n"); },
         {"MB", "L.lst"}, 255,
         "Making binary file by listfile L.lst...\r\n\r\nFile name too long in L.lst, line: " + std::string(60, 'n') +
             "...\r\nDone.\r\n",
         ""},
        {"very long description",
         [](const Workspace& ws) {
             ws.write("a.dat", "abc");
             ws.write("L.lst", "a.dat NO_FILE 01 0 0 0100 0 0 0 " + std::string(3000, 'd') + "\n");
         },
         {"MB", "L.lst"}, 255,
         "Making binary file by listfile L.lst...\r\n\r\nDescription longer than 255 characters in L.lst, line: a.dat "
         "NO_FILE 01 0 0 0100 0 0 0 " +
             std::string(28, 'd') + "...\r\nDone.\r\n",
         ""},
        {"NUL byte in a listing",
         [](const Workspace& ws) {
             ws.write("a.dat", "abc");
             ws.write("L.lst", std::string("a.dat NO_FILE 01 0 0 0100 0 0 0 AB\0C\n", 37));
         },
         {"MB", "L.lst"}, 255,
         "Making binary file by listfile L.lst...\r\n\r\nNUL byte in L.lst, line: a.dat NO_FILE 01 0 0 0100 0 0 0 "
         "AB...\r\nDone.\r\n",
         ""},
        {"NUL byte in a command listing",
         [](const Workspace& ws) { ws.write("L.lsc", std::string("c.C01\0 NO_FILE 01\n", 18)); }, {"M", "L.lsc"}, 255,
         "Making binary file by listfile L.lsc...\r\n\r\nNUL byte in L.lsc, line: c.C01...\r\nDone.\r\n", ""},
        // A NUL or CR as the first or last byte of a line and of the file.
        {"NUL as the listing's first byte",
         [](const Workspace& ws) { body_and_listing(ws, std::string("\0", 1) + kLine + "\n"); }, {"MB", "L.lst"}, 255,
         "Making binary file by listfile L.lst...\r\n\r\nNUL byte in L.lst, line: ...\r\nDone.\r\n", ""},
        {"NUL as a line's first byte",
         [](const Workspace& ws) { body_and_listing(ws, kLine + "\n" + std::string("\0", 1) + kLine + "\n"); },
         {"MB", "L.lst"}, 255,
         "Making binary file by listfile L.lst...\r\n\r\nCMD 01 'ABC' + a.dat CRC 9DD6\r\nNUL byte in L.lst, line: "
         "...\r\nDone.\r\n",
         ""},
        {"NUL as a line's last byte",
         [](const Workspace& ws) { body_and_listing(ws, kLine + std::string("\0\n", 2) + kLine + "\n"); },
         {"MB", "L.lst"}, 255,
         "Making binary file by listfile L.lst...\r\n\r\nNUL byte in L.lst, line: " + kLine + "...\r\nDone.\r\n", ""},
        {"NUL as the listing's last byte",
         [](const Workspace& ws) { body_and_listing(ws, kLine + "\n" + kLine + std::string("\0", 1)); },
         {"MB", "L.lst"}, 255,
         "Making binary file by listfile L.lst...\r\n\r\nCMD 01 'ABC' + a.dat CRC 9DD6\r\nNUL byte in L.lst, line: " +
             kLine + "...\r\nDone.\r\n",
         ""},
        // A CR before the name is blank space; one at the very end is the
        // description's, as before a line feed.
        {"CR as a line's first byte",
         [](const Workspace& ws) { body_and_listing(ws, kLine + "\n\r" + kLine + "\n"); }, {"MB", "L.lst"}, 0,
         "Making binary file by listfile L.lst...\r\n\r\nCMD 01 'ABC' + a.dat CRC 9DD6\r\nCMD 01 'ABC' + a.dat CRC "
         "9DD6\r\n1024 (1K) bytes written to L.bin.\r\nDone.\r\n",
         ""},
        {"CR as the listing's last byte",
         [](const Workspace& ws) { body_and_listing(ws, kLine + "\r"); }, {"MB", "L.lst"}, 0,
         "Making binary file by listfile L.lst...\r\n\r\nCMD 01 'ABC\r' + a.dat CRC 9DD6\r\n1024 (1K) bytes written "
         "to L.bin.\r\nNote: 1 descriptions of L.lst end in a CR (the first on line 1), which each keeps as its last character: a listing saved with Windows line ends (CR LF) gives every description one; save it with LF line ends.\r\nDone.\r\n",
         ""},
        {"NUL as a command listing's first byte",
         [](const Workspace& ws) { command_file_and_listing(ws, std::string("\0c.C01 NO_FILE 01\n", 18)); },
         {"M", "L.lsc"}, 255, "Making binary file by listfile L.lsc...\r\n\r\nNUL byte in L.lsc, line: ...\r\nDone.\r\n",
         ""},
        {"NUL as a command listing's last byte",
         [](const Workspace& ws) { command_file_and_listing(ws, std::string("c.C01 NO_FILE 01\nc.C01 NO_FILE 01\0", 34)); },
         {"M", "L.lsc"}, 255,
         "Making binary file by listfile L.lsc...\r\nc.C01 01 'ABC' CRC 9DD6 Done.\r\n\r\nNUL byte in L.lsc, line: "
         "c.C01 NO_FILE 01...\r\nDone.\r\n",
         ""},
        {"CR around a command listing's line",
         [](const Workspace& ws) { command_file_and_listing(ws, "\rc.C01 NO_FILE 01\r"); }, {"M", "L.lsc"}, 0,
         "Making binary file by listfile L.lsc...\r\nc.C01 01 'ABC' CRC 9DD6 Done.\r\n1024 (1K) bytes written to "
         "L.bin.\r\nDone.\r\n",
         ""},
        // A line ended by CR LF keeps its CR as the description's last character.
        {"carriage returns in a listing",
         [](const Workspace& ws) {
             ws.write("a.dat", "abc");
             set_time(ws, "a.dat");
             ws.write("L.lst", "a.dat NO_FILE 01 0 0 0100 0 0 0 ABC\r\n");
         },
         {"MB", "L.lst"}, 0,
         "Making binary file by listfile L.lst...\r\n\r\nCMD 01 'ABC\r' + a.dat CRC 9DD6\r\n1024 (1K) bytes written to "
         "L.bin.\r\nNote: 1 descriptions of L.lst end in a CR (the first on line 1), which each keeps as its last character: a listing saved with Windows line ends (CR LF) gives every description one; save it with LF line ends.\r\nDone.\r\n",
         ""},
        // Command files and images whose body_len is far past their end.
        {"command file with a huge body_len",
         [](const Workspace& ws) {
             ws.write("c.C01", image_with_body_len(0x7FFFFFFF, "abc"));
             ws.write("c.lsc", "c.C01 NO_FILE 01\n");
         },
         {"M", "c.lsc"}, 255,
         "Making binary file by listfile c.lsc...\r\nc.C01 01 'ABC' \r\nCannot read from cmdfile c.C01 at "
         "0000001A\r\nDone.\r\n",
         ""},
        {"image with a huge body_len", [](const Workspace& ws) { ws.write("img.bin", image_with_body_len(0x7FFFFFFF, "abc")); },
         {"X", "img.bin"}, 255,
         "Extracting img.bin to .lsc and .cxx files...\r\nSaving commandfile img.C01... \r\nPremature EOF reached "
         "while reading img.bin at position 26!\r\nDone.\r\n",
         ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        Workspace ws;
        c.setup(ws);
        const auto before = ws.files();
        auto r = ws.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, kBanner + c.err) << c.what << "\n" << literal(r.err);
        EXPECT_EQ(r.out, c.out) << c.what << "\n" << literal(r.out);
        const auto after = ws.files();
        for (const auto& [name, bytes] : before) {
            auto it = after.find(name);
            EXPECT_TRUE(it != after.end() && it->second == bytes) << c.what << ": " << name << " was changed";
        }
    }
}
