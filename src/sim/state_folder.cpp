#include "sim/state_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Writes a file whole: a temporary file renamed over the old one, so that an
// interrupted run never leaves a torn file.
bool write_file_atomic(const std::string& path, const void* data, std::size_t n, std::string& error)
{
    // The temporary file lies beside the real one, as rename() replaces a file in one step only
    // within a file system.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = tmp + " cannot be written: " + std::strerror(errno);
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    // write() may take fewer bytes than asked, so the loop goes on from done. With n of 0 it is
    // skipped and the file becomes an empty one.
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = tmp + " cannot be written: " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    // close() can be the first to report a failed write, so the old file is replaced only after it
    // succeeds.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + " cannot be written: " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Socket 0 gives "socket0.bin". StateFolder::open() spells out the matching .tmp names when it
// clears up, so a change here has to be made there too.
std::string chip_file_name(int socket) { return "socket" + std::to_string(socket) + ".bin"; }

std::vector<std::string> state_file_names()
{
    return {kModuleConf, kPortState, chip_file_name(0), chip_file_name(1), kTargetFile};
}

StateFolder::~StateFolder()
{
    for (int fd : chip_fd_)
        if (fd >= 0) ::close(fd);
    // Closing the descriptor gives up the lock, so it comes after the chip files: another run
    // cannot get in while they are open.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool StateFolder::open(const std::string& dir, std::string& error)
{
    dir_ = dir;
    const std::string where = "Simulator state folder " + dir;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0777) != 0) {
            // The folder itself is made, not its parents: name the one missing.
            const std::size_t slash = dir.find_last_of('/');
            // For "runs/a" the parent is "runs". For "a" or "/a" it is left empty, and the
            // system's own message is used.
            const std::string parent = slash == std::string::npos || slash == 0 ? "" : dir.substr(0, slash);
            error = errno == ENOENT && !parent.empty() ? where + " cannot be made: its folder " + parent +
                                                             " is not there (only the state folder itself is made)."
                                                       : where + " cannot be made: " + std::strerror(errno) + ".";
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        error = where + " is not a folder.";
        return false;
    }
    // Files in a folder can be reached only with the execute right, so reading and writing alone
    // are not enough.
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = where + " cannot be used: " + std::strerror(errno) + ".";
        return false;
    }
    // One run at a time, as a real port is held exclusively: the folder itself
    // is locked for the whole run, so no lock file is left in it.
    lock_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // LOCK_NB makes a held lock fail with EWOULDBLOCK and not wait. The lock must come before the
    // clearing of temporary files below, or this would delete one that another run is about to
    // rename.
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? where + " is in use by another run of tolp: wait for it to end."
                                     : where + " cannot be locked: " + std::strerror(errno) + ".";
        return false;
    }
    // Temporary files of a run that was killed while saving.
    for (const char* name : {"socket0.bin.tmp", "socket1.bin.tmp", "port.state.tmp", "target.bin.tmp"})
        ::unlink(path(name).c_str());
    return true;
}

bool StateFolder::read(const std::string& name, std::size_t max_size, std::vector<std::uint8_t>& out, bool& exists,
                       std::string& error) const
{
    const std::string file = path(name);
    exists = false;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = file + " cannot be read: " + std::strerror(errno);
        return false;
    }
    exists = true;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = file + " cannot be read: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_size) {
        error = S_ISREG(st.st_mode) ? file + " holds " + std::to_string(st.st_size) + " bytes, more than the " +
                                          std::to_string(max_size) + " it may: refusing it."
                                    : file + " is no regular file: refusing it.";
        return false;
    }
    // Read into `out` itself, not through a buffer on the stack: where memory
    // is short, a large frame's growth is refused as a fault, which nothing
    // can report, while a failed allocation is the run's "Out of memory".
    const std::size_t expected = static_cast<std::size_t>(st.st_size);
    out.assign(expected + 1, 0);  // one more: a file that grew since shows
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (got > max_size) {
                error = file + " holds more than the " + std::to_string(max_size) + " bytes it may: refusing it.";
                return false;
            }
            out.resize(std::min(out.size() * 2, max_size + 1));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = file + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);  // at most max_size: one more was refused above
    return true;
}

void StateFolder::keep_error(const std::string& error)
{
    // The first error stays, as later ones are often its consequences: a failed page write is not
    // hidden by a failed close.
    if (store_error_.empty()) store_error_ = error;
}

// The error is both kept and returned, so a caller with nothing to decide may ignore the result.
bool StateFolder::store(const std::string& name, const void* data, std::size_t n)
{
    std::string error;
    if (write_file_atomic(path(name), data, n, error)) return true;
    keep_error(error);
    return false;
}

bool StateFolder::open_chip_file(int socket, const std::vector<std::uint8_t>& memory, bool is_new, std::string& error)
{
    const std::string file = path(chip_file_name(socket));
    // A new file is written whole from memory, which makes it full size before single pages go
    // into it. An existing one is left as it is.
    if (is_new && !write_file_atomic(file, memory.data(), memory.size(), error)) return false;
    // There is no O_CREAT, so a chip file that has vanished since it was read is an error and not
    // an empty file.
    chip_fd_[socket] = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (chip_fd_[socket] < 0) {
        error = file + " cannot be opened: " + std::strerror(errno) + ".";
        return false;
    }
    return true;
}

void StateFolder::store_chip_bytes(int socket, const std::uint8_t* bytes, std::size_t n, std::uint32_t offset)
{
    // Needs the socket's file open. pwrite() takes its own offset, so pages may come in any order;
    // a short write counts as a failure and is not continued.
    if (::pwrite(chip_fd_[socket], bytes, n, offset) == static_cast<ssize_t>(n)) return;
    keep_error(path(chip_file_name(socket)) + " cannot be written: " + std::strerror(errno));
}

void StateFolder::close_chip_files()
{
    for (int& fd : chip_fd_) {
        if (fd >= 0 && ::close(fd) != 0)
            keep_error("a chip file cannot be written: " + std::string(std::strerror(errno)));
        // Marks the file as closed, so neither a second call nor the destructor closes a number
        // that may by then belong to another file.
        fd = -1;
    }
}

}  // namespace sim
