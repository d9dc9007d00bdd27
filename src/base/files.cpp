#include "base/files.h"

#include "base/console.h"
#include "base/interrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool image_output_created = false;

std::FILE* fenk_open_read(const char* path, struct stat* info)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    struct stat st;
    if (::fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    if (info) *info = st;
    return f;
}

int fenk_open_read_fd(const char* path, struct stat& info)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

std::size_t fenk_read_fd(int fd, void* buf, std::size_t n)
{
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            base::interrupt_point();
        } else {
            break;
        }
    }
    return got;
}

ByteCount fenk_filesize(std::FILE* stream)
{
    struct stat st;
    if (::fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<ByteCount>(st.st_size);
    // A block device has a size only its end can tell; a pipe has none.
    const off_t here = ::ftello(stream);
    if (here < 0 || ::fseeko(stream, 0, SEEK_END) != 0) return -1;
    const off_t size = ::ftello(stream);
    ::fseeko(stream, here, SEEK_SET);
    return static_cast<ByteCount>(size);
}

std::string fenk_basename(const char* filename)
{
    std::string name(filename);
    std::size_t dot = name.find('.', 1);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool fenk_join_name(char* out, const std::string& base, const char* suffix)
{
    std::size_t len = base.size() + std::strlen(suffix);
    if (len > NAME_SIZE - 1) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, base.data(), base.size());
    std::strcpy(out + base.size(), suffix);
    return true;
}

FileId file_id(const char* path)
{
    FileId id;
    struct stat st;
    if (::stat(path, &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

FileId file_id(std::FILE* open_file)
{
    FileId id;
    struct stat st;
    if (::fstat(fileno(open_file), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

bool same_file(const FileId& a, const FileId& b)
{
    return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

void report_name_too_long(const std::string& base, const char* suffix)
{
    cprf("\r\nFile name %s%s is too long!\r\n", base.c_str(), suffix);
}

void report_would_overwrite(const char* input, const char* output)
{
    cprf("\r\n%s would be overwritten by %s, nothing done!\r\n", input, output);
}

// ---- output ----

namespace {

std::size_t write_all(int fd, const std::uint8_t* p, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (w == 0) break;
        done += static_cast<std::size_t>(w);
    }
    return done;
}

}  // namespace

OutFile::~OutFile()
{
    if (fd_ >= 0) close();
}

bool OutFile::open(const char* path)
{
    adopt(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), path);
    return fd_ >= 0;
}

void OutFile::adopt(int fd, std::string path)
{
    fd_ = fd;
    path_ = std::move(path);
    failed_ = false;
    first_ = true;
    len_ = 0;
}

bool OutFile::flush()
{
    if (len_ == 0) return !failed_;
    std::size_t done = write_all(fd_, buf_, len_);
    if (done < len_) failed_ = true;
    len_ = 0;
    return !failed_;
}

std::size_t OutFile::write(const void* data, std::size_t n)
{
    if (fd_ < 0 || failed_) return 0;
    base::interrupt_point();  // never in close: that also runs in destructors
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (first_) {
        first_ = false;
        std::size_t done = write_all(fd_, p, n);
        if (done < n) failed_ = true;
        return done;
    }
    std::size_t done = 0;
    while (done < n) {
        if (len_ == sizeof buf_ && !flush()) return done;
        std::size_t chunk = std::min(n - done, sizeof buf_ - len_);
        std::memcpy(buf_ + len_, p + done, chunk);
        len_ += chunk;
        done += chunk;
    }
    return done;
}

bool OutFile::close()
{
    if (fd_ < 0) return !failed_;
    flush();
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    return !failed_;
}

// ---- outputs made under a temporary name ----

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
    std::uint64_t v = state >> 16;
    for (char& c : out) {
        c = kLetters[v % 62];
        v /= 62;
    }
    return out;
}

}  // namespace

OutputBatch::~OutputBatch() { abandon(); }

bool OutputBatch::open(OutFile& out, const char* path, const FileId* never, bool* is_never)
{
    bool refused = false;
    if (open_quietly(out, path, never, &refused)) return true;
    if (is_never) *is_never = refused;
    if (!refused) cprf("\r\n%s open for write failed!\r\n", path);
    return false;
}

bool OutputBatch::open_quietly(OutFile& out, const char* path, const FileId* never, bool* is_never)
{
    struct stat st;
    const bool exists = ::stat(path, &st) == 0;
    if (is_never) *is_never = false;
    if (exists && never && never->exists && never->dev == st.st_dev && never->ino == st.st_ino) {
        if (is_never) *is_never = true;
        errno = EEXIST;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) return out.open(path);  // a device or FIFO: in place
    const std::string final_name = path;
    const std::size_t slash = final_name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : final_name.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? final_name : final_name.substr(slash + 1);
    if (leaf.size() > NAME_MAX) {  // the final name could never be made
        errno = ENAMETOOLONG;
        return false;
    }
    // A name of at most 255 bytes, as every file system takes. Made with the
    // final file's mode (the old file's, or 0666 less the umask, as a new file
    // gets), so that no change of mode is needed but for bits the umask takes.
    const mode_t mode = exists ? st.st_mode & 07777 : 0666;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "." + leaf.substr(0, 200) + ".tolp-" + temp_suffix();
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    if (exists && (mode & process_umask()) != 0) ::fchmod(fd, mode);
    out.adopt(fd, temp);
    pending_.push_back({temp, final_name, exists});
    return true;
}

bool OutputBatch::commit()
{
    bool ok = true;
    for (const Pending& p : pending_) {
        if (ok && ::rename(p.temp.c_str(), p.final.c_str()) == 0) continue;
        if (ok) cprf("\r\n%s cannot be made: %s!\r\n", p.final.c_str(), std::strerror(errno));
        ::unlink(p.temp.c_str());
        ok = false;
    }
    pending_.clear();
    return ok;
}

bool OutputBatch::keep_as(const char* suffix)
{
    for (Pending& p : pending_) p.final += suffix;
    return commit();
}

void OutputBatch::abandon()
{
    for (const Pending& p : pending_) {
        ::unlink(p.temp.c_str());
        if (p.replaces) cprf("%s was left as it was.\r\n", p.final.c_str());
    }
    pending_.clear();
}
