// Files: opening and reading inputs, file sizes, and file identity (so that an
// output never overwrites an input). Names of files are in base/names.h, the
// outputs themselves in base/outputs.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace base {
// Sizes, offsets and counters of files: images and body files may pass 4 GiB.
using ByteCount = std::int64_t;

// Opens an input file for reading, byte for byte. A directory is refused like a
// file that cannot be opened. `info`, when given, receives the file's status.
std::FILE* open_read(const char* path, struct stat* info = nullptr);

// An input that a listing names: opened without blocking, so that a FIFO or
// a device named there cannot hold the run in open; the caller refuses what
// is no regular file (info tells). -1 (errno set) when it cannot be opened or
// is a directory.
int open_listed_fd(const char* path, struct stat& info);
// Reads up to n bytes, fewer only at the end or on a failure (a read cut short
// by a signal is retried, unless the run is to stop).
std::size_t read_fd(int fd, void* buf, std::size_t n);

// The file an output name stands for: a symbolic link, or a chain of them, is
// followed to the name it points at, so that the output is made beside that
// file and replaces it while the link stays a link; a dangling link gives the
// name it points at, where the output is then made. `descriptor` is the run's
// own descriptor that the chain ends at, or -1. A link is followed only where
// the kernel's fs.protected_symlinks would follow it: in a sticky folder that
// anyone may write, a link of this user's or of the folder's owner. False
// with errno set (ELOOP for a loop, EACCES for a link not followed).
bool follow_links(std::string& path, int& descriptor);
}  // namespace base

// Length of an open file, or -1 when it has none that can be known (a pipe, a
// terminal); the position is left where it was.
base::ByteCount fenk_filesize(std::FILE* stream);

namespace base {
// Identity of an existing file, for refusing to overwrite an input with an output.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
FileId file_id(const char* path);
FileId file_id(std::FILE* open_file);
bool same_file(const FileId& a, const FileId& b);
}  // namespace base

namespace base {
// Files of the run's own that no output may be (the simulator's state files):
// an output that names one, itself or through a link, is refused as one that
// is the command's input is. Kept while the run lives, by the file and by its
// name in its folder (one that is not there yet).
void keep_from_outputs(const std::string& path);
// The name under which the output `path` (links followed), the file `st`
// when it exists, was kept from outputs, or nullptr.
const std::string* kept_from_outputs(const std::string& path, const struct stat* st);
}  // namespace base

// Prints the message that refuses an output name that is too long.
void report_name_too_long(const std::string& base, const char* suffix);
// "NAME open for read failed!" (or write), then the system's cause on a line
// of its own ("Cause: No such file or directory.").
void report_open_failed(const char* name, int err, bool for_write = false);
// The system's cause of a failure, on a line of its own.
void report_cause(int err);

// Prints the message that refuses to overwrite an input with an output.
void report_would_overwrite(const char* input, const char* output);
