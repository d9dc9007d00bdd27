// The command front end, through the built program.
#include "cli/commands.h"
#include "cli/settings.h"
#include "expected.h"
#include "harness.h"
#include "link/bus_state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <dirent.h>
#include <set>
#include <sstream>

using harness::Workspace;

namespace {

using expected::kBanner;

// Spells the usage text out by hand, separately from the program's own table, so that a change of
// wording in the program shows up as a failed comparison here. The empty first entry becomes the
// blank line that separates the usage from the message printed before it.
std::string usage()
{
    // clang-format off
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
    // clang-format on
    std::string s;
    // CR LF closes every line, the last one too, so a test can append or compare further text
    // directly after the result.
    for (const char* l : lines) s += std::string(l) + "\r\n";
    return s;
}

}  // namespace

TEST(Front, NoArgumentsPrintsTheWholeUsageAndNeverTouchesThePort)
{
    Workspace ws;
    // Pins the expected text itself before it is used: 21 lines bring 42 bytes of line ends, the
    // other 999 are characters. An accidental edit of a column above that alters the length stops
    // the test here, not in a long string comparison.
    ASSERT_EQ(usage().size(), 1041u);
    auto r = ws.run({});
    EXPECT_EQ(r.err, kBanner + "No arguments given!\r\n" + usage());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(harness::exists(ws.sim()));  // the exit action was not registered
}

// Covers the commands that cannot do without an argument. RR stands twice because it needs both a
// name and a count, and the lower-case l shows that letter case is settled before the arguments
// are counted.
TEST(Front, TooFewArguments)
{
    // The first entry names its type because the element type of a braced list in a range-for is
    // deduced from it; the bare braces that follow are then converted to that type.
    for (std::vector<std::string> args : {std::vector<std::string>{"L"},
                                          {"W"},
                                          {"R"},
                                          {"X"},
                                          {"M"},
                                          {"XB"},
                                          {"MB"},
                                          {"P"},
                                          {"RR"},
                                          {"RR", "out.bin"},
                                          {"l"}}) {
        Workspace ws;
        auto r = ws.run(args);
        EXPECT_EQ(r.err, kBanner + "Too few arguments given!\r\n" + usage()) << args[0];
        EXPECT_EQ(r.status, 255);
        // The workspace starts empty, so a file found here would mean that the command began its
        // work before it checked its arguments. RR with out.bin is the row where a half-given
        // command could have made its output.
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
    const std::string invalid =
        kBanner + "No valid arguments given!\r\ntolp --help lists the commands and the settings.\r\n";
    const std::string list_missing =
        kBanner + "TOLP contents:\r\n\r\nnone.bin open for read failed!\r\nCause: No such file or directory.\r\n";
    // clang-format off
    const Case cases[] = {
        {{"IX"}, invalid, 255},
        {{"DIRX"}, invalid, 255},
        {{"FOO", "a"}, invalid, 255},
        {{"l", "none.bin"}, list_missing, 255},
        {{"L", "none.bin"}, list_missing, 255},
        {{"xb", "none.bin"}, kBanner + "Extracting none.bin to .lst and .bxx files...\r\n\r\nnone.bin open for read failed!\r\nCause: No such file or directory.\r\nDone.\r\n", 255},
        {{"xB", "none.bin"}, kBanner + "Extracting none.bin to .lst and .bxx files...\r\n\r\nnone.bin open for read failed!\r\nCause: No such file or directory.\r\nDone.\r\n", 255},
        {{"Mb", "none.lst"}, kBanner + "Making binary file by listfile none.lst...\r\n\r\nnone.lst open for read failed!\r\nCause: No such file or directory.\r\nDone.\r\n", 255},
        {{"m", "none.lsc"}, kBanner + "Making binary file by listfile none.lsc...\r\n\r\nnone.lsc open for read failed!\r\nCause: No such file or directory.\r\nDone.\r\n", 255},
        {{"RR", "o.bin", "12x"}, kBanner + "\r\nByte count 12x is not a decimal number, nothing read!\r\n", 255},
        {{"READ", "a.b"}, kBanner + "\r\nBase name a.b holds a '.': give the name without an extension!\r\n", 255},
        {{"WRITE", std::string(251, 'w')}, kBanner + "\r\nBase name " + std::string(251, 'w') + " is too long (at most 250 characters)!\r\n", 255},
    };
    // clang-format on
    for (const auto& c : cases) {
        Workspace ws;
        auto r = ws.run(c.args);
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, c.status) << c.args[0];
    }
}

