#include "base/outputs.h"

#include "base/console.h"
#include "base/interrupt.h"
#include "base/names.h"
#include "base/temporary_names.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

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

OutputBatch::~OutputBatch() { abandon(); }

bool output_may_be_made(const char* path)
{
    struct stat st;
    if (::stat(path, &st) != 0) return true;
    if (const std::string* kept = kept_from_outputs(path, &st)) {
        report_would_overwrite(kept->c_str(), path);
        return false;
    }
    if (!write_protected(path, st)) return true;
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
    if (kept_) {
        report_would_overwrite(kept_->c_str(), path);
        return false;
    }
    if (write_protected_) {
        report_write_protected(path);
        return false;
    }
    report_open_failed(path, err, true);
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
    kept_ = nullptr;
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
    std::string final_name = path;
    int descriptor = -1;
    if (link && !follow_links(final_name, descriptor)) return false;
    kept_ = kept_from_outputs(final_name, exists ? &st : nullptr);
    if (kept_) {
        errno = EEXIST;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) return out.open(path);  // a device or FIFO: in place
    if (descriptor >= 0) return out.open_descriptor(descriptor, path);
    const std::string leaf = own_name(final_name.c_str());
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
    // Read once a batch: what dead runs left here goes now, whatever output
    // it was for.
    const std::string folder = folder_of(final_name.c_str());
    if (folders_scanned_.insert(folder).second) remove_dead_runs_temporaries(folder);
}

bool OutputBatch::claim_folder_of(const std::string& final_name)
{
    const std::string folder = folder_of(final_name.c_str());
    if (claimed_.count(folder)) return true;
    if (!claim_temporaries_in(folder)) return false;
    claimed_[folder] = false;
    return true;
}

void OutputBatch::release_claims(const std::set<std::string>& keep)
{
    for (const auto& [folder, marked] : claimed_) release_temporaries_in(folder, keep.count(folder) > 0);
    claimed_.clear();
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
    const std::string folder = folder_of(final_name.c_str());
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
    if (!claim_folder_of(final_name)) return false;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temp_name_for(final_name);
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    if (exists && (mode & process_umask()) != 0) ::fchmod(fd, mode);
    Pending p;
    p.made = own_id(fd);
    out.adopt_new(fd, temp);
    p.temp = temp;
    p.final = final_name;
    p.replaces = exists;
    pending_.push_back(std::move(p));
    return true;
}

FileId OutputBatch::own_id(int fd)
{
    FileId id;
    struct stat st;
    if (::fstat(fd, &st) == 0) id = FileId{true, st.st_dev, st.st_ino};
    return id;
}

void OutputBatch::drop(const Pending& p)
{
    if (p.placed) {
        // Removed only while its name still holds the file this run made.
        const FileId made = p.fd >= 0 ? own_id(p.fd) : p.made;
        if (same_file(file_id(p.final.c_str()), made)) ::unlink(p.final.c_str());
    } else if (!p.temp.empty()) {
        ::unlink(p.temp.c_str());
    }
    if (p.fd >= 0) ::close(p.fd);  // an unnamed file goes with its last descriptor
}

bool link_unnamed(int fd, const std::string& name)
{
    // Before Linux 6.10 only a process that may read any folder links by
    // descriptor; the others get ENOENT, and from then on take the /proc way.
    static bool by_descriptor = true;
    if (by_descriptor) {
        if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT) return false;
        by_descriptor = false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool OutputBatch::sync_file_systems(const std::vector<int>& descriptors)
{
    std::set<dev_t> synced;
    for (int fd : descriptors) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return false;
        if (synced.insert(st.st_dev).second && ::syncfs(fd) != 0) return false;
    }
    return true;
}

void OutputBatch::place_whole_new_files()
{
    // Their bytes are on disk before their names, as in the commit.
    std::vector<Pending*> whole;
    for (Pending& p : pending_)
        // Closed whole, and its OutFile gone: nothing can stamp it through
        // the descriptor any more.
        if (p.fd >= 0 && !p.placed && !p.replaces && *p.whole && p.whole.use_count() == 1) whole.push_back(&p);
    if (whole.empty() || !sync_file_systems({whole.front()->fd})) return;  // all left for the commit
    for (Pending* p : whole) {
        const FileId made = own_id(p->fd);
        if (!made.exists || !link_unnamed(p->fd, p->final)) continue;  // left for the commit
        p->made = made;
        p->placed = true;
        ::close(p->fd);
        p->fd = -1;
        --unnamed_held_;
    }
}

