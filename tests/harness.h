// Runs the built tolp in a fresh temporary folder and captures everything it
// leaves: standard output, the console (standard error), the exit status and
// the files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace harness {

struct Result {
    std::string out;
    std::string err;
    int status = -1;      // the exit status, or 128 + the signal that killed it
    bool killed = false;  // ended by a signal it did not handle
};

// A run of tolp in progress: its console can be awaited and signals sent to it.
class Running {
public:
    Running(int pid, int out_fd, int err_fd) : pid_(pid), fds_{out_fd, err_fd} {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

    // Reads output until the console holds `text`; false when the run ended first.
    bool wait_for_console(const std::string& text);
    // Reads output until standard output holds `text`; false when the run
    // ended first or nothing came for five seconds.
    bool wait_for_output(const std::string& text);
    void signal(int signo) const;
    // Waits until the run is stopped (SIGSTOP); false when it ended instead.
    bool wait_until_stopped();
    // Reads the rest of the output and waits for the end of the run.
    Result finish();

private:
    bool read_some(int timeout_ms = -1);  // false once both streams are closed, or after the timeout

    int pid_;
    int fds_[2];
    Result r_;
    bool done_ = false;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
std::string bytes(std::initializer_list<int> values);
// `size` random bytes, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);
// The ASAN_OPTIONS entry of a run with a preload library, which then comes
// ahead of the sanitizer's runtime (the options already set are kept).
std::string asan_preload_options();
// The environment of a run under the commit faults preload
// (tests/preload/commit_faults.cpp) with these of its settings.
std::vector<std::string> under_commit_faults(std::vector<std::string> settings);

// Takes the simulator's statistics line (TOLP_SIM_STATS=1) out of a console
// and gives its timing_violations figure ("" when there is no line, "?" when
// it has no such figure).
std::string take_sim_stats(std::string& console);
// The value of `key=` in the simulator's statistics line of a console ("" when
// there is none).
std::string sim_stat(const std::string& console, const std::string& key);

// The SOURCE_DATE_EPOCH of every run unless `env` overrides it: 2023-11-14
// 22:13:20 UTC, so that the records a build stamps are the same in every run.
constexpr const char* kSourceDateEpoch = "1700000000";

// A temporary working folder with a simulator state folder "sim" inside it.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string sim() const { return dir_ + "/sim"; }
    void write(const std::string& name, const std::string& bytes) const { write_file(path(name), bytes); }
    std::string read(const std::string& name) const { return read_file(path(name)); }
    bool has(const std::string& name) const { return exists(path(name)); }
    // Every file in the folder (the simulator's folder left out), name to bytes.
    std::map<std::string, std::string> files() const;
    void module_conf(const std::string& text) const;
    // The program that run() and start() run: tolp unless a test names
    // another build of it (a double of one of its backends).
    void use_program(std::string program) { program_ = std::move(program); }

    // Runs tolp with these arguments; TOLP_PORT=sim:<dir>/sim, TZ=UTC and
    // kSourceDateEpoch unless `env` overrides them (an entry "NAME=" sets NAME
    // empty, "-NAME" leaves it unset). Standard input is /dev/null.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;
    // The same, started in the background.
    std::unique_ptr<Running> start(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {}) const;

    // Runs a shell command line in the folder, with TOLP_PORT, TZ and
    // SOURCE_DATE_EPOCH as run() sets them and $TOLP naming the program, for
    // pipes and redirections; returns the exit status (-1 when the shell did
    // not exit).
    int shell(const std::string& command_line) const;

    // Runs tolp on a pseudo-terminal (standard input, output and error); `out`
    // holds everything it printed. `terminal_restored` tells whether the
    // terminal was left in canonical mode with echo, as it was given.
    struct TerminalResult {
        Result result;
        bool terminal_restored = false;
    };
    // `typed` is typed on the terminal as soon as the run starts.
    TerminalResult run_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                   const std::string& typed = "") const;

private:
    std::vector<std::string> environment(const std::vector<std::string>& env) const;
    // In a child process: enters the folder and runs tolp. Never returns.
    [[noreturn]] void exec_tolp(const std::vector<std::string>& args, const std::vector<std::string>& envs) const;

    std::string dir_;
    std::string program_;
};

}  // namespace harness
