/*
 * Ties each temporary file name to the run that made it, so that a later run can tell a dead run's
 * leftovers from files still in use. The first claim of a folder makes a lock file there and holds
 * a shared flock on it; further claims in the process only raise a count. Temporary names carry
 * the claim's run name, so a claim must come before any name is asked for, and each successful
 * claim needs one release. The sweep works from the lock files, deleting temporaries only when
 * their run's lock can be taken exclusively and is empty.
 */
#include "base/temporary_names.h"

#include "base/names.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char kMark[] = ".tolp-";
constexpr std::size_t kMarkSize = sizeof kMark - 1;
constexpr const char kLockEnd[] = ".lock";
constexpr std::size_t kLockEndSize = sizeof kLockEnd - 1;

// Six letters that differ from run to run and from call to call.
std::string six_random_letters()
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
    // The low bits of this generator repeat after short periods, so 16 are dropped; the 48 left
    // still cover 62^6, about 5.7e10.
    std::uint64_t v = state >> 16;
    for (char& c : out) {
        c = kLetters[v % 62];
        v /= 62;
    }
    return out;
}

bool six_letters_at(const std::string& s, std::size_t at)
{
    if (s.size() < at + 6) return false;
    for (std::size_t i = at; i < at + 6; ++i)
        if (!std::isalnum(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// "PID-RUN", as a claim names its lock and its temporaries: 1 to 9 digits, a
// dash and six letters, exactly.
bool is_run_name(const std::string& s)
{
    const std::size_t dash = s.find('-');
    // "4711-aB3xYz" passes: the dash is at 4 and the size is 4 + 7 = 11.
    if (dash == std::string::npos || dash == 0 || dash > 9 || s.size() != dash + 7 || !six_letters_at(s, dash + 1))
        return false;
    for (std::size_t i = 0; i < dash; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The run that a temporary's name (".NAME.tolp-PID-RUN-XXXXXX") names, or "".
std::string run_of_temporary(const std::string& entry)
{
    const std::size_t n = entry.size();
    // The shortest name has 22 characters: a dot, the mark's 6, a digit and a dash, six letters, a
    // dash, six letters.
    if (n < 1 + kMarkSize + 2 + 6 + 1 + 6 || entry[0] != '.' || entry[n - 7] != '-' || !six_letters_at(entry, n - 6))
        return "";
    // The last mark counts, since NAME may contain one itself. In ".a.txt.tolp-4711-aB3xYz-Q1w2E3"
    // n is 30 and mark 6, so the run is the 11 characters from 12.
    const std::size_t mark = entry.rfind(kMark, n - 7);
    if (mark == std::string::npos || mark == 0) return "";
    const std::string run = entry.substr(mark + kMarkSize, n - 7 - mark - kMarkSize);
    return is_run_name(run) ? run : "";
}

// The run that a lock file's name (".tolp-PID-RUN.lock") names, or "".
std::string run_of_lock(const std::string& entry)
{
    // The size test also keeps the mark and the ending from overlapping.
    if (entry.size() <= kMarkSize + kLockEndSize || entry.compare(0, kMarkSize, kMark) != 0 ||
        entry.compare(entry.size() - kLockEndSize, kLockEndSize, kLockEnd) != 0)
        return "";
    const std::string run = entry.substr(kMarkSize, entry.size() - kMarkSize - kLockEndSize);
    return is_run_name(run) ? run : "";
}

// The folder is put in front as it is: it ends in a slash, or is empty for the current directory.
std::string lock_name(const std::string& folder, const std::string& run) { return folder + kMark + run + kLockEnd; }

bool is_own_regular_file(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

struct Claim {
    std::string run;  // "PID-RUN"
    int fd = -1;      // the lock file, flocked shared
    int count = 0;
    // Sticky: one release that asks to keep the lock decides for all claims of the folder.
    bool keep = false;
};

std::map<std::string, Claim>& claims()
{
    static std::map<std::string, Claim> by_folder;
    return by_folder;
}

}  // namespace

bool base::claim_temporaries_in(const std::string& folder)
{
    Claim& claim = claims()[folder];
    if (claim.count++ > 0) return true;
    for (int attempt = 0; attempt < 100; ++attempt) {
        claim.run = std::to_string(::getpid()) + "-" + six_random_letters();
        claim.fd =
            ::open(lock_name(folder, claim.run).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try.
        if (claim.fd >= 0 || errno != EEXIST) break;
    }
    if (claim.fd < 0 || ::flock(claim.fd, LOCK_SH) != 0) {
        const int err = errno;
        if (claim.fd >= 0) {
            ::unlink(lock_name(folder, claim.run).c_str());
            ::close(claim.fd);
        }
        // Without this the raised count would make the next claim succeed with no lock held.
        claims().erase(folder);
        errno = err;
        return false;
    }
    return true;
}

void base::mark_commit_in(const std::string& folder)
{
    auto found = claims().find(folder);
    if (found == claims().end()) return;
    // The sweep looks only at the file's size, so any content spares the run's files.
    static const char kCommit[] = "commit\n";
    (void)!::pwrite(found->second.fd, kCommit, sizeof kCommit - 1, 0);
}

void base::release_temporaries_in(const std::string& folder, bool keep)
{
    auto found = claims().find(folder);
    if (found == claims().end()) return;
    Claim& claim = found->second;
    claim.keep = claim.keep || keep;
    if (--claim.count > 0) return;
    if (claim.keep)
        mark_commit_in(folder);
    else
        ::unlink(lock_name(folder, claim.run).c_str());
    ::close(claim.fd);
    claims().erase(found);
}

std::string base::temp_name_for(const std::string& path)
{
    const std::string folder = folder_of(path.c_str());
    // Throws when the folder is not claimed. Cutting the name at 200 bytes keeps the whole within
    // 230, even with a nine-digit process number.
    return folder + "." + std::string(own_name(path.c_str())).substr(0, 200) + kMark + claims().at(folder).run + "-" +
           six_random_letters();
}

void base::remove_dead_runs_temporaries(const std::string& folder)
{
    std::map<std::string, std::vector<std::string>> temporaries_of;  // run: its temporaries here
    std::set<std::string> locks;
    if (DIR* d = ::opendir(folder.empty() ? "." : folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') continue;
            const std::string entry = e->d_name;
            if (std::string run = run_of_lock(entry); !run.empty())
                locks.insert(run);
            else if (std::string of = run_of_temporary(entry); !of.empty())
                temporaries_of[of].push_back(entry);
        }
        ::closedir(d);
    }
    for (const std::string& run : locks) {
        // Dead: the lock can be taken exclusively, and holds no commit's mark.
        const std::string lock = lock_name(folder, run);
        // O_NONBLOCK keeps a FIFO under such a name from stalling the sweep.
        const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size == 0 &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The lock goes last, so a sweep cut short can be finished by a later one.
            for (const std::string& entry : temporaries_of[run])
                if (is_own_regular_file(folder + entry)) ::unlink((folder + entry).c_str());
            ::unlink(lock.c_str());
        }
        ::close(fd);
    }
}
