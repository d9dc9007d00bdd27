// The run of one command: the program's options, the argument check, the
// settings of a command that uses the port, the worker, and the ways a run
// ends (a signal, a port that failed, memory that ran out).
#include "base/console.h"
#include "base/interrupt.h"
#include "cli/commands.h"
#include "cli/port_finish.h"
#include "cli/settings.h"
#include "platform/port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Takes = cli::Command::Takes;

// After the usage text of --help: what a new user needs next.
constexpr const char* kHelpMore =
    "\r\n"
    "The port: TOLP_PORT=/dev/parportN (ppdev; /dev/parport0 when unset), a base\r\n"
    "such as 0x378 (direct I/O, as root), or sim:DIR to try every command on the\r\n"
    "module simulator without hardware.\r\n";
constexpr const char* kHelpEnd = "tolp --version prints the version; man tolp tells the rest.\r\n";
constexpr const char* kHelpPointer = "tolp --help lists the commands and the settings.\r\n";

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
    int error = 0;
    if (flush_standard_output(error)) return true;
    cprf("\r\nWriting to standard output failed: %s!\r\n", std::strerror(error));
    return false;
}

int run_command(int argc, char** argv, bool stdout_was_open)
{
    const cli::CommandEntry* entry = cli::find_command(argv[1]);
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
    cli::Call call;
    call.name = argc >= 3 ? argv[2] : "";
    // An optional name counts only when it is the only argument after the word.
    call.optional_name = argc == 3 ? argv[2] : nullptr;
    call.count = argc >= 4 ? argv[3] : "";
    if (entry->command.name_is_output) {
        const char* output = argc >= 3 ? argv[2] : cli::kDefaultTestFile;  // MT's default
        if (is_standard_output(output)) standard_output_to_console();
    }
    return entry->run(call);
}

// The licence, as COPYING at the project's root holds it.
constexpr char kLicence[] =
    "Licence GPL-2.0-or-later: GNU GPL version 2 or later <https://www.gnu.org/licenses/old-licenses/gpl-2.0.html>.\n"
    "This is free software: you may change and share it. There is NO WARRANTY, to the extent the law allows.\n";

// --help, -h and --version: what a user asks of any program, on standard output.
bool run_program_option(const char* arg, int& status)
{
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        stdout_write(bannertxt, std::strlen(bannertxt));
        stdout_write(usagetxt, std::strlen(usagetxt));
        stdout_write(kHelpMore, std::strlen(kHelpMore));
        const std::string profiles = "Bus timing: TOLP_BUS=" + cli::bus_profile_list() + ".\r\n";
        stdout_write(profiles.data(), profiles.size());
        stdout_write(kHelpEnd, std::strlen(kHelpEnd));
    } else if (std::strcmp(arg, "--version") == 0) {
        const char version[] = "tolp " TOLP_VERSION "\n";
        stdout_write(version, std::strlen(version));
        stdout_write(kLicence, std::strlen(kLicence));
    } else {
        return false;
    }
    status = std::fflush(stdout) == 0 ? 0 : -1;
    return true;
}

}  // namespace

int cli::run(int argc, char** argv, platform::PortOpener open_port)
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
    platform::port_set_opener(open_port);
    ConsoleProgress progress = ConsoleProgress::console;
    std::string refused;
    const bool console_set = cli::parse_console_settings(cli::from_environment, progress, refused);
    set_console_progress(progress);
    cprf("%s", bannertxt);
    for (const cli::UnknownSetting& unknown : cli::unknown_settings(environ))
        cprf("%s is no setting of tolp's (did you mean %s?): it is ignored.\r\n", unknown.name.c_str(),
             unknown.nearest.c_str());
    if (!console_set) {
        cprf("\r\n%s\r\n", refused.c_str());
        return -1;
    }
    if (argc < 2) {
        cprf("No arguments given!\r\n%s", usagetxt);
        return -1;
    }
    std::atexit([] { cli::finish_with_port(); });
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
    if (!cli::finish_with_port() && ret == 0) ret = -1;
    if (!standard_output_written() && ret == 0) ret = -1;
    return ret;
}
