/*
 * Builds names for temporary files and recognises them again among folder entries. A name joins a
 * shortened leaf, the process number and six generated characters; the tests take these apart by
 * position. The marker and the tail's length must therefore change in the maker and both tests
 * together.
 */
#include "base/temporary_names.h"

#include "base/names.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Six letters that differ from run to run and from call to call.
std::string temp_suffix()
{
    static std::uint64_t state = [] {
        std::uint64_t seed = static_cast<std::uint64_t>(::getpid()) << 32;
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        return seed ^ static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20);
    }();
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string out(6, 'x');
    // The low bits of such a generator repeat in short cycles, so the lowest 16 are dropped.
    std::uint64_t v = state >> 16;
    for (char& c : out) {
        c = kLetters[v % 62];
        v /= 62;
    }
    return out;
}

bool six_letters(const std::string& s, std::size_t at)
{
    if (s.size() != at + 6) return false;
    for (std::size_t i = at; i < s.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

}  // namespace

std::string base::temp_name_for(const std::string& path)
{
    return folder_of(path.c_str()) + "." + std::string(own_name(path.c_str())).substr(0, 200) + ".tolp-" +
           std::to_string(::getpid()) + "-" + temp_suffix();
}

bool base::is_unowned_temporary_of(const std::string& entry, const std::string& leaf)
{
    const std::string head = "." + leaf.substr(0, 200) + ".tolp-";
    return entry.compare(0, head.size(), head) == 0 && six_letters(entry, head.size());
}

bool base::is_stale_temporary(const std::string& folder, const std::string& entry)
{
    // The last marker counts, since the leaf may hold one itself.
    const std::size_t mark = entry.rfind(".tolp-");
    if (entry[0] != '.' || mark == std::string::npos || mark == 0) return false;
    // In ".a.bin.tolp-4321-Ab3xYz" mark is 6, digits 12 and dash 16. At most nine digits pass, so
    // the number fits pid_t.
    const std::size_t digits = mark + 6, dash = entry.find('-', digits);
    if (dash == std::string::npos || dash == digits || dash - digits > 9 || !six_letters(entry, dash + 1)) return false;
    for (std::size_t i = digits; i < dash; ++i)
        if (entry[i] < '0' || entry[i] > '9') return false;
    const pid_t pid = static_cast<pid_t>(std::stol(entry.substr(digits, dash - digits)));
    // Signal 0 only asks whether the process exists; EPERM also means it does, so just ESRCH lets
    // the entry count as stale.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) return false;
    struct stat st;
    return ::lstat((folder + entry).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}
