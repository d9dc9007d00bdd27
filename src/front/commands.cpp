#include "front/commands.h"

#include "front/console.h"
#include "image/record.h"
#include "image/tools.h"
#include "link/lines.h"
#include "link/memory.h"
#include "link/probe.h"
#include "platform/interrupt.h"
#include "platform/port.h"
#include "target/target.h"
#include "transfer/transfer.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char bannertxt[] = "TOLP Manager " TOLP_VERSION " for Linux\r\n";

const char usagetxt[] =
    "\r\n"
    "Usage:\r\n"
    "     TOLP <parameters> \r\n"
    "\r\n"
    "  parameters:\r\n"
    "\r\n"
    "     DIR                       (view TOLP contents)\r\n"
    "     READ  [basename]          (read and extract TOLP to basename.lst+bodies)\r\n"
    "     WRITE [basename]          (make bin & write basename.lst+bodies to TOLP)\r\n"
    "     I                         (TOLP Info)\r\n"
    "     L     bin_file_name       (List bin-file contents)\r\n"
    "     R     bin_file_name       (read TOLP to bin-file)\r\n"
    "     W     bin_file_name       (write bin-file to TOLP)\r\n"
    "     X     bin_file_name       (extract bin to lsc-file+commands)\r\n"
    "     M     lsc_file_name       (make bin-file by lsc-file)\r\n"
    "     XB    bin_file_name       (extract bin to bodies and lst-file)\r\n"
    "     MB    lst_file_name       (make bin-file by lst-file and bodies)\r\n"
    "     MT    [bin_file_name]     (makes test-bin, default is TEST.BIN)\r\n"
    "     P     bin_file_name       (sends bin-file to TOLP in passthrough mode)\r\n"
    "     RR    bin_file_name bytes (reads from TOLP 10-pin-connector to file)\r\n"
    "     TEST  [bin_file_name]     (compares TOLP 10-pin-read data to file)\r\n";

static_assert(sizeof usagetxt == 1042, "the usage text is 1,041 characters");

