#include "base/outputs.h"

#include "base/console.h"
#include "base/interrupt.h"
#include "base/names.h"
#include "base/temporary_names.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t process_umask()
{
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

// How many unnamed outputs a batch may hold open: the descriptors the process
// may have (the soft limit raised to the hard one first), less a fixed reserve
// for the inputs and everything else (a handful are open at any time).
std::size_t unnamed_file_budget()
{
    static const std::size_t budget = [] {
        constexpr rlim_t kReserve = 64;
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::size_t{0};
        if (limit.rlim_cur < limit.rlim_max) {
            struct rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        const rlim_t n = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
        return n > 2 * kReserve ? static_cast<std::size_t>(n - kReserve) : std::size_t{0};
    }();
    return budget;
}
}  // namespace

OutputBatch::~OutputBatch() { abandon(); }

namespace {

// A regular file there that this run's user may not write: it is not replaced.
bool write_protected(const char* path, const struct stat& st)
{
    return S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

void report_write_protected(const char* path)
{
    cprf("\r\n%s cannot be replaced: %s!\r\n%s was left as it was.\r\n", path, std::strerror(EACCES), path);
}

}  // namespace

bool output_may_be_made(const char* path)
{
    struct stat st;
    if (::stat(path, &st) != 0 || !write_protected(path, st)) return true;
    report_write_protected(path);
    return false;
}

bool OutputBatch::open(OutFile& out, const char* path, const FileId* never, bool* is_never)
{
    bool refused = false;
    if (open_quietly(out, path, never, &refused)) return true;
    const int err = errno;
    if (is_never) *is_never = refused;
    if (refused) return false;
    if (write_protected_) {
        report_write_protected(path);
        return false;
    }
    cprf("\r\n%s open for write failed!\r\n", path);
    // An older file there was not touched: say so, as a failure later would.
    struct stat st;
    if (err != EISDIR && ::stat(path, &st) == 0 && S_ISREG(st.st_mode)) cprf("%s was left as it was.\r\n", path);
    return false;
}

bool OutputBatch::open_quietly(OutFile& out, const char* path, const FileId* never, bool* is_never)
{
    // One lookup for a name that is no link (a new name, of thousands in an
    // XB, fails once); stat, which follows the link, only for a link.
    struct stat st;
    bool exists = ::lstat(path, &st) == 0;
    const bool link = exists && S_ISLNK(st.st_mode);
    if (link) exists = ::stat(path, &st) == 0;
    if (is_never) *is_never = false;
    write_protected_ = exists && write_protected(path, st);
    if (write_protected_) {
        errno = EACCES;
        return false;
    }
    if (exists && never && never->exists && never->dev == st.st_dev && never->ino == st.st_ino) {
        if (is_never) *is_never = true;
        errno = EEXIST;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) return out.open(path);  // a device or FIFO: in place
    std::string final_name = path;
    int descriptor = -1;
    if (link && !base::follow_links(final_name, descriptor)) return false;
    if (descriptor >= 0) return out.open_descriptor(descriptor, path);
    const std::string leaf = base::own_name(final_name.c_str());
    // A name that could never be made is refused at the open, as opening it
    // in place would be, not when its made file is linked at the end.
    if (leaf.empty() || leaf == "." || leaf == "..") {
        errno = leaf.empty() && final_name.empty() ? ENOENT : EISDIR;
        return false;
    }
    if (leaf.size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Made with the final file's mode (the old file's, or 0666 less the umask,
    // as a new file gets), so that no change of mode is needed but for bits
    // the umask takes. A replacement belongs to this run's user: set-user-ID
    // and set-group-ID are dropped where that changes the owner or the group,
    // as cp does, so that no one's set-uid program becomes this user's.
    mode_t mode = 0666;
    if (exists) {
        mode = st.st_mode & 07777;
        if (st.st_uid != ::geteuid()) mode &= ~static_cast<mode_t>(S_ISUID);
        if (st.st_gid != ::getegid()) mode &= ~static_cast<mode_t>(S_ISGID);
    }
    remove_stale_temporaries(final_name);
    const bool opened = open_unnamed(out, final_name, exists, mode) || open_named(out, final_name, exists, mode);
    if (opened) pending_.back().shown = path;
    return opened;
}

void OutputBatch::remove_stale_temporaries(const std::string& final_name)
{
    const std::string folder = base::folder_of(final_name.c_str());
    auto found = temporaries_in_.find(folder);
    if (found == temporaries_in_.end()) {
        // Read once a batch: what killed runs left here goes now, whatever
        // output it was for; the older kind is kept for its own output.
        std::vector<std::string> names;
        if (DIR* d = ::opendir(folder.empty() ? "." : folder.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] != '.' || !std::strstr(e->d_name, ".tolp-")) continue;
                if (base::is_stale_temporary(folder, e->d_name))
                    ::unlink((folder + e->d_name).c_str());
                else
                    names.push_back(e->d_name);
            }
            ::closedir(d);
        }
        found = temporaries_in_.emplace(folder, std::move(names)).first;
    }
    const std::string leaf = base::own_name(final_name.c_str());
    for (const std::string& entry : found->second)
        if (base::is_unowned_temporary_of(entry, leaf)) ::unlink((folder + entry).c_str());
}

bool OutputBatch::open_unnamed(OutFile& out, const std::string& final_name, bool exists, mode_t mode)
{
    // Made only where it can surely be linked: through its /proc/self/fd name
    // where the kernel does not let its opener link it by descriptor. A
    // replacement too is made without a name: a named temporary file then
    // exists only inside the commit, and a killed run leaves nothing.
    static const bool can_link = ::access("/proc/self/fd", X_OK) == 0;
    if (!can_link) return false;
    if (unnamed_held_ >= unnamed_file_budget()) place_whole_new_files();
    if (unnamed_held_ >= unnamed_file_budget()) return false;
    const std::string folder = base::folder_of(final_name.c_str());
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return false;  // no unnamed files here: a named one instead
    if (exists && ::fchmod(fd, mode) != 0) {
        ::close(fd);
        return false;
    }
    auto whole = std::make_shared<bool>(false);
    out.adopt_new(fd, "/proc/self/fd/" + std::to_string(fd), false, whole);
    Pending p;
    p.final = final_name;
    p.replaces = exists;
    p.fd = fd;
    p.whole = std::move(whole);
    pending_.push_back(std::move(p));
    ++unnamed_held_;
    return true;
}

bool OutputBatch::open_named(OutFile& out, const std::string& final_name, bool exists, mode_t mode)
{
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = base::temp_name_for(final_name);
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    if (exists && (mode & process_umask()) != 0) ::fchmod(fd, mode);
    out.adopt_new(fd, temp);
    Pending p;
    p.temp = temp;
    p.final = final_name;
    p.replaces = exists;
    pending_.push_back(std::move(p));
    return true;
}

void OutputBatch::drop(const Pending& p)
{
    if (p.placed) {
        // Removed only while its name still holds the file this run made.
        if (same_file(file_id(p.final.c_str()), p.made)) ::unlink(p.final.c_str());
    } else if (p.fd >= 0) {
        ::close(p.fd);  // an unnamed file goes with its last descriptor
    } else {
        ::unlink(p.temp.c_str());
    }
}

bool link_unnamed(int fd, const std::string& name)
{
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

void OutputBatch::place_whole_new_files()
{
    for (Pending& p : pending_) {
        // Closed whole, and its OutFile gone: nothing can stamp it through
        // the descriptor any more.
        if (p.fd < 0 || p.placed || p.replaces || !*p.whole || p.whole.use_count() > 1) continue;
        struct stat st;
        if (::fstat(p.fd, &st) != 0 || !link_unnamed(p.fd, p.final)) continue;  // left for the commit
        p.made = FileId{true, st.st_dev, st.st_ino};
        p.placed = true;
        ::close(p.fd);
        p.fd = -1;
        --unnamed_held_;
    }
}

bool OutputBatch::place(const Pending& p, const std::string& name)
{
    if (p.fd < 0) return ::rename(p.temp.c_str(), name.c_str()) == 0;
    if (link_unnamed(p.fd, name)) return true;
    if (errno != EEXIST) return false;
    // A file came under the name since the output was opened: replaced as a
    // named temporary file replaces it, whole.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = base::temp_name_for(name);
        if (!link_unnamed(p.fd, temp)) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::rename(temp.c_str(), name.c_str()) == 0) return true;
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    return false;
}

bool OutputBatch::commit()
{
    // Once the names begin to change they all change: a signal waits for the
    // end of the commit. The first output opened (a listing) is placed last,
    // so that a listing that is there new has every file it names in place.
    base::InterruptHold hold;
    base::interrupt_commit_begins();
    bool ok = true;
    std::reverse(pending_.begin(), pending_.end());
    for (const Pending& p : pending_) {
        if (p.placed && ok) continue;
        if (ok && place(p, p.final)) {
            if (p.fd >= 0) ::close(p.fd);
            continue;
        }
        if (ok) cprf("\r\n%s cannot be made: %s!\r\n", p.shown.c_str(), std::strerror(errno));
        drop(p);
        ok = false;
    }
    pending_.clear();
    unnamed_held_ = 0;
    if (ok) base::interrupt_commit_made();
    return ok;
}

bool OutputBatch::keep_as(const char* suffix)
{
    for (Pending& p : pending_) {
        const std::string was = p.final;
        p.final = p.shown += suffix;  // a new name, beside the one given
        if (p.placed) {               // renamed from where it was put
            p.temp = was;
            p.placed = false;
        }
    }
    return commit();
}

void OutputBatch::abandon()
{
    for (const Pending& p : pending_) {
        drop(p);
        if (p.replaces) cprf("%s was left as it was.\r\n", p.shown.c_str());
    }
    pending_.clear();
    unnamed_held_ = 0;
}
