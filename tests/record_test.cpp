// The record format's helpers and the listing line.
#include "image/build.h"
#include "base/names.h"
#include "image/listing_line.h"
#include "image/crc16.h"
#include "image/record.h"
#include "image/stamp.h"
#include "image/test_image.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Starts from zero and takes one byte at a time through the two-argument calculate_crc. The loop
// variable is unsigned char so that bytes from 0x80 up enter as 128 to 255 and not as negative
// numbers.
std::uint16_t crc_of(const std::string& s)
{
    std::uint16_t crc = 0;
    for (unsigned char c : s) crc = calculate_crc(crc, c);
    return crc;
}

}  // namespace

TEST(Crc, CheckValuesAndTable)
{
    // The well-known check value of the CRC-16 with polynomial 0x1021, start 0 and no final
    // inversion. Both the bytewise and the block form are held to it.
    EXPECT_EQ(crc_of("123456789"), 0x31C3);
    EXPECT_EQ(crc_of("abc"), 0x9DD6);
    // The length is given because a plain "\0" literal would make an empty string, which tests
    // nothing. A zero byte on a zero CRC leaves it zero.
    EXPECT_EQ(crc_of(std::string(1, '\0')), 0x0000);
    EXPECT_EQ(crc_of("\x01"), 0x1021);
    EXPECT_EQ(crc_of("\xff\x80"), calculate_crc(calculate_crc(0, 0xFF), 0x80));  // no sign extension
    EXPECT_EQ(crctable[0], 0x0000);
    EXPECT_EQ(crctable[1], 0x1021);
    EXPECT_EQ(crctable[2], 0x2042);
    // Table entries combine by exclusive or: 0x1021 ^ 0x2042 = 0x3063.
    EXPECT_EQ(crctable[3], 0x3063);
    EXPECT_EQ(crctable[255], 0x1EF0);
}

TEST(Crc, BlockEqualsByteByByte)
{
    // Every length around the eight-byte step, from several starting CRCs.
    std::mt19937 rng(5);
    // The generator's seed is fixed, so a failing length fails again with the same bytes.
    std::vector<std::uint8_t> data(100);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::uint16_t start : {0x0000, 0x1234, 0xFFFF})
        for (std::size_t n = 0; n <= data.size(); ++n) {
            // The expected value is rebuilt from the start for each length. Length 0 is included,
            // where the block form must hand back the starting CRC unchanged.
            std::uint16_t bytewise = start;
            for (std::size_t i = 0; i < n; ++i) bytewise = calculate_crc(bytewise, data[i]);
            EXPECT_EQ(calculate_crc(start, data.data(), n), bytewise) << n;
        }
    const std::string check = "123456789";
    EXPECT_EQ(calculate_crc(0, reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x31C3);
}

namespace {

// Every length around the 16-, 64- and 256-byte steps of the carry-less
// paths, at every alignment, from several starting CRCs, and one long block:
// `crc` against the table.
template <class Crc>
void expect_equals_the_table(Crc&& crc)
{
    std::mt19937 rng(9);
    std::vector<std::uint8_t> data(1 << 20);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // The largest reach is 15 + 1100 bytes, well inside the buffer. ASSERT leaves the helper at
    // the first mismatch; otherwise one broken path could print up to 48048 failures.
    for (std::uint16_t start : {0x0000, 0x8001, 0xFFFF})
        for (std::size_t offset = 0; offset < 16; ++offset)
            for (std::size_t n = 100; n <= 1100; ++n)
                ASSERT_EQ(crc(start, data.data() + offset, n), calculate_crc_by_table(start, data.data() + offset, n))
                    << start << " " << offset << " " << n;
    EXPECT_EQ(crc(0x1D0F, data.data(), data.size()), calculate_crc_by_table(0x1D0F, data.data(), data.size()));
}

}  // namespace

// What calculate_crc chooses on this processor.
TEST(Crc, ChosenPathEqualsTheTable)
{
    expect_equals_the_table(
        [](std::uint16_t c, const std::uint8_t* p, std::size_t n) { return calculate_crc(c, p, n); });
}

