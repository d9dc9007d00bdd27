// A preload library for the tests: the first time tolp puts a file under its
// name (rename or linkat, the commit of its outputs), it gets the signals that
// TOLP_TEST_SIGNAL_AT_COMMIT names (TERM, INT, or a burst such as TERM,TERM),
// at exactly that moment, one after the other.
#undef _FORTIFY_SOURCE
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool g_sent = false;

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

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) noexcept
{
    signal_once();
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) noexcept
{
    signal_once();
    return real<int (*)(int, const char*, int, const char*, int)>("linkat")(olddirfd, oldpath, newdirfd, newpath,
                                                                            flags);
}

}  // extern "C"
