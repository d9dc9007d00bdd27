/*
 * Runs the program under test as a child process in a temporary folder and collects its output,
 * exit status and files. Workspace owns the folder and builds the child's environment; start()
 * forks with a pipe for each output stream and hands the read ends to a Running, which gathers the
 * text as a test waits for it. run() is start() followed at once by finish(), while
 * run_on_terminal() takes a path of its own through a pseudo-terminal. Both paths launch through
 * exec_tolp() and turn the wait status into a result with status_of().
 */
#include "harness.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <csignal>
#include <termios.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace harness {

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one asks exists().
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// lstat does not follow a symbolic link, so a link whose target is gone still counts as present.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

namespace {

// Deletes depth first, since rmdir takes only an empty folder. lstat makes a symbolic link count
// as itself: it is unlinked and its target stays. Folders get mode 0700 first, so that one a test
// made read-only can still be listed and emptied.
void remove_tree(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                remove_tree(path + "/" + name);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace

std::string take_sim_stats(std::string& console)
{
    const std::size_t at = console.rfind("sim: reads=");
    if (at == std::string::npos) return "";
    const std::size_t end = console.find('\n', at);
    const std::string line = console.substr(at, end - at);
    console.erase(at, end + 1 - at);
    // The figure starts 18 characters on, the length of "timing_violations=", and runs to the next
    // space or, with none, to the end of the line.
    const std::size_t v = line.find("timing_violations=");
    return v == std::string::npos ? "?" : line.substr(v + 18, line.find(' ', v) - v - 18);
}

std::string sim_stat(const std::string& console, const std::string& key)
{
    const std::size_t line = console.find("sim: ");
    if (line == std::string::npos) return "";
    // The leading space makes the key match from its first letter, and the space after "sim:"
    // serves the first key. In "sim: reads=12" the key "reads" is found at 4, so the value starts
    // at 4 + 5 + 2 = 11, past the space, the name and the equals sign.
    const std::size_t at = console.find(" " + key + "=", line);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size() + 2;
    return console.substr(from, console.find_first_of(" \n", from) - from);
}

Workspace::Workspace() : program_(TOLP_BINARY)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolp-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
}

Workspace::~Workspace() { remove_tree(dir_); }

std::map<std::string, std::string> Workspace::files() const
{
    std::map<std::string, std::string> out;
    if (DIR* d = ::opendir(dir_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name == "sim") continue;
            struct stat st;
            // Only regular files are collected; folders, symbolic links and other kinds are left
            // out.
            if (::lstat(path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[name] = read(name);
        }
        ::closedir(d);
    }
    return out;
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    // The standard fixes the sequence mt19937 gives for a seed, and each byte is the low eight
    // bits of one draw, so expected data stays the same between machines.
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string asan_preload_options()
{
    const char* v = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (v && *v ? std::string(v) + ":" : "") + "verify_asan_link_order=0";
}

std::vector<std::string> under_commit_faults(std::vector<std::string> settings)
{
    settings.push_back(std::string("LD_PRELOAD=") + TOLP_COMMIT_FAULTS_LIB);
    settings.push_back(asan_preload_options());
    return settings;
}

void Workspace::module_conf(const std::string& text) const
{
    ::mkdir(sim().c_str(), 0777);
    write_file(sim() + "/module.conf", text);
}

int Workspace::shell(const std::string& command_line) const
{
    // The command line comes after a line of its own: a '&' in it then
    // puts only its own list in the background, not the folder's setup.
    const std::string cmd = "cd '" + dir_ + "' && export TZ=UTC SOURCE_DATE_EPOCH=" + kSourceDateEpoch +
                            " TOLP_PORT=sim:'" + sim() + "' TOLP='" TOLP_BINARY "' || exit 127\n" + command_line;
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts from the test process's own environment without its TOLP_ settings, time zone and epoch,
// so that the caller's shell cannot change a result. The defaults come next and the entries of env
// last, each replacing an earlier entry of its name.
std::vector<std::string> Workspace::environment(const std::vector<std::string>& env) const
{
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("TOLP_", 0) == 0 || v.rfind("TZ=", 0) == 0 || v.rfind("SOURCE_DATE_EPOCH=", 0) == 0) continue;
        envs.push_back(v);
    }
    envs.push_back("TOLP_PORT=sim:" + sim());
    envs.push_back("TZ=UTC");
    envs.push_back(std::string("SOURCE_DATE_EPOCH=") + kSourceDateEpoch);
    for (const auto& e : env) {
        // "-NAME" leaves NAME unset; "NAME=" sets it, empty as it is.
        const bool unset = !e.empty() && e[0] == '-';
        // The key keeps its equals sign so that only the whole name matches: "-TZ" gives "TZ=",
        // which removes "TZ=UTC" but would leave a "TZDIR=" entry.
        const std::string key = unset ? e.substr(1) + "=" : e.substr(0, e.find('=') + 1);
        for (auto it = envs.begin(); it != envs.end();) it = it->rfind(key, 0) == 0 ? envs.erase(it) : it + 1;
        if (!unset && e.find('=') != std::string::npos) envs.push_back(e);
    }
    return envs;
}

// Runs in the forked child, where failures end in _exit: it skips the exit handlers and stdio
// buffers copied from the test process. Status 126 means the folder could not be entered, 127 that
// the program could not be started.
void Workspace::exec_tolp(const std::vector<std::string>& args, const std::vector<std::string>& envs) const
{
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    std::string prog = program_;
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = envs;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

namespace {

int status_of(int wait_status, bool& killed)
{
    killed = WIFSIGNALED(wait_status);
    // A run killed by SIGKILL, signal 9, gives 128 + 9 = 137. The killed flag tells it from a
    // program that exits with 137 itself.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

std::unique_ptr<Running> Workspace::start(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) const
{
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    const std::vector<std::string> envs = environment(env);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        exec_tolp(args, envs);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends have to be closed by now: a pipe reports its end only when no writer
    // is left, and finish() reads up to that end. Running closes the read ends as each stream
    // ends.
    return std::make_unique<Running>(pid, out_pipe[0], err_pipe[0]);
}

Result Workspace::run(const std::vector<std::string>& args, const std::vector<std::string>& env) const
{
    return start(args, env)->finish();
}

Workspace::TerminalResult Workspace::run_on_terminal(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env,
                                                     const std::string& typed) const
{
    const std::vector<std::string> envs = environment(env);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) exec_tolp(args, envs);
    if (!typed.empty() && ::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        throw std::runtime_error("typing on the terminal failed");

    // The three standard streams share one terminal, so error text arrives in out as well and err
    // stays empty.
    TerminalResult t;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0)
            t.result.out.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the program's side of the terminal is closed
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    t.result.status = status_of(status, t.result.killed);
    struct termios mode;
    // The mode is read through the master after the program has ended, so it is what the program
    // left behind; the master must still be open here.
    t.terminal_restored = ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO);
    ::close(master);
    return t;
}

Running::~Running()
{
    // finish() reads until both streams close, so a run still going, even a stopped one, is killed
    // first; finish() then also reaps it.
    if (!done_) {
        ::kill(pid_, SIGKILL);
        finish();
    }
}

bool Running::read_some(int timeout_ms)
{
    // Both pipes are polled together so that the child cannot block on one full pipe while the
    // other is awaited. poll skips a negative descriptor, which is how a stream already closed
    // drops out.
    struct pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    std::string* sinks[2] = {&r_.out, &r_.err};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    const int ready = ::poll(fds, 2, timeout_ms);
    // An interrupted poll counts as progress, so the callers' loops simply try again.
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (fds_[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds_[i], buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
            ::close(fds_[i]);
            fds_[i] = -1;
        }
    }
    return true;
}

bool Running::wait_for_console(const std::string& text)
{
    // The search covers all the console text since the start, so text that has already arrived
    // succeeds without waiting.
    while (r_.err.find(text) == std::string::npos)
        if (!read_some()) return false;
    return true;
}

bool Running::wait_for_output(const std::string& text)
{
    while (r_.out.find(text) == std::string::npos)
        if (!read_some(5000)) return false;
    return true;
}

void Running::signal(int signo) const { ::kill(pid_, signo); }

bool Running::wait_until_stopped()
{
    int status = 0;
    // WUNTRACED makes waitpid report a stop as well as an end. After a stop the run must be
    // continued or killed before finish() can return.
    if (::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    // It ended: keep its status for finish().
    r_.status = status_of(status, r_.killed);
    // waitpid has reaped the child here, and its status can be collected only once; done_ keeps
    // finish() from waiting again.
    done_ = true;
    return false;
}

Result Running::finish()
{
    // The output is drained before the wait, since a child blocked on a full pipe would never
    // exit. A second call finds the streams closed and done_ set, and returns the same result.
    while (read_some()) {
    }
    if (!done_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        r_.status = status_of(status, r_.killed);
        done_ = true;
    }
    return r_;
}

}  // namespace harness