// Each carry-less path by itself, where the processor can run it; one it
// cannot is reported as skipped, never passed by testing another.
TEST(Crc, FoldingEqualsTheTable)
{
    // GTEST_SKIP returns from the test body, so the comparison below is reached only when the path
    // can run.
    if (!image::crc_path_available(image::CrcPath::folding))
        GTEST_SKIP() << "this processor has no PCLMULQDQ with SSSE3: the folding path is not tested here";
    expect_equals_the_table([](std::uint16_t c, const std::uint8_t* p, std::size_t n) {
        return image::calculate_crc_by(image::CrcPath::folding, c, p, n);
    });
}

TEST(Crc, WideFoldingEqualsTheTable)
{
    if (!image::crc_path_available(image::CrcPath::wide_folding))
        GTEST_SKIP() << "this processor has no VPCLMULQDQ with AVX-512: the wide folding path is not tested here";
    expect_equals_the_table([](std::uint16_t c, const std::uint8_t* p, std::size_t n) {
        return image::calculate_crc_by(image::CrcPath::wide_folding, c, p, n);
    });
}

TEST(Record, ReverseBytes)
{
    // The checks share this buffer and depend on their order: the first call reverses all four
    // bytes, then lengths 1 and 0 must leave that result as it is. The return value is the count
    // that was passed in.
    std::uint8_t b[4] = {0x20, 0x01, 0x03, 0x15};
    EXPECT_EQ(fenk_reverse_bytes(b, 4), 4);
    EXPECT_EQ(std::memcmp(b, "\x15\x03\x01\x20", 4), 0);
    EXPECT_EQ(fenk_reverse_bytes(b, 1), 1);
    EXPECT_EQ(b[0], 0x15);
    EXPECT_EQ(fenk_reverse_bytes(b, 0), 0);
    EXPECT_EQ(std::memcmp(b, "\x15\x03\x01\x20", 4), 0);
}

// The name is cut at the first dot after its first character, counted from the last slash. So
// "A.B.C" gives "A", ".X.BIN" keeps its leading dot, and "..x" is cut at its second dot, leaving
// ".". In "d.x/" nothing follows the slash, so nothing is cut.
TEST(Record, BaseName)
{
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {
        {"IMAGE.BIN", "IMAGE"}, {"IMAGE", "IMAGE"}, {".X.BIN", ".X"}, {"A.B.C", "A"}, {".", "."}, {"..x", "."},
        // The rule applies to the file's own name; the folder is kept whole.
        {"DIR.V2/img.bin", "DIR.V2/img"}, {"../img.bin", "../img"}, {"a.b/.x.bin", "a.b/.x"}, {"/t.d/i", "/t.d/i"},
        {"d.x/", "d.x/"},
    };
    // clang-format on
    for (auto [in, out] : cases) EXPECT_EQ(base::output_base_name(in), out) << in;
}

TEST(Record, JoinRefusesNamesPast254Characters)
{
    // The limit is on the joined length: 250 + 4 = 254 fits, while 251 + 4 and 250 + 5 both make
    // 255 and are refused.
    char out[NAME_SIZE];
    EXPECT_TRUE(base::join_name(out, std::string(250, 'a'), ".lst"));
    EXPECT_EQ(std::strlen(out), 254u);
    EXPECT_FALSE(base::join_name(out, std::string(251, 'a'), ".lst"));
    EXPECT_FALSE(base::join_name(out, std::string(250, 'a'), ".B100"));
}

TEST(Record, FileSizeKeepsPosition)
{
    std::FILE* f = std::tmpfile();
    std::fputs("0123456789", f);
    // Position 4 is neither the start nor the end, so a size taken by seeking without going back
    // would show in the ftell below.
    std::fseek(f, 4, SEEK_SET);
    EXPECT_EQ(fenk_filesize(f), 10);
    EXPECT_EQ(std::ftell(f), 4);
    std::fclose(f);
}