bool OutputBatch::put_in_place(Pending& p)
{
    if (p.temp.empty()) {
        if (link_unnamed(p.fd, p.final)) return p.placed = true;
        if (errno != EEXIST) return false;
        // A file came under the name since the output was opened: the
        // unnamed file gets a temporary name, to be swapped with it.
        if (!claim_folder_of(p.final)) return false;
        for (int attempt = 0; attempt < 100 && p.temp.empty(); ++attempt) {
            const std::string temp = temp_name_for(p.final);
            if (link_unnamed(p.fd, temp))
                p.temp = temp;
            else if (errno != EEXIST)
                return false;
        }
        if (p.temp.empty()) return false;
    } else if (!p.replaces) {
        // A new name: a file that came there meanwhile is not lost either.
        if (::renameat2(AT_FDCWD, p.temp.c_str(), AT_FDCWD, p.final.c_str(), RENAME_NOREPLACE) == 0) {
            p.temp.clear();
            return p.placed = true;
        }
        if (errno != EEXIST && errno != EINVAL) return false;
    }
    return swap_in(p);
}

bool OutputBatch::swap_in(Pending& p)
{
    // The file the name holds is kept under a temporary name until the
    // commit ends, and a run that dies meanwhile leaves it to the user.
    if (!claim_folder_of(p.final)) return false;
    const std::string folder = folder_of(p.final.c_str());
    if (bool& marked = claimed_[folder]; !marked) {
        mark_commit_in(folder);
        marked = true;
    }
    if (::renameat2(AT_FDCWD, p.temp.c_str(), AT_FDCWD, p.final.c_str(), RENAME_EXCHANGE) == 0) {
        p.aside = std::move(p.temp);
        p.temp.clear();
        return p.placed = true;
    }
    if (errno != ENOENT && errno != EINVAL) return false;
    // No exchange on this file system (or nothing there any more): the old
    // file is linked to its temporary name first, or, where it cannot be
    // linked (no hard links there), renamed to it.
    std::string aside = temp_name_for(p.final);
    bool linked = ::link(p.final.c_str(), aside.c_str()) == 0;
    if (!linked && errno == ENOENT) {
        aside.clear();  // nothing to keep
    } else if (!linked && ::rename(p.final.c_str(), aside.c_str()) != 0) {
        return false;
    }
    if (::rename(p.temp.c_str(), p.final.c_str()) != 0) {
        const int err = errno;
        if (linked)
            ::unlink(aside.c_str());
        else if (!aside.empty())
            ::rename(aside.c_str(), p.final.c_str());
        errno = err;
        return false;
    }
    p.temp.clear();
    p.aside = std::move(aside);
    return p.placed = true;
}

bool OutputBatch::commit()
{
    // Once the names begin to change they all change, or, when one cannot be
    // placed, each goes back to what it held: a signal waits for the end of
    // the commit. The first output opened (a listing) is placed last, so that
    // a listing that is there new has every file it names in place.
    InterruptHold hold;
    interrupt_commit_begins();
    std::reverse(pending_.begin(), pending_.end());

    // Every output's bytes are on disk before its name is, and the names are
    // on disk before success is told: one syncfs for each file system, then
    // the folders.
    std::vector<int> folders;
    std::set<std::string> folder_names;
    const Pending* failed = nullptr;
    int error = 0;
    const auto fail = [&](const Pending& p) {
        failed = &p;
        error = errno;
    };
    for (const Pending& p : pending_) {
        const std::string folder = folder_of(p.final.c_str());
        if (p.placed || !folder_names.insert(folder).second) continue;
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && !failed) fail(p);
        if (fd >= 0) folders.push_back(fd);
    }
    if (!failed && !sync_file_systems(folders)) fail(pending_.front());
    for (Pending& p : pending_) {
        if (failed) break;
        if (!p.placed && !put_in_place(p)) fail(p);
    }
    for (int fd : folders) {
        if (!failed && ::fsync(fd) != 0 && errno != EINVAL) fail(pending_.front());
        ::close(fd);
    }
    if (failed) {
        cprf("\r\n%s cannot be made: %s!\r\n", failed->shown.c_str(), std::strerror(error));
        put_back();
    } else {
        for (const Pending& p : pending_) {
            if (!p.aside.empty()) ::unlink(p.aside.c_str());
            if (p.fd >= 0) ::close(p.fd);
        }
        pending_.clear();
        release_claims();
        interrupt_commit_made();
    }
    unnamed_held_ = 0;
    return !failed;
}

void OutputBatch::put_back()
{
    std::set<std::string> kept;
    for (const Pending& p : pending_) {
        if (p.aside.empty()) {
            drop(p);
        } else if (::rename(p.aside.c_str(), p.final.c_str()) != 0) {
            cprf("%s could not be put back: the file it held is kept as %s!\r\n", p.shown.c_str(), p.aside.c_str());
            kept.insert(folder_of(p.final.c_str()));
            if (p.fd >= 0) ::close(p.fd);
            continue;
        } else if (p.fd >= 0) {
            ::close(p.fd);
        }
        if (p.replaces || !p.aside.empty()) cprf("%s was left as it was.\r\n", p.shown.c_str());
    }
    pending_.clear();
    release_claims(kept);
}

bool OutputBatch::keep_as(const char* suffix)
{
    for (Pending& p : pending_) {
        const std::string was = p.final;
        p.final = p.shown += suffix;  // a new name, beside the one given
        p.replaces = false;           // what is there gets swapped aside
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
    release_claims();
}

}  // namespace base
