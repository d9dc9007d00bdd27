#include "cli/commands.h"

#include "backside/backside.h"
#include "base/console.h"
#include "image/tools.h"
#include "link/probe.h"
#include "transfer/transfer.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

// The version macro must expand to a string literal, as it is joined to its neighbours. The
// header's extern declaration gives this const array external linkage.
const char bannertxt[] = "TOLP Manager " TOLP_VERSION " for Linux\r\n";

namespace {

using Takes = cli::Command::Takes;
using cli::Call;

constexpr const char* kDefaultBase = "X";

// A command that ends with "Done." whatever its worker's result.
int done(int ret)
{
    // The worker has already run when this prints, since its call is the argument of done.
    cprf("Done.\r\n");
    return ret;
}

// RR's count: a decimal number, the whole argument, that fits 32 bits.
enum class Count { ok, no_number, out_of_range };
// count is set only for Count::ok. The whole-argument test comes before the range test, so
// "99999999999x" is no_number while "2147483648" is out_of_range; "-5" is ok here and left to the
// caller to refuse.
Count parse_count(const char* text, std::int32_t& count)
{
    // strtoll sets errno on overflow but never clears it, so an older ERANGE would otherwise
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0') return Count::no_number;
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return Count::out_of_range;
    count = static_cast<std::int32_t>(v);
    return Count::ok;
}

int run_dir(const Call&) { return transfer::list_directory(); }
int run_read(const Call& c) { return transfer::read_to_listing(c.optional_name ? c.optional_name : kDefaultBase); }
int run_write(const Call& c) { return transfer::write_from_listing(c.optional_name ? c.optional_name : kDefaultBase); }
int run_info(const Call&)
{
    // The size file is this command's one output: without it, I failed.
    const devlink::Probe found = devlink::probe();
    return found.size > 0 && !found.unidentified && found.size_file ? 0 : -1;
}

int run_list(const Call& c)
{
    cprf("TOLP contents:\r\n");
    return fenk_list(c.name);
}

int run_read_image(const Call& c)
{
    cprf("Reading TOLP contents to %s...\r\n", c.name);
    return done(fenk_read_tolp(c.name));
}

int run_write_image(const Call& c)
{
    cprf("Writing %s to TOLP...\r\n", c.name);
    return done(fenk_write_to_tolp(c.name));
}

int run_split_commands(const Call& c)
{
    cprf("Extracting %s to .lsc and .cxx files...\r\n", c.name);
    return done(fenk_extract(c.name));
}

int run_build_from_commands(const Call& c)
{
    cprf("Making binary file by listfile %s...\r\n", c.name);
    return done(fenk_makebin(c.name));
}

int run_split_bodies(const Call& c)
{
    cprf("Extracting %s to .lst and .bxx files...\r\n", c.name);
    return done(fenk_extractb(c.name));
}

int run_build_from_bodies(const Call& c)
{
    cprf("Making binary file by listfile %s...\r\n", c.name);
    return done(fenk_makebinb(c.name));
}

int run_make_test(const Call& c)
{
    // TEST falls back on the same name, so MT and then TEST, both without a name, work on one
    // file.
    const char* file = c.optional_name ? c.optional_name : cli::kDefaultTestFile;
    cprf("Writing test data to %s...\r\n", file);
    return done(fenk_make_testbin(file));
}

int run_passthrough(const Call& c)
{
    cprf("Sending %s to TOLP in passthrough mode...\r\n", c.name);
    return done(fenk_send_to_passthrough(c.name));
}

int run_read_raw(const Call& c)
{
    std::int32_t count = 0;
    const Count parsed = parse_count(c.count, count);
    if (parsed == Count::no_number) {
        cprf("\r\nByte count %s is not a decimal number, nothing read!\r\n", c.count);
        return -1;
    }
    if (parsed == Count::out_of_range) {
        cprf("\r\nByte count %s is out of range (0 to %ld), nothing read!\r\n", c.count, static_cast<long>(INT32_MAX));
        return -1;
    }
    // A negative count would be read as a count of about four thousand million.
    if (count < 0) {
        cprf("\r\nByte count %s is not a positive number, nothing read!\r\n", c.count);
        return -1;
    }
    cprf("Reading %ld bytes to %s...\r\n", static_cast<long>(count), c.name);
    // Here count is 0 to 2147483647, so the cast keeps its value; the refusals above return
    // without "Done."
    return done(fenk_read_raw(c.name, static_cast<std::uint32_t>(count)));
}

int run_test(const Call& c)
{
    const char* file = c.optional_name ? c.optional_name : cli::kDefaultTestFile;
    cprf("Testing TOLP back side and Comparing contents to %s...\r\n", file);
    return done(fenk_read_and_compare_with(file));
}

// One row a command, as the usage text lists them.
// clang-format off
constexpr cli::CommandEntry kEntries[] = {
    {{"DIR", "", "view TOLP contents", Takes::nothing, true, false, true}, run_dir},
    {{"READ", "[basename]", "read and extract TOLP to basename.lst+bodies", Takes::optional_name, true, false, false}, run_read},
    {{"WRITE", "[basename]", "make bin & write basename.lst+bodies to TOLP", Takes::optional_name, true, false, false}, run_write},
    {{"I", "", "TOLP Info", Takes::nothing, true, false, false}, run_info},
    {{"L", "bin_file_name", "List bin-file contents", Takes::name, false, false, true}, run_list},
    {{"R", "bin_file_name", "read TOLP to bin-file", Takes::name, true, true, false}, run_read_image},
    {{"W", "bin_file_name", "write bin-file to TOLP", Takes::name, true, false, false}, run_write_image},
    {{"X", "bin_file_name", "extract bin to lsc-file+commands", Takes::name, false, false, false}, run_split_commands},
    {{"M", "lsc_file_name", "make bin-file by lsc-file", Takes::name, false, false, false}, run_build_from_commands},
    {{"XB", "bin_file_name", "extract bin to bodies and lst-file", Takes::name, false, false, false}, run_split_bodies},
    {{"MB", "lst_file_name", "make bin-file by lst-file and bodies", Takes::name, false, false, false}, run_build_from_bodies},
    {{"MT", "[bin_file_name]", "makes test-bin, default is TEST.BIN", Takes::optional_name, true, true, false}, run_make_test},
    {{"P", "bin_file_name", "sends bin-file to TOLP in passthrough mode", Takes::name, true, false, false}, run_passthrough},
    {{"RR", "bin_file_name bytes", "reads from TOLP 10-pin-connector to file", Takes::name_and_count, true, true, false},
     run_read_raw},
    {{"TEST", "[bin_file_name]", "compares TOLP 10-pin-read data to file", Takes::optional_name, true, false, false}, run_test},
};
// clang-format on

constexpr std::array<cli::Command, std::size(kEntries)> commands_of_entries()
{
    std::array<cli::Command, std::size(kEntries)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kEntries[i].command;
    return out;
}
constexpr auto kCommands = commands_of_entries();

// The usage text: a head, then one line per command of the table, its word and
// arguments in columns of 6 and 20 characters.
constexpr const char* kUsageHead = "\r\nUsage:\r\n     TOLP <parameters> \r\n\r\n  parameters:\r\n\r\n";
constexpr std::size_t kWordColumn = 6;
constexpr std::size_t kArgsColumn = 20;

// Writes the usage text into out (when given) and returns its length.
constexpr std::size_t format_usage(char* out)
{
    std::size_t n = 0;
    auto put = [&](const char* s, std::size_t width) {
        std::size_t len = 0;
        for (; s[len]; ++len)
            if (out) out[n + len] = s[len];
        for (std::size_t i = len; i < width; ++i)
            if (out) out[n + i] = ' ';
        n += len < width ? width : len;
    };
    put(kUsageHead, 0);
    for (const cli::Command& c : kCommands) {
        put("     ", 0);
        put(c.word, kWordColumn);
        put(c.args, kArgsColumn);
        put("(", 0);
        put(c.what, 0);
        put(")\r\n", 0);
    }
    return n;
}

constexpr std::size_t kUsageLength = format_usage(nullptr);
// An edit of the table that changes the text's length stops the build here until the number is
// updated.
static_assert(kUsageLength == 1041, "the usage text is 1,041 characters");

constexpr std::array<char, kUsageLength + 1> make_usage()
{
    // The zero fill supplies the terminating NUL in the extra element, as format_usage writes
    // none.
    std::array<char, kUsageLength + 1> text{};
    format_usage(text.data());
    return text;
}
constexpr auto kUsage = make_usage();

void upcase(std::string& word)
{
    for (char& c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

}  // namespace

const cli::CommandEntry* cli::find_command(std::string word)
{
    // The table's words are in upper case and compared whole, so "rr" finds RR and not R, and an
    // empty word finds nothing.
    upcase(word);
    for (const CommandEntry& e : kEntries)
        if (word == e.command.word) return &e;
    return nullptr;
}

const char* const usagetxt = kUsage.data();
const cli::Command* const command_table = kCommands.data();
const std::size_t command_count = kCommands.size();