// Stamps hold their decimal digits as hex digits: 0x19991231 is 1999-12-31 and 0x2359 is 23:59, in
// local time. Each change of TZ is followed by tzset, because localtime_r need not look at the
// variable again by itself.
TEST(Record, StampRoundTrip)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    time_t t = 0;
    ASSERT_TRUE(image::stamp_to_time(0x19991231, 0x2359, t));
    struct tm back;
    localtime_r(&t, &back);
    std::uint32_t date = 0;
    std::uint16_t time = 0;
    ASSERT_TRUE(image::make_stamp(t, date, time));
    EXPECT_EQ(date, 0x19991231u);
    EXPECT_EQ(time, 0x2359);
    // A stamp has no seconds, so the time made from one falls on the full minute.
    EXPECT_EQ(back.tm_sec, 0);
    // The years that four digits hold, in local time: the last second of 9999
    // in UTC is already 10000 fourteen hours east.
    EXPECT_TRUE(image::make_stamp(253402300799 - 3600, date, time));  // 9999-12-31 23:59 in Berlin
    EXPECT_EQ(date, 0x99991231u);
    EXPECT_EQ(time, 0x2359);
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    // The first value is already 10000-01-01 13:59:59 in this zone. The negative ones lie before
    // year 0: one by 365 days in UTC, the other by far more.
    for (time_t outside : {time_t{253402300799}, time_t{253402300800}, time_t{299999999999}, time_t{-62198755200},
                           time_t{-62198755200} * 1000})
        EXPECT_FALSE(image::make_stamp(outside, date, time)) << outside;
    EXPECT_EQ(date, 0x99991231u);  // unchanged
    // 0000-01-02 00:00 UTC, which the zone's offset then (-10:29:20) makes the 1st.
    EXPECT_TRUE(image::make_stamp(-62167219200 + 86400, date, time));
    EXPECT_EQ(date, 0x00000101u);
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // In turn: month and day 0, month 13, 31 February, a day digit that is not decimal, hour 24,
    // minute 60. They must be refused, not normalised as mktime would do, which turns 31 February
    // 2023 into 3 March.
    for (auto [d, tm] : {std::pair<std::uint32_t, std::uint16_t>{0, 0},
                         {0x19991301, 0},
                         {0x20230231, 0},
                         {0x1999123A, 0},
                         {0x19991231, 0x2400},
                         {0x19991231, 0x0060}})
        EXPECT_FALSE(image::stamp_to_time(d, tm, t)) << std::hex << d << " " << tm;
    // The environment belongs to the whole process, so the zone set here stays in force for tests
    // that run later.
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(Record, PaddingToTheNextKilobyte)
{
    // The count is rounded up to a multiple of 1024, and one that already is a multiple, 0
    // included, gets no padding.
    for (auto [written, expect] : {std::pair<int, int>{0, 0}, {1025, 2048}, {2048, 2048}, {1, 1024}}) {
        // mkstemp writes the final name into this array, so it must be writable and made anew for
        // each case.
        char name[] = "/tmp/tolp-pad-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        base::OutFile out;
        ASSERT_TRUE(out.open(name));
        // The count is only preset and nothing is written for it, so the file ends up holding the
        // padding alone: for 1025 that is 2048 - 1025 = 1023 bytes.
        base::ByteCount counter = written;
        ASSERT_TRUE(image::write_padding(out, counter));
        ASSERT_TRUE(out.close());
        EXPECT_EQ(counter, expect);
        struct stat st;
        stat(name, &st);
        EXPECT_EQ(st.st_size, expect - written);
        unlink(name);
    }
}

TEST(Record, OutFileReportsAFullDevice)
{
    // Linux's /dev/full opens normally but fails each write with ENOSPC. The failure must show in
    // the write's count and again at close, so a caller that checks only close still learns of it.
    base::OutFile out;
    ASSERT_TRUE(out.open("/dev/full"));
    EXPECT_EQ(out.write("abc", 3), 0u);  // the first write goes through at once
    EXPECT_FALSE(out.close());
}

