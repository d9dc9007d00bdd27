// The buffered, byte-counting output file that every writer of files uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace base {

// A byte-counting buffered output file. Failures show at the write during
// which the buffer could not be stored, and at close. A file opened in place
// (a device, a FIFO, which may take no byte at all, as /dev/full) takes its
// first write at once, so that such an output fails at its first field; a
// file made new takes every byte buffered.
class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();

    bool open(const char* path);
    // Writes to a file made new, open on `fd`; `path` names the file the bytes
    // go to. With `owned` false, close() flushes and leaves the descriptor
    // open to whoever handed it over (an OutputBatch that names the file
    // later), and sets *whole when every byte was stored. `whole` is held
    // until this OutFile is opened again or destroyed.
    void adopt_new(int fd, std::string path, bool owned = true, std::shared_ptr<bool> whole = {});
    // Writes in place down a descriptor of the run (a name that links to it).
    bool open_descriptor(int fd, const char* path);
    bool is_open() const { return fd_ >= 0; }
    // Writes n bytes; returns the number taken (n, or fewer after a failure).
    std::size_t write(const void* data, std::size_t n);
    bool put(std::uint8_t b)
    {
        if (len_ < sizeof buf_ && !failed_ && !first_) {
            buf_[len_++] = b;
            return true;
        }
        return write(&b, 1) == 1;
    }
    // Flushes and closes; false when any byte could not be stored.
    bool close();
    // Sets the access and modification times of the file once closed (its
    // last write done): through the descriptor its OutputBatch still holds, or
    // by its name. False (errno set) when that failed.
    bool stamp(time_t when) const;
    bool failed() const { return failed_; }
    // The bytes the file took, and the errno of the write it refused (0 while
    // none failed): what a message about the failure says.
    std::int64_t stored() const { return stored_; }
    int error() const { return error_; }

private:
    bool flush();
    void adopt(int fd, std::string path, bool owned, bool first_at_once);

    int fd_ = -1;
    bool owned_ = true;
    int held_fd_ = -1;             // after close(): the descriptor left open to its owner
    std::shared_ptr<bool> whole_;  // told to that owner at close(), shared while this OutFile lives
    std::string path_;
    bool failed_ = false;
    std::int64_t stored_ = 0;
    int error_ = 0;
    bool first_ = true;
    std::size_t len_ = 0;
    std::uint8_t buf_[64 * 1024];
};

}  // namespace base
