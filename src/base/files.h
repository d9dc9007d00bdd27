// Files: opening and reading inputs, file sizes, output names derived from a
// base name, and file identity (so that an output never overwrites an input).
// The outputs themselves are in base/outputs.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

constexpr std::size_t NAME_SIZE = 255;  // file-name buffers, terminator included

// Opens an input file for reading, byte for byte. A directory is refused like a
// file that cannot be opened. `info`, when given, receives the file's status.
std::FILE* fenk_open_read(const char* path, struct stat* info = nullptr);

// Sizes, offsets and counters of files: images and body files may pass 4 GiB.
using ByteCount = std::int64_t;

// An input that a listing names: opened without blocking, so that a FIFO or
// a device named there cannot hold the run in open; the caller refuses what
// is no regular file (info tells). -1 (errno set) when it cannot be opened or
// is a directory.
int fenk_open_listed_fd(const char* path, struct stat& info);
// Reads up to n bytes, fewer only at the end or on a failure (a read cut short
// by a signal is retried, unless the run is to stop).
std::size_t fenk_read_fd(int fd, void* buf, std::size_t n);

// Length of an open file, or -1 when it has none that can be known (a pipe, a
// terminal); the position is left where it was.
ByteCount fenk_filesize(std::FILE* stream);

// The base name that outputs are named from: the file's folder as the path
// gives it, then its own name (the last component) up to its first '.' that
// is not its first character. "v1.2/img.bin" gives "v1.2/img", ".x.bin" ".x":
// the outputs go beside the input, and a '.' of a folder ends nothing.
std::string fenk_basename(const char* filename);
// The folder part of a path, up to and with its last '/' ("" for none).
std::string fenk_folder_of(const char* path);
// A path's own name: what follows its last '/'.
const char* fenk_own_name(const char* path);
// A name as a file in `folder` names it: a relative one inside the folder,
// an absolute one as it is.
std::string fenk_beside(const std::string& folder, const char* name);

// Joins base and suffix into out (NAME_SIZE bytes). False when the result would
// not fit in 254 characters.
bool fenk_join_name(char* out, const std::string& base, const char* suffix);

// Identity of an existing file, for refusing to overwrite an input with an output.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
FileId file_id(const char* path);
FileId file_id(std::FILE* open_file);
bool same_file(const FileId& a, const FileId& b);

// Prints the message that refuses an output name that is too long.
void report_name_too_long(const std::string& base, const char* suffix);
// Prints the message that refuses to overwrite an input with an output.
void report_would_overwrite(const char* input, const char* output);