// A command that needs no port never opens one, not even at its exit: on a
// real port that would claim it from a printer's driver or from another run
// and drive its lines. The simulator's folder is neither made nor touched.
TEST(Front, CommandsWithoutPortNeverOpenOne)
{
    // The M and MB rows name listings that do not exist and NOPE is no command, so runs that fail
    // are covered along with runs that get as far as reading an image. The exit status is left
    // unchecked on purpose: only the traces of a port matter here.
    const std::vector<std::vector<std::string>> runs = {{"L", "img.bin"},  {"X", "img.bin"},   {"XB", "img.bin"},
                                                        {"M", "none.lsc"}, {"MB", "none.lst"}, {"NOPE"}};
    for (const auto& args : runs) {
        Workspace ws;
        ws.write("img.bin", std::string(1024, '\xFF'));
        ws.run(args);
        EXPECT_FALSE(harness::exists(ws.sim())) << args[0];
    }
    // The second round starts with a simulator folder already there, which the first round cannot
    // judge. The recorded data value is 0x0F, not zero, so a run that powered the port down at its
    // exit would be seen to rewrite the line.
    for (const auto& args : runs) {
        Workspace ws;
        ws.module_conf("");
        harness::write_file(ws.sim() + "/port.state", "data 0x0F control 0x04\n");
        ws.write("img.bin", std::string(1024, '\xFF'));
        ws.run(args);
        EXPECT_EQ(harness::read_file(ws.sim() + "/port.state"), "data 0x0F control 0x04\n") << args[0];
        // The test itself puts no chip file in the folder, so one found after the run could only
        // have been made by that run.
        EXPECT_FALSE(harness::exists(ws.sim() + "/socket0.bin")) << args[0];
    }
}

// One name given to MT replaces the default: the image goes to a.bin and no test.bin appears
// beside it.
TEST(Front, OptionalNameOnlyWhenItIsTheOnlyArgument)
{
    {
        Workspace ws;
        auto r = ws.run({"MT", "a.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(ws.has("a.bin"));
        EXPECT_FALSE(ws.has("test.bin"));
    }
}

// An argument a command does not take is refused before anything is done: a
// second name would make an optional-name command use its default name, and
// every other command would leave it unnoticed.
TEST(Front, EveryCommandRefusesArgumentsItDoesNotTake)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"mt", "a.bin", "b"},
                                          {"READ", "keep", "extra"},
                                          {"WRITE", "name", "extra"},
                                          {"TEST", "a.bin", "b", "c"},
                                          {"L", "a.bin", "b"},
                                          {"W", "a.bin", "b"},
                                          {"I", "x"},
                                          {"DIR", "x"},
                                          {"R", "a.bin", "b"},
                                          {"X", "a.bin", "b"},
                                          {"M", "a.lsc", "b"},
                                          {"XB", "a.bin", "b"},
                                          {"MB", "a.lst", "b"},
                                          {"P", "a.bin", "b"},
                                          {"RR", "a.bin", "10", "b"}}) {
        Workspace ws;
        auto r = ws.run(args);
        EXPECT_EQ(r.err, kBanner + "Too many arguments given!\r\n" + usage()) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255) << args[0];
        // Looks for what a run would leave if it had gone ahead, either under the name it was
        // given (a.bin, keep.lst) or under a default name (test.bin, X.lst).
        EXPECT_FALSE(ws.has("test.bin") || ws.has("a.bin") || ws.has("X.lst") || ws.has("keep.lst")) << args[0];
    }
}

