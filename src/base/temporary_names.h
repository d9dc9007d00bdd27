// The names of the temporary files that outputs are made under (where a file
// without a name cannot be made, and for a replaced file kept aside during a
// commit), and how a later run tells those that a dead run left.
//
// A run that names a temporary file in a folder first claims the folder: it
// makes ".tolp-PID-RUN.lock" there (RUN six letters of its own) and holds a
// shared flock on it while it may have temporaries there, which are named
// ".NAME.tolp-PID-RUN-XXXXXX". A later run removes such a file only when it
// can take that lock exclusively: the run is gone, whatever PID namespace it
// ran in (a lock belongs to the open file, a pid only to its namespace). A
// lock file with a mark in it was left by a run that died, or could not put
// an old file back, during a commit: its temporaries may hold the files it
// replaced, and they are kept. Nothing else is ever removed, however much it
// looks like a temporary name.
#pragma once

#include <string>

namespace base {

// Claims `folder` ("" for the working folder) for temporaries of this run;
// claims count, and the last release ends the claim. False with errno set
// when the lock file cannot be made.
bool claim_temporaries_in(const std::string& folder);
// Marks the claim on `folder` as that of a commit under way: should the run
// die before the release, its temporaries there are kept by later runs.
void mark_commit_in(const std::string& folder);
// Ends one claim. With `keep`, the lock file stays with its mark (a file put
// aside could not be put back and is kept under its temporary name).
void release_temporaries_in(const std::string& folder, bool keep = false);

// A temporary name beside `path`, of at most 255 bytes as every file system
// takes, for a folder that this run has claimed.
std::string temp_name_for(const std::string& path);

// The temporaries and lock files in `folder` that dead runs left, unmarked:
// every such file there that is this user's regular file. Lock files last,
// so that a run killed meanwhile is still seen as dead.
void remove_dead_runs_temporaries(const std::string& folder);

}  // namespace base
