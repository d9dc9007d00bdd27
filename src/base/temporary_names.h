// The names of the temporary files that outputs are made under where a file
// without a name cannot be made, and how a later run tells those that a
// killed run left.
#pragma once

#include <string>

namespace base {

// A temporary name beside `path`, of at most 255 bytes as every file system
// takes: ".NAME.tolp-PID-XXXXXX", so that a later run can tell one whose run
// is gone (killed) from one that a run still makes.
std::string temp_name_for(const std::string& path);

// ".NAME.tolp-XXXXXX", as earlier versions named the temporary files of the
// output whose own name is `leaf`: whose run made it cannot be told, so only
// a run that makes the same output removes it.
bool is_unowned_temporary_of(const std::string& entry, const std::string& leaf);

// ".ANY.tolp-PID-XXXXXX", as temp_name_for makes it, of a run that is gone:
// its process no longer exists, and the file in `folder` is this user's. Such
// a file is what a killed run left (a live run's, and another user's, are
// kept).
bool is_stale_temporary(const std::string& folder, const std::string& entry);

}  // namespace base
