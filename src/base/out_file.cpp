#include "base/out_file.h"

#include "base/interrupt.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

// Writes n bytes; fewer only after a failure, whose errno goes to *error (a
// write that takes nothing is a full device's).
std::size_t write_all(int fd, const std::uint8_t* p, std::size_t n, int* error)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            break;
        }
        if (w == 0) {
            *error = ENOSPC;
            break;
        }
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
    adopt(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), path, true, true);
    return fd_ >= 0;
}

bool OutFile::open_descriptor(int fd, const char* path)
{
    // What went to standard output before stays before what comes now: one
    // stream of bytes, at the descriptor's own position.
    if (fd == STDOUT_FILENO) std::fflush(stdout);
    // A duplicate, numbered 3 or higher, is what close() ends, so the run's own descriptor stays
    // open. A failed duplication leaves fd_ at -1.
    adopt(::fcntl(fd, F_DUPFD_CLOEXEC, 3), path, true, true);
    return fd_ >= 0;
}

void OutFile::adopt_new(int fd, std::string path, bool owned, std::shared_ptr<bool> whole)
{
    adopt(fd, std::move(path), owned, false);
    // Set after adopt, which clears whole_.
    whole_ = std::move(whole);
}

void OutFile::adopt(int fd, std::string path, bool owned, bool first_at_once)
{
    fd_ = fd;
    owned_ = owned;
    held_fd_ = -1;
    whole_.reset();
    path_ = std::move(path);
    failed_ = false;
    stored_ = 0;
    error_ = 0;
    first_ = first_at_once;
    len_ = 0;
}

bool OutFile::flush()
{
    if (len_ == 0) return !failed_;
    std::size_t done = write_all(fd_, buf_, len_, &error_);
    stored_ += static_cast<std::int64_t>(done);
    if (done < len_) failed_ = true;
    len_ = 0;
    return !failed_;
}

std::size_t OutFile::write(const void* data, std::size_t n)
{
    if (fd_ < 0 || failed_) return 0;
    interrupt_point();  // never in close: that also runs in destructors
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (first_) {
        first_ = false;
        std::size_t done = write_all(fd_, p, n, &error_);
        stored_ += static_cast<std::int64_t>(done);
        if (done < n) failed_ = true;
        return done;
    }
    std::size_t done = 0;
    while (done < n) {
        if (len_ == sizeof buf_ && !flush()) return done;
        // A chunk of a buffer or more, with the buffer empty, goes out from the
        // caller's memory as it is (a body's chunks), not copied first.
        if (len_ == 0 && n - done >= sizeof buf_) {
            const std::size_t direct = (n - done) / sizeof buf_ * sizeof buf_;
            const std::size_t written = write_all(fd_, p + done, direct, &error_);
            stored_ += static_cast<std::int64_t>(written);
            done += written;
            if (written < direct) {
                failed_ = true;
                return done;
            }
            continue;
        }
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
    if (owned_ && ::close(fd_) != 0) {
        if (!failed_) error_ = errno;
        failed_ = true;
    }
    if (!owned_) held_fd_ = fd_;
    if (whole_) *whole_ = !failed_;
    fd_ = -1;
    return !failed_;
}

bool OutFile::stamp(time_t when) const
{
    struct timespec times[2];
    times[0].tv_sec = when;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (held_fd_ >= 0) return ::futimens(held_fd_, times) == 0;
    return ::utimensat(AT_FDCWD, path_.c_str(), times, 0) == 0;
}

}  // namespace base
