// Names of files: a path's folder and own name, the base name that outputs
// are named from, and names joined within the fixed name buffers.
#pragma once

#include <cstddef>
#include <string>

constexpr std::size_t NAME_SIZE = 255;  // file-name buffers, terminator included

namespace base {
// The base name that outputs are named from: the file's folder as the path
// gives it, then its own name (the last component) up to its first '.' that
// is not its first character. "v1.2/img.bin" gives "v1.2/img", ".x.bin" ".x":
// the outputs go beside the input, and a '.' of a folder ends nothing.
std::string output_base_name(const char* filename);
// The folder part of a path, up to and with its last '/' ("" for none).
std::string folder_of(const char* path);
// A path's own name: what follows its last '/'.
const char* own_name(const char* path);
// A name as a file in `folder` names it: a relative one inside the folder,
// an absolute one as it is.
std::string beside(const std::string& folder, const char* name);

// Joins base and suffix into out (NAME_SIZE bytes). False when the result would
// not fit in 254 characters.
bool join_name(char* out, const std::string& base, const char* suffix);
}  // namespace base