TEST(Front, HelpAndVersionGoToStandardOutputAndNeverTouchThePort)
{
    // The profiles as the bus's table holds them, the one a run takes when
    // TOLP_BUS is unset marked.
    std::string profiles;
    const std::size_t count = std::size(devlink::kBusProfiles);
    for (std::size_t i = 0; i < count; ++i)
        profiles += std::string(i == 0           ? ""
                                : i + 1 == count ? " or "
                                                 : ", ") +
                    devlink::kBusProfiles[i].name +
                    (&devlink::kBusProfiles[i] == devlink::BusSettings{}.profile ? " (the default)" : "");
    ASSERT_NE(profiles.find("auto (the default)"), std::string::npos) << profiles;
    for (const char* option : {"--help", "-h"}) {
        Workspace ws;
        auto r = ws.run({option});
        EXPECT_EQ(r.out, kBanner + usage() +
                             "\r\n"
                             "The port: TOLP_PORT=/dev/parportN (ppdev; /dev/parport0 when unset), a base\r\n"
                             "such as 0x378 (direct I/O, as root), or sim:DIR to try every command on the\r\n"
                             "module simulator without hardware.\r\n"
                             "Bus timing: TOLP_BUS=" +
                             profiles +
                             ".\r\n"
                             "tolp --version prints the version; man tolp tells the rest.\r\n")
            << option;
        EXPECT_EQ(r.err, "") << option;
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_FALSE(harness::exists(ws.sim())) << option;
    }
    Workspace ws;
    auto r = ws.run({"--version"});
    EXPECT_EQ(r.out, "tolp " TOLP_VERSION
                     "\nLicence GPL-2.0-or-later: GNU GPL version 2 or later "
                     "<https://www.gnu.org/licenses/old-licenses/gpl-2.0.html>.\nThis is free software: you may change "
                     "and share it. There is NO WARRANTY, to the extent the law allows.\n");
    // The licence it names is the one at the project's root.
    const std::string licence = harness::read_file(TOLP_SOURCE_DIR "/COPYING");
    EXPECT_EQ(licence.find("GNU GENERAL PUBLIC LICENSE"), licence.find_first_not_of(" \t"));
    EXPECT_NE(licence.find("Version 2, June 1991"), std::string::npos);
    EXPECT_NE(licence.find("any later version"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(harness::exists(ws.sim()));
    // Only as the whole command line: anything else is a command word.
    auto extra = ws.run({"--help", "x"});
    EXPECT_EQ(extra.err, kBanner + "No valid arguments given!\r\ntolp --help lists the commands and the settings.\r\n");
    EXPECT_EQ(extra.status, 255);
}

// Compares the two sets in both directions: a command missing from the page fails, and so does a
// page entry for a word that the table does not have.
TEST(Front, TheManPageDescribesEveryCommandOfTheTable)
{
    const std::string page = harness::read_file(TOLP_SOURCE_DIR "/docs/tolp.1");
    const std::size_t from = page.find(".SH COMMANDS\n");
    ASSERT_NE(from, std::string::npos);
    // The section runs from its heading to the next .SH line. The search starts one character on
    // so that it moves past the heading's own start. If COMMANDS were the last section the search
    // would give npos, and substr would simply cut at the end of the page.
    const std::string section = page.substr(from, page.find("\n.SH ", from + 1) - from);
    std::set<std::string> described;
    // Each entry is a .TP line followed by its tag line. The 4 skips the characters of ".TP\n",
    // and the tag line is then split at blanks: for a tag line such as ".BI L name" the macro is
    // .BI and the word kept is L.
    for (std::size_t at = section.find(".TP\n"); at != std::string::npos; at = section.find(".TP\n", at + 1)) {
        std::istringstream entry(section.substr(at + 4, section.find('\n', at + 4) - at - 4));
        std::string macro, word;
        entry >> macro >> word;
        described.insert(word);
    }
    std::set<std::string> table;
    for (std::size_t i = 0; i < command_count; ++i) table.insert(command_table[i].word);
    EXPECT_EQ(described, table);
}

// groff reads the page without a warning, and no two words of its text run
// together (a macro such as .IR joins its arguments without a space, so a
// sentence written after one on the same line becomes one long word).
TEST(Front, TheManPageReadsCleanly)
{
    const std::string page = TOLP_SOURCE_DIR "/docs/tolp.1";
    Workspace ws;
    // -ww turns on all of groff's warnings and -z drops the formatted page, so this run yields
    // diagnostics only. The assertion also fails when groff cannot be run, so the test needs it
    // installed.
    ASSERT_EQ(ws.shell("groff -man -ww -z '" + page + "' 2>warnings.txt"), 0);
    EXPECT_EQ(ws.read("warnings.txt"), "");
    // The -P options go to the terminal driver and turn off escape sequences and overstriking.
    // Without them bold or underlined words would carry extra bytes, and the lengths measured
    // below would be wrong.
    ASSERT_EQ(ws.shell("groff -man -Tascii -P-cbou '" + page + "' >page.txt 2>/dev/null"), 0);
    std::istringstream words(ws.read("page.txt"));
    std::string word, longest;
    while (words >> word)
        if (word.size() > longest.size()) longest = word;
    // A word of 30 characters still passes and one of 31 fails. The longest word is printed with
    // the failure, which leads straight to the place in the page where two words were joined.
    EXPECT_LE(longest.size(), 30u) << longest;
}

// The table says which commands use the port: exactly those report a port that
// cannot be used.
TEST(Front, TheTableTellsWhichCommandsUseThePort)
{
    for (std::size_t i = 0; i < command_count; ++i) {
        const cli::Command& c = command_table[i];
        Workspace ws;
        ws.write("a.bin", std::string(1024, '\xFF'));
        ws.write("dev_size.txt", "1024\n");
        ws.write("test.bin", std::string(1024, '\xFF'));
        ws.write("X.lst", "");
        std::vector<std::string> args = {c.word};
        if (c.takes == cli::Command::Takes::name) args.push_back("a.bin");
        if (c.takes == cli::Command::Takes::name_and_count) args.insert(args.end(), {"o.bin", "4"});
        auto r = ws.run(args, {"TOLP_PORT=nowhere"});
        const bool reported = r.err.find("TOLP_PORT=nowhere is not a port") != std::string::npos;
        EXPECT_EQ(reported, c.uses_port) << c.word << ": " << r.err;
        if (c.uses_port) {
            EXPECT_EQ(r.status, 255) << c.word;
        }
    }
}

// A formatted console message at, one under and one over the size of the
// console's buffer (254 characters and its end) comes out whole, byte for byte.
TEST(Front, MessagesAtTheConsoleBuffersSizeComeOutWhole)
{
    // "\r\n" NAME " open for read failed!\r\n": 26 characters and the name.
    for (std::size_t total : {252u, 253u, 254u, 255u, 256u, 600u}) {
        const std::string name = "no/" + std::string(total - 26 - 3, 'n');
        Workspace ws;
        auto r = ws.run({"L", name});
        const std::string message = "\r\n" + name + " open for read failed!\r\n";
        ASSERT_EQ(message.size(), total);
        EXPECT_EQ(r.err, kBanner + "TOLP contents:\r\n" + message + "Cause: No such file or directory.\r\n") << total;
        EXPECT_EQ(r.status, 255) << total;
    }
}

// The on/off settings take the usual words for both, in any case; anything
// else is refused, never read as off.
TEST(Settings, SwitchWords)
{
    const struct {
        const char* text;
        bool parsed;
        bool on;
    } cases[] = {
        {nullptr, true, false}, {"", true, false},      {"1", true, true},        {"yes", true, true},
        {"ON", true, true},     {"True", true, true},   {"0", true, false},       {"no", true, false},
        {"Off", true, false},   {"FALSE", true, false}, {"2", false, false},      {"y", false, false},
        {" 1", false, false},   {"1 ", false, false},   {"enable", false, false},
    };
    for (const auto& c : cases) {
        // Starts from the opposite of the expected value, so a parser that reports success without
        // storing a result is caught. For refused words the variable is not examined.
        bool on = !c.on;
        // Writing a null character pointer to a stream is undefined, so the unset case needs a
        // text of its own.
        const char* shown = c.text ? c.text : "(unset)";
        EXPECT_EQ(cli::parse_switch(c.text, on), c.parsed) << shown;
        if (c.parsed) {
            EXPECT_EQ(on, c.on) << shown;
        }
    }
    // Through the program: yes shows the rise, as 1 does.
    Workspace ws;
    // No rise is given in the environment, which is why the line says measured. The module
    // information itself goes to standard output, so standard error holds just the banner and this
    // line.
    EXPECT_EQ(ws.run({"I"}, {"TOLP_SHOW_TIMING=yes"}).err, kBanner + "bus: data line rise 1030 ns (measured)\r\n");
}

namespace {

// A fixed environment for the settings' parsers: name=value pairs.
std::vector<std::pair<std::string, std::string>> g_environment;

// Has the shape of getenv: a pointer to the value, or null for a name that is not set. The pointer
// leads into g_environment, so it is good only until the table is next assigned, and the loop has
// to bind by reference, as a copy would be gone on return. Being a plain function it can capture
// nothing, hence the global table.
const char* from_table(const char* name)
{
    for (const auto& [key, value] : g_environment)
        if (key == name) return value.c_str();
    return nullptr;
}

}  // namespace

// The bus's settings, from unset to each refusal; the first refused setting
// in reading order is the one named.
TEST(Settings, BusSettingsParse)
{
    using Env = std::vector<std::pair<std::string, std::string>>;
    // Rows that are refused fill the value fields with placeholders that are not compared. Two of
    // them hold two bad settings and fix the reading order: the bit delay is named before the bus
    // profile, and the timing switch before the rise. The rise 18446744073709551617 is 2 to the
    // 64th plus 1, which would wrap to an acceptable 1 if overflow went unnoticed.
    const struct {
        Env env;
        bool parsed;
        const char* profile;
        // Tells a rise of 0 that was given from one that was not: TOLP_RISE_NS=0 yields true with
        // 0, while an unset or empty variable yields false with 0.
        bool rise_fixed;
        std::uint32_t rise_ns;
        bool show;
        unsigned delay_us;
        const char* message;
    } cases[] = {
        {{}, true, "auto", false, 0, false, 0, ""},
        {{{"TOLP_BUS", ""}, {"TOLP_RISE_NS", ""}}, true, "auto", false, 0, false, 0, ""},
        {{{"TOLP_BUS", "FAST"}, {"TOLP_RISE_NS", "0"}}, true, "fast", true, 0, false, 0, ""},
        {{{"TOLP_BUS", "slow"},
          {"TOLP_RISE_NS", "100000"},
          {"TOLP_SHOW_TIMING", "on"},
          {"TOLP_BIT_DELAY_US", "100000"}},
         // clang-format off
         true, "slow", true, 100000, true, 100000, ""},
        {{{"TOLP_BUS", "quick"}}, false, "", false, 0, false, 0,
         // clang-format on
         "TOLP_BUS=quick is no bus timing: name one of auto, standard, fast, slow, none!"},
        // clang-format off
        {{{"TOLP_RISE_NS", "100001"}}, false, "", false, 0, false, 0,
         // clang-format on
         "TOLP_RISE_NS=100001 is not a number of nanoseconds from 0 to 100000!"},
        // clang-format off
        {{{"TOLP_RISE_NS", "+5"}}, false, "", false, 0, false, 0,
         // clang-format on
         "TOLP_RISE_NS=+5 is not a number of nanoseconds from 0 to 100000!"},
        // clang-format off
        {{{"TOLP_RISE_NS", "5 "}}, false, "", false, 0, false, 0,
         // clang-format on
         "TOLP_RISE_NS=5  is not a number of nanoseconds from 0 to 100000!"},
        // clang-format off
        {{{"TOLP_BIT_DELAY_US", "-1"}, {"TOLP_BUS", "quick"}}, false, "", false, 0, false, 0,
         // clang-format on
         "TOLP_BIT_DELAY_US=-1 is not a number of microseconds from 0 to 100000!"},
        // clang-format off
        {{{"TOLP_SHOW_TIMING", "maybe"}, {"TOLP_RISE_NS", "x"}}, false, "", false, 0, false, 0,
         // clang-format on
         "TOLP_SHOW_TIMING=maybe is neither on nor off: give 1 or 0!"},
        // clang-format off
        {{{"TOLP_BUS", "none"}, {"TOLP_RISE_NS", "18446744073709551617"}}, false, "", false, 0, false, 0,
         // clang-format on
         "TOLP_RISE_NS=18446744073709551617 is not a number of nanoseconds from 0 to 100000!"},
    };
    for (const auto& c : cases) {
        g_environment = c.env;
        devlink::BusSettings s;
        // The 7 serves the accepted rows as well: with the delay unset the result must be 0, so
        // the parser has to store the default and not leave the field as it found it.
        s.line_delay_us = 7;  // a refusal leaves what it was given alone
        std::string message;
        const std::string shown = c.env.empty() ? "(none)" : c.env[0].first + "=" + c.env[0].second;
        // An assertion and not an expectation, because the lines below read through s.profile,
        // which is only known to be set after a parse that succeeded.
        ASSERT_EQ(cli::parse_bus_settings(from_table, s, message), c.parsed) << shown;
        EXPECT_EQ(message, c.message) << shown;
        if (!c.parsed) {
            EXPECT_EQ(s.line_delay_us, 7u) << shown;
            continue;
        }
        EXPECT_STREQ(s.profile->name, c.profile) << shown;
        EXPECT_EQ(s.rise_fixed, c.rise_fixed) << shown;
        EXPECT_EQ(s.rise_ns, c.rise_ns) << shown;
        EXPECT_EQ(s.show_rise, c.show) << shown;
        EXPECT_EQ(s.line_delay_us, c.delay_us) << shown;
    }
}

// TOLP_PORT: device names, bases, sim: folders, and what is no port.
TEST(Settings, PortSettingParse)
{
    using Kind = cli::PortChoice::Kind;
    using Env = std::vector<std::pair<std::string, std::string>>;
    // The limits of a base are pinned from both sides: 0xFFFC passes, as the three addresses after
    // it end at 0xFFFF, and 0xFFFD fails, as it would reach 0x10000. The sign and the blank after
    // 0x are rows of their own because strtoul would accept both. A simulator folder keeps its
    // blanks, so "/tmp/a b" comes back unchanged.
    const struct {
        Env env;
        bool parsed;
        Kind kind;
        const char* path;
        unsigned base;
        bool usb;
        const char* message;
    } cases[] = {
        {{}, true, Kind::ppdev, "/dev/parport0", 0, false, ""},
        {{{"TOLP_PORT", ""}}, true, Kind::ppdev, "/dev/parport0", 0, false, ""},
        // clang-format off
        {{{"TOLP_PORT", "/dev/parport3"}, {"TOLP_ALLOW_USB_PORT", "yes"}}, true, Kind::ppdev, "/dev/parport3", 0, true,
         // clang-format on
         ""},
        {{{"TOLP_PORT", "0x378"}}, true, Kind::direct_io, "", 0x378, false, ""},
        {{{"TOLP_PORT", "0XD010"}}, true, Kind::direct_io, "", 0xD010, false, ""},
        {{{"TOLP_PORT", "0xFFFC"}}, true, Kind::direct_io, "", 0xFFFC, false, ""},
        {{{"TOLP_PORT", "sim:/tmp/a b"}}, true, Kind::simulator, "/tmp/a b", 0, false, ""},
        // clang-format off
        {{{"TOLP_PORT", "0xFFFD"}}, false, Kind::ppdev, "", 0, false,
         // clang-format on
         "TOLP_PORT=0xFFFD is not a port base: give a hexadecimal I/O address such as 0x378."},
        // clang-format off
        {{{"TOLP_PORT", "0x"}}, false, Kind::ppdev, "", 0, false,
         // clang-format on
         "TOLP_PORT=0x is not a port base: give a hexadecimal I/O address such as 0x378."},
        // clang-format off
        {{{"TOLP_PORT", "0x+378"}}, false, Kind::ppdev, "", 0, false,
         // clang-format on
         "TOLP_PORT=0x+378 is not a port base: give a hexadecimal I/O address such as 0x378."},
        // clang-format off
        {{{"TOLP_PORT", "0x 378"}}, false, Kind::ppdev, "", 0, false,
         // clang-format on
         "TOLP_PORT=0x 378 is not a port base: give a hexadecimal I/O address such as 0x378."},
        // clang-format off
        {{{"TOLP_PORT", "0x378g"}}, false, Kind::ppdev, "", 0, false,
         // clang-format on
         "TOLP_PORT=0x378g is not a port base: give a hexadecimal I/O address such as 0x378."},
        // clang-format off
        {{{"TOLP_PORT", "sim:"}}, false, Kind::ppdev, "", 0, false, "TOLP_PORT=sim: names no state folder: use sim:DIR."},
        {{{"TOLP_PORT", "lpt1"}}, false, Kind::ppdev, "", 0, false,
         // clang-format on
         "TOLP_PORT=lpt1 is not a port: use /dev/parportN, a hexadecimal base such as 0x378, or sim:DIR."},
        // clang-format off
        {{{"TOLP_PORT", "/dev/usb/lp0"}}, false, Kind::ppdev, "", 0, false,
         // clang-format on
         "Port /dev/usb/lp0 is a USB printer adapter: it has no port registers and cannot drive the module's bus. "
         "Use a real parallel port (on the mainboard or a PCI/PCIe card)."},
        // clang-format off
        {{{"TOLP_ALLOW_USB_PORT", "sure"}}, false, Kind::ppdev, "", 0, false,
         // clang-format on
         "TOLP_ALLOW_USB_PORT=sure is neither on nor off: give 1 or 0."},
    };
    for (const auto& c : cases) {
        g_environment = c.env;
        cli::PortChoice choice;
        std::string message;
        const std::string shown = c.env.empty() ? "(none)" : c.env[0].first + "=" + c.env[0].second;
        ASSERT_EQ(cli::parse_port_setting(from_table, choice, message), c.parsed) << shown;
        EXPECT_EQ(message, c.message) << shown;
        // After a refusal only the message counts; nothing is expected of the contents of choice.
        if (!c.parsed) continue;
        EXPECT_EQ(choice.kind, c.kind) << shown;
        EXPECT_EQ(choice.path, c.path) << shown;
        EXPECT_EQ(choice.base, c.base) << shown;
        EXPECT_EQ(choice.allow_usb, c.usb) << shown;
    }
}

// TOLP_PROGRESS=lines puts each step of the progress on a line of its own,
// =off leaves only the line that stays; the console is the same otherwise.
TEST(Settings, ProgressOnLinesOrNone)
{
    Workspace ws;
    ws.module_conf("socket1 = empty\n");
    std::string steps;
    for (int k = 1; k <= 128; ++k) steps += std::to_string(k) + "K Read OK\r\n";
    const std::string head = kBanner + "Reading TOLP contents to r.bin...\r\n";
    auto lines = ws.run({"R", "r.bin"}, {"TOLP_PROGRESS=lines"});
    EXPECT_EQ(lines.status, 0);
    EXPECT_EQ(lines.err, head + steps + "Done.\r\n");
    auto off = ws.run({"R", "r.bin"}, {"TOLP_PROGRESS=OFF"});
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.err, head + "128K Read OK\r\nDone.\r\n");
    auto console = ws.run({"R", "r.bin"}, {"TOLP_PROGRESS=console"});
    EXPECT_EQ(console.err, ws.run({"R", "r.bin"}).err);
    EXPECT_NE(console.err.find("\r2K Read OK\r3K Read OK"), std::string::npos);
    // A failure's message after a step: the step stays on its line, and no
    // CR is left that a log would show as an overwritten line.
    ws.module_conf("socket1 = empty\ndies_at_ms = 3000\n");
    auto died = ws.run({"R", "r.bin"}, {"TOLP_PROGRESS=lines"});
    EXPECT_EQ(died.status, 255);
    for (std::size_t at = died.err.find('\r'); at != std::string::npos; at = died.err.find('\r', at + 1))
        EXPECT_EQ(died.err.compare(at, 2, "\r\n"), 0) << died.err;
    auto bad = ws.run({"I"}, {"TOLP_PROGRESS=fancy"});
    EXPECT_EQ(bad.status, 255);
    EXPECT_EQ(bad.err, kBanner + "\r\nTOLP_PROGRESS=fancy is no form of progress: give console, lines or off!\r\n");
}

// Every switch takes the same words: TOLP_SIM_STATS=yes as TOLP_SHOW_TIMING=yes.
// A TOLP_ variable that is no setting is named, with the nearest one, and
// the run goes on.
TEST(Settings, SwitchesAlikeAndUnknownNamesNamed)
{
    Workspace ws;
    auto stats = ws.run({"I"}, {"TOLP_SIM_STATS=yes"});
    EXPECT_EQ(stats.status, 0);
    EXPECT_NE(stats.err.find("sim: reads="), std::string::npos) << stats.err;
    EXPECT_EQ(ws.run({"I"}, {"TOLP_SIM_STATS=no"}).err.find("sim: reads="), std::string::npos);
    auto refused = ws.run({"I"}, {"TOLP_SIM_STATS=maybe"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, kBanner + "\r\nTOLP_SIM_STATS=maybe is neither on nor off: give 1 or 0!\r\n");
    auto typo = ws.run({"I"}, {"TOLP_PROT=/dev/parport1", "TOLP_BUSS=fast"});
    EXPECT_EQ(typo.status, 0);
    EXPECT_EQ(typo.err, kBanner +
                            "TOLP_PROT is no setting of tolp's (did you mean TOLP_PORT?): it is ignored.\r\n"
                            "TOLP_BUSS is no setting of tolp's (did you mean TOLP_BUS?): it is ignored.\r\n");
    // Every name of the key table is known.
    std::vector<std::string> all;
    for (std::size_t i = 0; i < cli::kSettingKeyCount; ++i) all.push_back(std::string(cli::kSettingKeys[i].name) + "=");
    std::vector<char*> env;
    for (std::string& e : all) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_TRUE(cli::unknown_settings(env.data()).empty());
}

// Every variable a run reads is told in the man page.
TEST(Settings, EveryKeyIsInTheManPage)
{
    const std::string page = harness::read_file(TOLP_SOURCE_DIR "/docs/tolp.1");
    // Stops with one clear failure when the page could not be read, before every key is reported
    // as missing.
    ASSERT_FALSE(page.empty());
    for (std::size_t i = 0; i < cli::kSettingKeyCount; ++i)
        EXPECT_NE(page.find(std::string(".B ") + cli::kSettingKeys[i].name + "\n"), std::string::npos)
            << cli::kSettingKeys[i].name;
}

namespace {

// Whether a Markdown page has a heading whose anchor (as GitHub makes one:
// lower case, spaces as hyphens, other punctuation dropped) is `anchor`.
bool has_heading(const std::string& text, const std::string& anchor)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#", 0) != 0) continue;
        std::string slug;
        for (char c : line.substr(line.find_first_not_of('#')))
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
                slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            else if (c == ' ')
                slug += '-';
        if (slug.size() > 1 && slug[0] == '-') slug.erase(0, 1);
        if (slug == anchor) return true;
    }
    return false;
}

}  // namespace