// A new output has no name until commit; a file that came under its name in
// the meantime is replaced whole, and an abandoned output leaves nothing.
TEST(Record, OutputBatchNamesNewFilesOnlyWhenCommitted)
{
    harness::Workspace ws;
    const std::map<std::string, std::string> made = {{"a.out", "new a"}, {"b.out", "new b"}};
    {
        base::OutputBatch batch;
        base::OutFile a, b;
        ASSERT_TRUE(batch.open(a, ws.path("a.out").c_str()));
        ASSERT_TRUE(batch.open(b, ws.path("b.out").c_str()));
        EXPECT_EQ(a.write("new a", 5), 5u);
        EXPECT_EQ(b.write("new b", 5), 5u);
        EXPECT_TRUE(a.close());
        EXPECT_TRUE(b.close());
        // Both files are written and closed by now, yet the folder must still look empty: closing
        // gives no name, only commit does.
        EXPECT_TRUE(ws.files().empty());
        ws.write("b.out", "other");  // made by someone else meanwhile
        EXPECT_TRUE(batch.commit());
    }
    EXPECT_EQ(ws.files(), made);
    struct stat st;
    ASSERT_EQ(::stat(ws.path("a.out").c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);  // as a new file gets
    {
        // This batch goes out of scope without a commit. The check after the block then expects
        // the two earlier files and no c.out.
        base::OutputBatch batch;
        base::OutFile c;
        ASSERT_TRUE(batch.open(c, ws.path("c.out").c_str()));
        EXPECT_EQ(c.write("lost", 4), 4u);
        EXPECT_TRUE(c.close());
    }  // not committed
    EXPECT_EQ(ws.files(), made);
}

TEST(ListingLine, WriteAndParseBack)
{
    FENK_CMD_STR cmd;
    // Fills in what is not set below, including the source name that appears as NO_FILE in the
    // line.
    image::blank_command(cmd);
    cmd.id = 0x01;
    cmd.date = 0x19991231;
    cmd.time = 0x2359;
    cmd.ver = 0x0100;
    cmd.body_len = 3;
    cmd.read_crc = 0x9DD6;
    cmd.calculated_crc = 0x9DD6;
    std::strcpy(cmd.desc, "two words");
    cmd.desc_len = 9;
    const std::string line = image::listing_line("X.B01", cmd);
    EXPECT_EQ(line, "X.B01 NO_FILE 01 19991231 2359 0100 00000003 9DD6 9DD6 two words\n");

    FENK_CMD_STR back;
    // A different name is put here first, so finding NO_FILE afterwards proves that the parser
    // wrote the field.
    std::strcpy(back.src_file, "kept");
    EXPECT_EQ(fenk_read_cmd_str_b_by_buf(&back, line.c_str()), 0);
    EXPECT_STREQ(back.body_file, "X.B01");
    EXPECT_STREQ(back.src_file, "NO_FILE");
    EXPECT_EQ(back.id, 0x01);
    EXPECT_EQ(back.date, 0x19991231u);
    EXPECT_EQ(back.time, 0x2359);
    EXPECT_EQ(back.ver, 0x0100);
    EXPECT_EQ(back.body_len, 3);
    EXPECT_EQ(back.read_crc, 0x9DD6);
    EXPECT_EQ(back.calculated_crc, 0x9DD6);
    EXPECT_STREQ(back.desc, "two words");
    EXPECT_EQ(back.desc_len, 9);
}

TEST(ListingLine, ParserEdgeCases)
{
    // One struct serves all the cases, so values from an earlier line are still in it when the
    // next is parsed. The short line "only_a_name" must therefore reset id from 5 to 0 and ver
    // from 0x0100 to 0.
    FENK_CMD_STR c;
    fenk_read_cmd_str_by_buf(&c, "NO_FILE NO_FILE 05 19991027 1940 0100 00000000 0000 0000 Stop\r\n");
    EXPECT_STREQ(c.body_file, "NO_FILE");
    EXPECT_STREQ(c.desc, "Stop\r");  // a carriage return stays
    EXPECT_EQ(c.desc_len, 5);

    fenk_read_cmd_str_by_buf(&c, "only_a_name");
    EXPECT_STREQ(c.body_file, "only_a_name");
    EXPECT_EQ(c.id, 0);
    EXPECT_EQ(c.ver, 0);
    EXPECT_EQ(c.desc_len, 0);

    fenk_read_cmd_str_by_buf(&c, "f NO_FILE 1FF 19991027 1940 0100 00000000 0000 0000 d");
    // Only the low eight bits of a wider number are kept: 0x1FF becomes 0xFF.
    EXPECT_EQ(c.id, 0xFF);

    // An extra space moves the description's start, the numbers stay right.
    fenk_read_cmd_str_by_buf(&c, "f NO_FILE 01  19991027 1940 0100 00000000 0000 ABCD text");
    EXPECT_EQ(c.date, 0x19991027u);
    // The description begins after the ninth space. The doubled space uses up one of the nine, so
    // the last CRC column falls into the description, while the numeric scan skips the extra
    // blank.
    EXPECT_STREQ(c.desc, "ABCD text");

    fenk_read_cmd_str_by_buf(&c, "f NO_FILE zz 19991027");
    EXPECT_EQ(c.id, 0);
    EXPECT_EQ(c.date, 0u);  // the scan stops at the first bad column

    const std::string long_desc(200, 'd');
    fenk_read_cmd_str_by_buf(&c, ("f NO_FILE 01 19991027 1940 0100 00000000 0000 0000 " + long_desc).c_str());
    EXPECT_EQ(c.desc_len, 200);
    EXPECT_EQ(std::string(c.desc), long_desc);
}

// Names may have up to 254 characters and descriptions up to 255. The second argument tells of a
// NUL byte in the line, which the C string itself cannot show, since it ends there.
TEST(ListingLine, Problems)
{
    EXPECT_EQ(image::listing_line_problem("a NO_FILE 01 19991027 1940 0100 00000000 0000 0000 x", false),
              LineProblem::none);
    EXPECT_EQ(image::listing_line_problem((std::string(255, 'n') + " NO_FILE 01").c_str(), false),
              LineProblem::name_too_long);
    EXPECT_EQ(image::listing_line_problem(("a " + std::string(255, 'n')).c_str(), false), LineProblem::name_too_long);
    EXPECT_EQ(image::listing_line_problem(("a b c d e f g h i " + std::string(256, 'd')).c_str(), false),
              LineProblem::desc_too_long);
    EXPECT_EQ(image::listing_line_problem(("a b c d e f g h i " + std::string(255, 'd')).c_str(), false),
              LineProblem::none);
    EXPECT_EQ(image::listing_line_problem("a NO_FILE 01", true), LineProblem::nul_byte);
}

TEST(TestImage, TemplateRecordsCarryTheirBodiesCrc)
{
    const auto& t = image::test_template();
    ASSERT_EQ(t.size(), 356u);
    EXPECT_EQ(std::string(t.begin(), t.begin() + 8), "????????");
    EXPECT_EQ(t[355], 0);
    // Walk the eight records at the offsets where the template places them.
    const int starts[] = {8, 74, 160, 194, 227, 261, 294, 324};
    for (int s : starts) {
        // A wrong offset would make the lengths read below meaningless, so the test stops here.
        ASSERT_EQ(std::memcmp(&t[s], SIGNATURE, 3), 0) << s;
        const int L = t[s + 10];
        // The byte at offset 10 is a variable length L that shifts all later fields. The body
        // length is stored low byte first at 13 + L, and its two low bytes are enough for a
        // 356-byte template. The body follows at 17 + L, then its CRC, also low byte first.
        const std::int32_t B = t[s + 13 + L] | t[s + 14 + L] << 8;
        if (B > 0) {
            std::uint16_t crc = 0;
            for (int i = 0; i < B; ++i) crc = calculate_crc(crc, t[s + 17 + L + i]);
            EXPECT_EQ(crc, t[s + 17 + L + B] | t[s + 18 + L + B] << 8) << s;
        }
    }
    std::uint8_t kb[1024];
    image::fill_test_kilobyte(kb, 0);
    // Past the template, each eight-byte cell holds its own offset as seven digits and a NUL. The
    // template ends at 356, in the middle of the cell for 352, so only that cell's second half,
    // "352" and the NUL, remains.
    EXPECT_EQ(std::memcmp(kb + 356, "352\0", 4), 0);
    EXPECT_EQ(std::memcmp(kb + 360, "0000360\0", 8), 0);
    image::fill_test_kilobyte(kb, 63);
    // The offsets count from the start of the image: 63 * 1024 + 1016 = 65528.
    EXPECT_EQ(std::memcmp(kb + 1016, "0065528\0", 8), 0);
    // Later kilobytes have no template at their start. The expected text below is two literals
    // because "\0" followed directly by digits would be read as a longer octal escape.
    image::fill_test_kilobyte(kb, 1);
    // clang-format off
    EXPECT_EQ(std::memcmp(kb, "0001024\0" "0001032\0", 16), 0);
    // clang-format on
}

// A record's body length is a signed 32-bit field: a body file of 2^31 - 1
// bytes is the largest that fits, and no file that is not regular has a size.
TEST(Record, BodyLengthAtItsBound)
{
    // The stat data is filled in by hand, so no huge files are needed. The last size has 100 in
    // its low 32 bits and would pass if it were narrowed before the check.
    const struct {
        off_t size;
        bool fits;
    } sizes[] = {{0, true},          {1, true},           {2147483646, true},
                 {2147483647, true}, {2147483648, false}, {4294967296 + 100, false}};
    for (const auto& c : sizes) {
        struct stat info = {};
        info.st_mode = S_IFREG | 0644;
        info.st_size = c.size;
        std::int32_t len = -1;
        EXPECT_EQ(image::body_length(info, "body", len), c.fits) << c.size;
        if (c.fits) {
            EXPECT_EQ(len, c.size);
        }
    }
    struct stat fifo = {};
    fifo.st_mode = S_IFIFO | 0644;
    std::int32_t len = -1;
    EXPECT_FALSE(image::body_length(fifo, "body", len));
    // A refusal leaves the caller's length as it was.
    EXPECT_EQ(len, -1);
}

// L's and the listings' numeric columns, formatted by hand, are what printf
// makes of them, at every field's extremes and for body lengths of every
// width (a sign, more digits than eight).
TEST(ListingLine, RecordColumnsAreWhatPrintfMakes)
{
    // The sign counts towards the eight places, so -1 gives "-0000001". INT32_MIN is the widest at
    // 11 characters.
    const std::int32_t lengths[] = {0,         1,  7,        9999999,   99999999, 100000000,
                                    INT32_MAX, -1, -1234567, -12345678, INT32_MIN};
    for (std::int32_t len : lengths)
        for (std::uint32_t wide : {0u, 0x19991231u, 0xFFFFFFFFu}) {
            FENK_CMD_STR cmd{};
            // One pattern feeds all the fields through different cuts: 0x19991231 gives id 31,
            // time 2246, ver 1231 and CRCs 1999 and EDCE.
            cmd.id = static_cast<std::uint8_t>(wide);
            cmd.date = wide;
            cmd.time = static_cast<std::uint16_t>(wide >> 3);
            cmd.ver = static_cast<std::uint16_t>(wide);
            cmd.body_len = len;
            cmd.read_crc = static_cast<std::uint16_t>(wide >> 16);
            cmd.calculated_crc = static_cast<std::uint16_t>(~wide);
            // The longest line, with INT32_MIN as its length, takes 44 characters, so nothing is
            // cut off here.
            char expected[64];
            std::snprintf(expected, sizeof expected, "%02X %08lX %04X %04X %08ld %04X %04X ",
                          static_cast<unsigned>(cmd.id), static_cast<unsigned long>(cmd.date),
                          static_cast<unsigned>(cmd.time), static_cast<unsigned>(cmd.ver),
                          static_cast<long>(cmd.body_len), static_cast<unsigned>(cmd.read_crc),
                          static_cast<unsigned>(cmd.calculated_crc));
            char got[image::RECORD_COLUMNS_MAX];
            // The string is bounded by what the call returns, so the columns need no closing NUL.
            EXPECT_EQ(std::string(got, image::format_record_columns(got, cmd)), expected) << len << " " << wide;
        }
}
