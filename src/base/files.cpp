#include "base/files.h"

#include "base/console.h"
#include "base/interrupt.h"
#include "base/names.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

std::FILE* base::open_read(const char* path, struct stat* info)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    struct stat st;
    // Opening a directory for reading can succeed and fail only at the first read, so the type is
    // checked here.
    if (::fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        // Set after fclose, which may itself change errno.
        errno = EISDIR;
        return nullptr;
    }
    if (info) *info = st;
    return f;
}

namespace {

// A link to one of the run's own descriptors (/dev/stdout is one to
// /proc/self/fd/1): that descriptor, or -1.
int descriptor_of_link(const char* target)
{
    const char* p = nullptr;
    char own[32];
    std::snprintf(own, sizeof own, "/proc/%ld/fd/", static_cast<long>(::getpid()));
    for (const char* prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", static_cast<const char*>(own)})
        if (std::strncmp(target, prefix, std::strlen(prefix)) == 0) p = target + std::strlen(prefix);
    // strtol would also accept blanks or a sign, so a digit must come first: "/proc/self/fd/7"
    // gives 7, "/proc/self/fd/7/x" gives -1.
    if (!p || *p < '0' || *p > '9') return -1;
    char* end = nullptr;
    const long fd = std::strtol(p, &end, 10);
    return *end == '\0' && fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

int open_read_fd(const char* path, struct stat& info, int flags)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

// A link the kernel would follow (fs.protected_symlinks): in a sticky folder
// that anyone may write, only one owned by this user or by the folder's owner.
bool may_follow(const std::string& link, const struct stat& link_st)
{
    const std::string folder = base::folder_of(link.c_str());
    struct stat st;
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return false;
    const bool shared = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
    return !shared || link_st.st_uid == ::geteuid() || link_st.st_uid == st.st_uid;
}

}  // namespace

int base::open_listed_fd(const char* path, struct stat& info)
{
    const int fd = open_read_fd(path, info, O_NONBLOCK);
    // Only the open had to be non-blocking: a regular file goes back to blocking mode, anything
    // else keeps the flag and is returned all the same.
    if (fd >= 0 && S_ISREG(info.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::size_t base::read_fd(int fd, void* buf, std::size_t n)
{
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            // Throws out of this function when the run is to stop, leaving fd open for its owner;
            // otherwise the read is tried again.
            base::interrupt_point();
        } else {
            // The end of the file and an error both land here, so a short count alone does not
            // tell them apart.
            break;
        }
    }
    return got;
}

base::ByteCount fenk_filesize(std::FILE* stream)
{
    struct stat st;
    if (::fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<base::ByteCount>(st.st_size);
    // A block device has a size only its end can tell; a pipe has none.
    const off_t here = ::ftello(stream);
    if (here < 0 || ::fseeko(stream, 0, SEEK_END) != 0) return -1;
    const off_t size = ::ftello(stream);
    ::fseeko(stream, here, SEEK_SET);
    return static_cast<base::ByteCount>(size);
}

base::FileId base::file_id(const char* path)
{
    base::FileId id;
    struct stat st;
    if (::stat(path, &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

base::FileId base::file_id(std::FILE* open_file)
{
    base::FileId id;
    struct stat st;
    if (::fstat(fileno(open_file), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

bool base::same_file(const base::FileId& a, const base::FileId& b)
{
    return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

namespace {
struct KeptFile {
    std::string path;
    base::FileId file, folder;
    std::string own_name;
};
std::vector<KeptFile>& kept_files()
{
    static std::vector<KeptFile> kept;
    return kept;
}
base::FileId folder_id(const std::string& path)
{
    const std::string folder = base::folder_of(path.c_str());
    return base::file_id(folder.empty() ? "." : folder.c_str());
}
}  // namespace

void base::keep_from_outputs(const std::string& path)
{
    kept_files().push_back({path, base::file_id(path.c_str()), folder_id(path), own_name(path.c_str())});
}

const std::string* base::kept_from_outputs(const std::string& path, const struct stat* st)
{
    if (kept_files().empty()) return nullptr;
    const base::FileId file = st ? base::FileId{true, st->st_dev, st->st_ino} : base::FileId{};
    const base::FileId folder = folder_id(path);
    const char* own = own_name(path.c_str());
    for (const KeptFile& kept : kept_files())
        if (base::same_file(kept.file, file) || (base::same_file(kept.folder, folder) && kept.own_name == own))
            return &kept.path;
    return nullptr;
}

void report_name_too_long(const std::string& base, const char* suffix)
{
    cprf("\r\nFile name %s%s is too long!\r\n", base.c_str(), suffix);
}

void report_cause(int err) { cprf("Cause: %s.\r\n", std::strerror(err)); }

void report_open_failed(const char* name, int err, bool for_write)
{
    cprf("\r\n%s open for %s failed!\r\n", name, for_write ? "write" : "read");
    report_cause(err);
}

void report_would_overwrite(const char* input, const char* output)
{
    cprf("\r\n%s would be overwritten by %s, nothing done!\r\n", input, output);
}

bool base::follow_links(std::string& path, int& descriptor)
{
    // The name of one of the run's own descriptors is that descriptor (a
    // composite's working image is handed to its workers so).
    if ((descriptor = descriptor_of_link(path.c_str())) >= 0) return true;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        if (!may_follow(path, st)) {
            errno = EACCES;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) return false;
        target[n] = '\0';
        if ((descriptor = descriptor_of_link(target)) >= 0) return true;
        path = target[0] == '/' ? std::string(target) : base::folder_of(path.c_str()) + target;
    }
    errno = ELOOP;
    return false;
}