// docs/testing.md's index names each suite in the file that holds it, and
// every suite of tests/ is in it.
TEST(Front, TheTestIndexNamesEverySuiteWhereItIs)
{
    const std::string page = harness::read_file(TOLP_SOURCE_DIR "/docs/testing.md");
    const std::size_t head = page.find("| Behaviour | File | Suites |");
    ASSERT_NE(head, std::string::npos);
    std::set<std::string> indexed;
    for (std::size_t at = page.find('\n', page.find('\n', head) + 1) + 1; page.compare(at, 2, "| ") == 0;
         at = page.find('\n', at) + 1) {
        const std::string row = page.substr(at, page.find('\n', at) - at);
        const std::size_t file_at = row.find("| `") + 3;
        const std::string file = row.substr(file_at, row.find('`', file_at) - file_at);
        if (file.find(".sh") != std::string::npos) continue;  // the kernel test, a CTest of its own
        const std::string source = harness::read_file(TOLP_SOURCE_DIR "/tests/" + file);
        ASSERT_FALSE(source.empty()) << file;
        const std::size_t suites_at = row.rfind("| ", row.size() - 3);
        for (std::size_t q = row.find('`', suites_at); q != std::string::npos; q = row.find('`', q + 1)) {
            const std::size_t end = row.find('`', q + 1);
            const std::string suite = row.substr(q + 1, end - q - 1);
            q = end;
            indexed.insert(suite);
            bool found = false;
            for (const char* form : {"TEST(", "TEST_F(", "TEST_P("})
                found = found || source.find(std::string("\n") + form + suite + ",") != std::string::npos;
            EXPECT_TRUE(found) << suite << " is not in " << file;
        }
    }
    // Every suite of the test sources is indexed.
    if (DIR* d = ::opendir(TOLP_SOURCE_DIR "/tests")) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() < 9 || name.compare(name.size() - 9, 9, "_test.cpp") != 0) continue;
            const std::string source = harness::read_file(TOLP_SOURCE_DIR "/tests/" + name);
            for (const char* form : {"\nTEST(", "\nTEST_F(", "\nTEST_P("})
                for (std::size_t at = source.find(form); at != std::string::npos; at = source.find(form, at + 1)) {
                    const std::size_t from = source.find('(', at) + 1;
                    const std::string suite = source.substr(from, source.find(',', from) - from);
                    EXPECT_EQ(indexed.count(suite), 1u) << suite << " (" << name << ") is not in the index";
                }
        }
        ::closedir(d);
    }
}

