// The command front end, through the built program.
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

using harness::Workspace;

namespace {

using expected::kBanner;

std::string usage()
{
    const char* lines[] = {
        "",
        "Usage:",
        "     TOLP <parameters> ",
        "",
        "  parameters:",
        "",
        "     DIR                       (view TOLP contents)",
        "     READ  [basename]          (read and extract TOLP to basename.lst+bodies)",
        "     WRITE [basename]          (make bin & write basename.lst+bodies to TOLP)",
        "     I                         (TOLP Info)",
        "     L     bin_file_name       (List bin-file contents)",
        "     R     bin_file_name       (read TOLP to bin-file)",
        "     W     bin_file_name       (write bin-file to TOLP)",
        "     X     bin_file_name       (extract bin to lsc-file+commands)",
        "     M     lsc_file_name       (make bin-file by lsc-file)",
        "     XB    bin_file_name       (extract bin to bodies and lst-file)",
        "     MB    lst_file_name       (make bin-file by lst-file and bodies)",
        "     MT    [bin_file_name]     (makes test-bin, default is TEST.BIN)",
        "     P     bin_file_name       (sends bin-file to TOLP in passthrough mode)",
        "     RR    bin_file_name bytes (reads from TOLP 10-pin-connector to file)",
        "     TEST  [bin_file_name]     (compares TOLP 10-pin-read data to file)",
    };
    std::string s;
    for (const char* l : lines) s += std::string(l) + "\r\n";
    return s;
}

}  // namespace

TEST(Front, NoArgumentsPrintsTheWholeUsageAndNeverTouchesThePort)
{
    Workspace ws;
    ASSERT_EQ(usage().size(), 1041u);
    auto r = ws.run({});
    EXPECT_EQ(r.err, kBanner + "No arguments given!\r\n" + usage());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(harness::exists(ws.sim()));  // the exit action was not registered
}

TEST(Front, TooFewArguments)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"L"}, {"W"}, {"R"}, {"X"}, {"M"}, {"XB"},
                                          {"MB"}, {"P"}, {"RR"}, {"RR", "out.bin"}, {"l"}}) {
        Workspace ws;
        auto r = ws.run(args);
        EXPECT_EQ(r.err, kBanner + "Too few arguments given!\r\n" + usage()) << args[0];
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(ws.files().empty());
    }
}

TEST(Front, CommandWordsAndCase)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const std::string invalid = kBanner + "No valid arguments given!\r\n";
    const std::string list_missing = kBanner + "TOLP contents:\r\n\r\nnone.bin open for read failed!\r\n";
    const Case cases[] = {
        {{"IX"}, invalid, 255},
        {{"DIRX"}, invalid, 255},
        {{"FOO", "a"}, invalid, 255},
        {{"l", "none.bin"}, list_missing, 255},
        {{"L", "none.bin"}, list_missing, 255},
        {{"xb", "none.bin"}, kBanner + "Extracting none.bin to .lst and .bxx files...\r\n\r\nnone.bin open for read failed!\r\nDone.\r\n", 255},
        {{"xB", "none.bin"}, kBanner + "Extracting none.bin to .lst and .bxx files...\r\n\r\nnone.bin open for read failed!\r\nDone.\r\n", 255},
        {{"Mb", "none.lst"}, kBanner + "Making binary file by listfile none.lst...\r\n\r\nnone.lst open for read failed!\r\nDone.\r\n", 255},
        {{"m", "none.lsc"}, kBanner + "Making binary file by listfile none.lsc...\r\n\r\nnone.lsc open for read failed!\r\nDone.\r\n", 255},
        {{"RR", "o.bin", "12x"}, kBanner + "\r\nByte count 12x is not a decimal number, nothing read!\r\n", 255},
        {{"READ", "a.b"}, kBanner + "\r\nBase name a.b holds a '.': give the name without an extension!\r\n", 255},
        {{"WRITE", std::string(251, 'w')}, kBanner + "\r\nBase name " + std::string(251, 'w') + " is too long (at most 250 characters)!\r\n", 255},
    };
    for (const auto& c : cases) {
        Workspace ws;
        auto r = ws.run(c.args);
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, c.status) << c.args[0];
    }
}

TEST(Front, UnknownWordStillPowersTheModuleDown)
{
    Workspace ws;
    ws.module_conf("");
    harness::write_file(ws.sim() + "/port.state", "data 0x0F control 0x04\n");
    auto r = ws.run({"NOPE"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(harness::read_file(ws.sim() + "/port.state"), "data 0x00 control 0x04\n");
}

TEST(Front, OptionalNameOnlyWhenItIsTheOnlyArgument)
{
    {
        Workspace ws;
        auto r = ws.run({"MT", "a.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(ws.has("a.bin"));
        EXPECT_FALSE(ws.has("test.bin"));
    }
    {
        Workspace ws;
        auto r = ws.run({"mt", "a.bin", "b"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(ws.has("test.bin"));
        EXPECT_FALSE(ws.has("a.bin"));
    }
}
