// A preload library for the tests: faults and a log at the calls that put
// tolp's outputs in place (rename, renameat2, link, linkat) and store them
// (syncfs, fsync, fdatasync).
//
//   TOLP_TEST_SIGNAL_AT_COMMIT=TERM | INT | a burst such as TERM,TERM
//       the first time a file is put under a name, those signals, at exactly
//       that moment, one after the other.
//   TOLP_TEST_SIGNAL_AT_WRITE=TEXT
//       SIGTERM once, during the first write whose bytes begin with TEXT (a
//       listing's first line: its flush, after the run's last point of
//       interruption and before its commit).
//   TOLP_TEST_FAIL_PLACING=N:ERRNO[,N:ERRNO...]
//       the Nth call that puts a file under a name that is no temporary one
//       (no ".tolp-" in it) fails with that errno (a number), and only it.
//   TOLP_TEST_NO_UNNAMED_FILES=1
//       open with O_TMPFILE fails with EOPNOTSUPP, as on a file system
//       without unnamed files.
//   TOLP_TEST_FS_LOG=PATH
//       each of those calls appended to PATH as a line: the call and the
//       names it was given ("syncfs", "fsync", "rename FROM TO", ...).
#undef _FORTIFY_SOURCE
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

bool g_sent = false;
long g_placings = 0;

void signal_once()
{
    if (g_sent) return;
    g_sent = true;
    const char* which = std::getenv("TOLP_TEST_SIGNAL_AT_COMMIT");
    for (const char* at = which; at && *at;) {
        const std::size_t n = std::strcspn(at, ",");
        if (n == 4 && std::strncmp(at, "TERM", 4) == 0)
            std::raise(SIGTERM);
        else if (n == 3 && std::strncmp(at, "INT", 3) == 0)
            std::raise(SIGINT);
        at += n;
        if (*at == ',') ++at;
    }
}

void log_call(const char* call, const char* a = nullptr, const char* b = nullptr)
{
    const char* path = std::getenv("TOLP_TEST_FS_LOG");
    if (!path) return;
    const int saved = errno;
    std::string line = call;
    for (const char* name : {a, b})
        if (name) line += std::string(" ") + name;
    line += '\n';
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    errno = saved;
}

// True when this call, which puts a file under `to`, is the one to fail
// (errno then set).
bool placing_fails(const char* to)
{
    signal_once();
    const char* failures = std::getenv("TOLP_TEST_FAIL_PLACING");
    if (!failures || std::strstr(to, ".tolp-")) return false;
    ++g_placings;
    for (const char* at = failures; *at;) {
        char* end = nullptr;
        const long nth = std::strtol(at, &end, 10);
        if (*end != ':') return false;
        const long err = std::strtol(end + 1, &end, 10);
        if (nth == g_placings) {
            errno = static_cast<int>(err);
            return true;
        }
        at = *end == ',' ? end + 1 : end;
    }
    return false;
}

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// True when open's flags make it read a mode argument.
bool takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

int open_checked(const char* name, const char* path, int flags, mode_t mode)
{
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("TOLP_TEST_NO_UNNAMED_FILES")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) noexcept
{
    log_call("rename", from, to);
    if (placing_fails(to)) return -1;
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) noexcept
{
    log_call("renameat2", from, to);
    if (placing_fails(to)) return -1;
    return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(olddirfd, from, newdirfd, to,
                                                                                    flags);
}

int link(const char* from, const char* to) noexcept
{
    log_call("link", from, to);
    if (placing_fails(to)) return -1;
    return real<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int olddirfd, const char* from, int newdirfd, const char* to, int flags) noexcept
{
    log_call("linkat", from, to);
    if (placing_fails(to)) return -1;
    return real<int (*)(int, const char*, int, const char*, int)>("linkat")(olddirfd, from, newdirfd, to, flags);
}

ssize_t write(int fd, const void* buf, std::size_t n)
{
    static bool sent = false;
    const char* text = std::getenv("TOLP_TEST_SIGNAL_AT_WRITE");
    if (!sent && text && *text && n >= std::strlen(text) && std::memcmp(buf, text, std::strlen(text)) == 0) {
        sent = true;
        std::raise(SIGTERM);
    }
    return real<ssize_t (*)(int, const void*, std::size_t)>("write")(fd, buf, n);
}

int syncfs(int fd) noexcept
{
    log_call("syncfs");
    return real<int (*)(int)>("syncfs")(fd);
}

int fsync(int fd)
{
    log_call("fsync");
    return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    log_call("fdatasync");
    return real<int (*)(int)>("fdatasync")(fd);
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = takes_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return open_checked("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = takes_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return open_checked("open64", path, flags, mode);
}

}  // extern "C"