// Every page that the README and the docs link to is there, and so is every
// heading that a link names.
TEST(Front, EveryDocumentLinkedIsThere)
{
    int links = 0;
    for (const std::string page : {"README.md", "docs/choices.md", "docs/real-port.md", "docs/timing.md",
                                   "docs/simulator.md", "docs/design.md", "docs/testing.md", "docs/benchmarks.md"}) {
        const std::string text = harness::read_file(TOLP_SOURCE_DIR "/" + page);
        ASSERT_FALSE(text.empty()) << page;
        const std::string folder = page.find('/') == std::string::npos ? "" : page.substr(0, page.rfind('/') + 1);
        for (std::size_t at = text.find("](", 0); at != std::string::npos; at = text.find("](", at + 2)) {
            const std::string target = text.substr(at + 2, text.find(')', at) - at - 2);
            if (target.find("://") != std::string::npos || target[0] == '#') continue;
            ++links;
            const std::string file = TOLP_SOURCE_DIR "/" + folder + target.substr(0, target.find('#'));
            EXPECT_TRUE(harness::exists(file)) << page << " links to " << target;
            if (const std::size_t hash = target.find('#'); hash != std::string::npos) {
                EXPECT_TRUE(has_heading(harness::read_file(file), target.substr(hash + 1)))
                    << page << " links to " << target << ", a heading that page lacks";
            }
        }
    }
    EXPECT_GE(links, 7);
}
