#include "cli/commands.h"

#include "backside/backside.h"
#include "base/console.h"
#include "base/interrupt.h"
#include "cli/port_select.h"
#include "cli/settings.h"
#include "image/tools.h"
#include "link/bus.h"
#include "link/lines.h"
#include "link/memory.h"
#include "link/probe.h"
#include "platform/port.h"
#include "transfer/transfer.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

const char bannertxt[] = "TOLP Manager " TOLP_VERSION " for Linux\r\n";

namespace {

// After the usage text of --help: what a new user needs next.
constexpr const char* kHelpMore =
    "\r\n"
    "The port: TOLP_PORT=/dev/parportN (ppdev; /dev/parport0 when unset), a base\r\n"
    "such as 0x378 (direct I/O, as root), or sim:DIR to try every command on the\r\n"
    "module simulator without hardware. Bus timing: TOLP_BUS=standard (the\r\n"
    "default), fast, slow or none.\r\n"
    "tolp --version prints the version; man tolp tells the rest.\r\n";
constexpr const char* kHelpPointer = "tolp --help lists the commands and the settings.\r\n";

using Takes = Command::Takes;

// What a worker gets of the command line.
struct Call {
    const char* name;           // the first argument, or "" when there is none
    const char* optional_name;  // the first argument when it is the only one, or nullptr
    const char* count;          // RR's second argument
};

constexpr const char* kDefaultBase = "X";
constexpr const char* kDefaultTestFile = "test.bin";

// A command that ends with "Done." whatever its worker's result.
int done(int ret)
{
    cprf("Done.\r\n");
    return ret;
}

// RR's count: a decimal number, the whole argument, that fits 32 bits.
enum class Count { ok, no_number, out_of_range };
Count parse_count(const char* text, std::int32_t& count)
{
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
    const char* file = c.optional_name ? c.optional_name : kDefaultTestFile;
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
    return done(fenk_read_raw(c.name, static_cast<std::uint32_t>(count)));
}

int run_test(const Call& c)
{
    const char* file = c.optional_name ? c.optional_name : kDefaultTestFile;
    cprf("Testing TOLP back side and Comparing contents to %s...\r\n", file);
    return done(fenk_read_and_compare_with(file));
}

struct Entry {
    Command command;
    int (*run)(const Call&);
};

constexpr Entry kEntries[] = {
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

constexpr std::array<Command, std::size(kEntries)> commands_of_entries()
{
    std::array<Command, std::size(kEntries)> out{};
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
    for (const Command& c : kCommands) {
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
static_assert(kUsageLength == 1041, "the usage text is 1,041 characters");

constexpr std::array<char, kUsageLength + 1> make_usage()
{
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

const Entry* find_command(std::string word)
{
    upcase(word);
    for (const Entry& e : kEntries)
        if (word == e.command.word) return &e;
    return nullptr;
}

// The exit action of every run past the argument check, also an interrupted
// one: a page still programming is let finish, the module is powered down, the
// terminal mode of P is given back and the port closed (the simulator saves
// its state then). It runs once: at the end of cli::run, so that a port that
// could not be closed fails the run, or at exit for any other way out.
//
// It acts only on a port that this run opened: a command that needs no port
// (L, X, M, XB, MB, an unknown word) never claims one, so it never drives a
// printer's lines on that port nor cuts into another run that holds it.
bool g_exit_action_done = false;

bool finish_with_port()
{
    if (g_exit_action_done) return true;
    g_exit_action_done = true;
    base::interrupt_stopping();
    bool port_worked = true;
    if (platform::Port* port = platform::port_current()) {
        const bool page_in_cycle = devlink::write_cycle_pending();
        try {
            devlink::finish_write_cycle();
            devlink::module_powerdown();
        } catch (const platform::PortFailure& failure) {
            cprf("\r\n%s\r\n", failure.message.c_str());
            port_worked = false;
        }
        // A port that failed took none of that: its one best-effort write of
        // data 0, after the longest write cycle when a page may still be
        // programming (cutting its power would tear it).
        if (port->failed()) {
            if (page_in_cycle) port->wait_ms(devlink::LONGEST_WRITE_CYCLE_MS);
            port->power_off_now();
        }
    }
    platform::terminal_keys_end();
    return platform::port_shutdown() && port_worked;
}

void exit_action() { finish_with_port(); }

// The bus's settings, for a command that uses the port: the run's bus
// begins from them, or the run is refused.
bool start_bus_from_settings()
{
    devlink::BusSettings settings;
    std::string message;
    if (!cli::parse_bus_settings(cli::from_environment, settings, message)) {
        cprf("\r\n%s\r\n", message.c_str());
        return false;
    }
    devlink::start_bus(settings);
    return true;
}

// Whether `output` is the file that standard output writes to (a pipe, a
// file, a terminal), where the run's output then goes. /dev/null, which
// keeps nothing, does not count.
bool is_standard_output(const char* output)
{
    struct stat named, out;
    if (::stat(output, &named) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) return false;
    if (named.st_dev != out.st_dev || named.st_ino != out.st_ino) return false;
    return !S_ISCHR(out.st_mode) || ::isatty(STDOUT_FILENO);
}

// Standard output that could not be written is lost output: the run failed.
bool standard_output_written()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    cprf("\r\nWriting to standard output failed: %s!\r\n", std::strerror(errno));
    return false;
}

int run_command(int argc, char** argv, bool stdout_was_open)
{
    const Entry* entry = find_command(argv[1]);
    if (!entry) {
        cprf("No valid arguments given!\r\n%s", kHelpPointer);
        return -1;
    }
    const Takes takes = entry->command.takes;
    if ((takes == Takes::name && argc < 3) || (takes == Takes::name_and_count && argc < 4)) {
        cprf("Too few arguments given!\r\n%s", usagetxt);
        return -1;
    }
    // One rule for every command: an argument it does not take is refused,
    // never ignored (a second name would make an optional-name command use
    // its default name; `W a b` would write a and leave b unnoticed).
    const int takes_at_most = takes == Takes::nothing ? 0 : takes == Takes::name_and_count ? 2 : 1;
    if (argc - 2 > takes_at_most) {
        cprf("Too many arguments given!\r\n%s", usagetxt);
        return -1;
    }
    // Its listing would go nowhere: refused, as ls and cat fail there.
    if (entry->command.lists && !stdout_was_open) {
        cprf("\r\nStandard output is closed: the listing would be lost!\r\n");
        return -1;
    }
    if (entry->command.uses_port && !start_bus_from_settings()) return -1;
    Call call;
    call.name = argc >= 3 ? argv[2] : "";
    // An optional name counts only when it is the only argument after the word.
    call.optional_name = argc == 3 ? argv[2] : nullptr;
    call.count = argc >= 4 ? argv[3] : "";
    if (entry->command.name_is_output) {
        const char* output = argc >= 3 ? argv[2] : kDefaultTestFile;  // MT's default
        if (is_standard_output(output)) standard_output_to_console();
    }
    return entry->run(call);
}

// --help, -h and --version: what a user asks of any program, on standard output.
bool run_program_option(const char* arg, int& status)
{
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        stdout_write(bannertxt, std::strlen(bannertxt));
        stdout_write(usagetxt, kUsageLength);
        stdout_write(kHelpMore, std::strlen(kHelpMore));
    } else if (std::strcmp(arg, "--version") == 0) {
        const char version[] = "tolp " TOLP_VERSION "\n";
        stdout_write(version, std::strlen(version));
    } else {
        return false;
    }
    status = std::fflush(stdout) == 0 ? 0 : -1;
    return true;
}

}  // namespace

const char* const usagetxt = kUsage.data();
const Command* const command_table = kCommands.data();
const std::size_t command_count = kCommands.size();

int cli::run(int argc, char** argv)
{
    const bool stdout_was_open = base::standard_descriptors_open();
    // Without TZ the C library checks /etc/localtime again at every time
    // conversion (a stat a record in XB); named once, it is read once.
    ::setenv("TZ", ":/etc/localtime", 0);
    if (int status = 0; argc == 2 && run_program_option(argv[1], status)) return status;
    base::interrupt_install();
    base::fatal_signals_install([] {
        if (platform::Port* p = platform::port_current()) p->power_off_now();
    });
    platform::port_set_opener(cli::open_selected_port);
    cprf("%s", bannertxt);
    if (argc < 2) {
        cprf("No arguments given!\r\n%s", usagetxt);
        return -1;
    }
    std::atexit(exit_action);
    int signo = 0;
    int ret = 0;
    try {
        ret = run_command(argc, argv, stdout_was_open);
        // A signal that came after the last interruption point, or that cut a
        // blocked read short: the work may not be whole. One that came while
        // the command's last files were put under their names, all of which
        // were made, came after the work was done.
        signo = base::interrupt_pending_signal();
        if (signo != 0 && ret == 0 && base::interrupt_during_finished_commit() == signo) {
            cprf("\r\n%s came as the last files were put in place: every one was made, the command finished.\r\n",
                 base::signal_name(signo));
            signo = 0;
        }
    } catch (const base::Interrupted& stop) {
        signo = stop.signo;
    } catch (const platform::PortFailure& failure) {
        cprf("\r\n%s\r\n", failure.message.c_str());
        ret = -1;
    } catch (const std::bad_alloc&) {
        // What was being made is removed on the way here, as on any failure.
        cprf("\r\nOut of memory: the command did not finish!\r\n");
        ret = -1;
    }
    if (signo != 0) {
        base::interrupt_stopping();
        cprf("\r\nInterrupted by %s: the command did not finish!\r\n", base::signal_name(signo));
        ret = 128 + signo;
    }
    if (!finish_with_port() && ret == 0) ret = -1;
    if (!standard_output_written() && ret == 0) ret = -1;
    return ret;
}