namespace {

constexpr const char* kDirImage = "tolpdir.bin";
constexpr const char* kDefaultBase = "X";
constexpr const char* kDefaultTestFile = "test.bin";
// A READ or WRITE base name leaves room for ".bin" and ".lst" in 254 characters.
constexpr std::size_t kMaxBaseName = 250;

void upcase(std::string& word)
{
    for (char& c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

int too_few_arguments()
{
    cprf("Too few arguments given!\r\n%s", usagetxt);
    return -1;
}

// A single-worker command: progress line, worker, "Done." where the table says so.
template <class Worker>
int run_single(bool done_line, Worker&& worker)
{
    int ret = worker();
    if (done_line) cprf("Done.\r\n");
    return ret;
}

// Deletes the temporary image of READ, WRITE or DIR, but only if this run got
// as far as creating it (otherwise it is a file of the user's).
void remove_temp_image(const char* binbuf)
{
    if (image_output_created) std::remove(binbuf);
}

// Runs the work of a command that keeps a temporary image; an interrupted run
// deletes it too (if this run created it).
template <class Work>
int with_temp_image(const char* binbuf, Work&& work)
{
    try {
        return work();
    } catch (const platform::Interrupted&) {
        remove_temp_image(binbuf);
        throw;
    }
}

int run_dir()
{
    cprf("TOLP contents:\r\n");
    if (with_temp_image(kDirImage, [] { return fenk_read_tolp(kDirImage); }) == -1) {
        cprf("TOLP reading failed!\r\n");
        return -1;
    }
    int ret = with_temp_image(kDirImage, [] { return fenk_list(kDirImage); });
    if (ret == -1) {
        cprf("TOLP listing failed!\r\n");
        return -1;
    }
    std::remove(kDirImage);
    return ret;
}

// READ and WRITE take a base name that must line up with the names their
// workers derive: short enough for its suffixes, and without a '.' of its own
// (a.b would read a.b.bin but write the listing a.lst).
bool base_name_fits(const char* base)
{
    if (base[0] == '\0') {
        cprf("\r\nFilename is invalid!\r\n");
        return false;
    }
    if (std::strlen(base) > kMaxBaseName) {
        cprf("\r\nBase name %s is too long (at most %zu characters)!\r\n", base, kMaxBaseName);
        return false;
    }
    if (std::strchr(base + 1, '.')) {
        cprf("\r\nBase name %s holds a '.': give the name without an extension!\r\n", base);
        return false;
    }
    return true;
}

// READ and WRITE: two workers on a temporary image that goes on every path
// (unless this run never created it).
template <class First, class Second>
int run_chain(const std::string& binbuf, First&& first, const char* first_failed, Second&& second,
              const char* second_failed)
{
    const char* failure = nullptr;
    int ret = with_temp_image(binbuf.c_str(), first);
    if (ret == -1) {
        failure = first_failed;
    } else {
        ret = with_temp_image(binbuf.c_str(), second);
        if (ret == -1) failure = second_failed;
    }
    if (failure) {
        cprf("%s", failure);
        remove_temp_image(binbuf.c_str());
        return -1;
    }
    std::remove(binbuf.c_str());
    return ret;
}

int run_read(const char* base)
{
    if (!base_name_fits(base)) return -1;
    const std::string binbuf = std::string(base) + ".bin";
    return run_chain(
        binbuf, [&] { return fenk_read_tolp(binbuf.c_str()); }, "TOLP reading failed!\r\n",
        [&] { return fenk_extractb(binbuf.c_str()); }, "TOLP contents extracting failed!\r\n");
}

int run_write(const char* base)
{
    if (!base_name_fits(base)) return -1;
    const std::string binbuf = std::string(base) + ".bin";
    const std::string lstbuf = std::string(base) + ".lst";
    return run_chain(
        binbuf, [&] { return fenk_makebinb(lstbuf.c_str()); }, "TOLP binary creation failed!\r\n",
        [&] { return fenk_write_to_tolp(binbuf.c_str()); }, "TOLP writing failed!\r\n");
}

// RR's count: a signed decimal 32-bit number, the whole argument.
bool parse_count(const char* text, std::int32_t& count)
{
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    count = static_cast<std::int32_t>(v);
    return true;
}

// The exit action of every run past the argument check, also an interrupted
// one: a page still programming is let finish, the module is powered down, the
// terminal mode of P is given back and the port closed (the simulator saves
// its state then).
void tolp_exit_action()
{
    platform::interrupt_stopping();
    tolp_finish_write_cycle();
    tolp_powerdown();
    platform::terminal_keys_end();
    platform::port_shutdown();
}

int run_command(int argc, char** argv)
{
    std::string word = argv[1];
    const bool has_name = argc >= 3;
    const char* name = has_name ? argv[2] : "";
    // An optional name counts only when it is the only argument after the word.
    const char* optional_name = argc == 3 ? argv[2] : nullptr;

    if (word == "I" || word == "i") return fenk_tolpinfo() > 0 && !tolp_identification_failed ? 0 : -1;
    upcase(word);
    if (word == "DIR") return run_dir();
    if (word == "READ") return run_read(optional_name ? optional_name : kDefaultBase);
    if (word == "WRITE") return run_write(optional_name ? optional_name : kDefaultBase);
    if (word == "L") {
        if (!has_name) return too_few_arguments();
        cprf("TOLP contents:\r\n");
        return run_single(false, [&] { return fenk_list(name); });
    }
    if (word == "MT") {
        const char* file = optional_name ? optional_name : kDefaultTestFile;
        cprf("Writing test data to %s...\r\n", file);
        return run_single(true, [&] { return fenk_make_testbin(file); });
    }
    if (word == "W") {
        if (!has_name) return too_few_arguments();
        cprf("Writing %s to TOLP...\r\n", name);
        return run_single(true, [&] { return fenk_write_to_tolp(name); });
    }
    if (word == "R") {
        if (!has_name) return too_few_arguments();
        cprf("Reading TOLP contents to %s...\r\n", name);
        return run_single(true, [&] { return fenk_read_tolp(name); });
    }
    if (word == "TEST") {
        const char* file = optional_name ? optional_name : kDefaultTestFile;
        cprf("Testing TOLP back side and Comparing contents to %s...\r\n", file);
        return run_single(true, [&] { return fenk_read_and_compare_with(file); });
    }
    if (word == "XB" || word == "xb") {
        if (!has_name) return too_few_arguments();
        cprf("Extracting %s to .lst and .bxx files...\r\n", name);
        return run_single(true, [&] { return fenk_extractb(name); });
    }
    if (word == "X") {
        if (!has_name) return too_few_arguments();
        cprf("Extracting %s to .lsc and .cxx files...\r\n", name);
        return run_single(true, [&] { return fenk_extract(name); });
    }
    if (word == "M") {
        if (!has_name) return too_few_arguments();
        cprf("Making binary file by listfile %s...\r\n", name);
        return run_single(true, [&] { return fenk_makebin(name); });
    }
    if (word == "MB") {
        if (!has_name) return too_few_arguments();
        cprf("Making binary file by listfile %s...\r\n", name);
        return run_single(true, [&] { return fenk_makebinb(name); });
    }
    if (word == "P") {
        if (!has_name) return too_few_arguments();
        cprf("Sending %s to TOLP in passthrough mode...\r\n", name);
        return run_single(true, [&] { return fenk_send_to_passthrough(name); });
    }
    if (word == "RR") {
        if (argc < 4) return too_few_arguments();
        std::int32_t count = 0;
        if (!parse_count(argv[3], count)) {
            cprf("\r\nByte count %s is not a decimal number, nothing read!\r\n", argv[3]);
            return -1;
        }
        cprf("Reading %ld bytes to %s...\r\n", static_cast<long>(count), name);
        return run_single(true, [&] { return fenk_read_raw(name, static_cast<std::uint32_t>(count)); });
    }
    cprf("No valid arguments given!\r\n");
    return -1;
}

}  // namespace

int tolp_main(int argc, char** argv)
{
    platform::interrupt_install();
    cprf("%s", bannertxt);
    if (argc < 2) {
        cprf("No arguments given!\r\n%s", usagetxt);
        return -1;
    }
    std::atexit(tolp_exit_action);
    int signo = 0;
    int ret = 0;
    try {
        ret = run_command(argc, argv);
        // A signal that came after the last interruption point, or that cut a
        // blocked read short: the work may not be whole.
        signo = platform::interrupt_pending_signal();
    } catch (const platform::Interrupted& stop) {
        signo = stop.signo;
    }
    if (signo == 0) return ret;
    platform::interrupt_stopping();
    cprf("\r\nInterrupted by %s: the command did not finish!\r\n", platform::signal_name(signo));
    return 128 + signo;
}
