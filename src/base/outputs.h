// Outputs: the batch that makes a worker's outputs whole or not at all
// (unnamed or temporary files, put under their names only on success). The
// file each output is written through is base/out_file.h.
#pragma once

#include "base/files.h"
#include "base/out_file.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace base {

// Whether the output `path` may be made: a file there that the run's user may
// not write (faccessat with the effective ids, as root may) is not replaced,
// as cp and the shell refuse it. False after "PATH cannot be replaced: ..."
// and "PATH was left as it was.", or, for a file kept from outputs (the
// simulator's), after "FILE would be overwritten by PATH, nothing done!";
// commands that work on the module check it before they touch the port.
bool output_may_be_made(const char* path);

// Gives an unnamed file (O_TMPFILE) the name `name`: by its descriptor where
// the kernel lets its opener do so (Linux 6.10 on), else by its /proc/self/fd
// name. False with errno set (EEXIST when the name is taken).
bool link_unnamed(int fd, const std::string& name);

// The outputs of one worker, made the way careful tools make them: a regular
// file (or a new name) is written under a temporary name in the same folder
// and put under its final name only by commit(), once the worker has
// succeeded; a replaced file keeps its permission bits. An output that exists
// and is not a regular file (a device, a FIFO) is written in place. Whatever
// was not committed is removed when the batch ends (an interrupted run
// included), and the final names are left as they were.
//
// A new name is made, where the file system can, as a file with no name at
// all (O_TMPFILE) that commit() links under its final name: one directory
// change in place of two, and a run that is killed leaves nothing behind. The
// batch holds such a file open until then, up to the descriptors the process
// may have less a reserve. When they are used up, the new names among the
// held files that are closed whole (their OutFile gone) are linked at once
// and their descriptors closed (one directory change each, as in the commit,
// in place of a temporary name and a rename): such a file is then under its
// name ahead of the commit, removed again by abandon(), and a killed run can
// leave it there whole, never half made. Replacements and the files still
// open (a listing) wait for the commit; where none can be closed, and where
// the file system has no unnamed files, the batch names a temporary file.
class OutputBatch {
public:
    OutputBatch() = default;
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;
    ~OutputBatch();

    // Opens `out` for the output `path`; false after "PATH open for write
    // failed!" when it cannot be made. When the file at `path` is `never` (an
    // input), false without a message and with *is_never set.
    bool open(OutFile& out, const char* path, const FileId* never = nullptr, bool* is_never = nullptr);
    // The same without the message (errno set).
    bool open_quietly(OutFile& out, const char* path, const FileId* never = nullptr, bool* is_never = nullptr);
    // Puts every output under its final name, in the order opened: each must
    // have been closed (an unnamed file's descriptor is closed here). False
    // after a message when one could not be placed.
    bool commit();
    // Keeps what was written under the final names + suffix instead (a partial
    // copy). False after a message when a rename failed.
    bool keep_as(const char* suffix);
    // Removes every temporary file; for each final name that holds an older
    // file, says on the console that it was left as it was.
    void abandon();

private:
    struct Pending {
        std::string temp, final;      // temp: the named temporary file, "" for an unnamed one
        bool replaces = false;        // the final name held a file of its own at the open
        int fd = -1;                  // the unnamed file, held open until the batch ends
        std::string shown;            // the name as the command was given it (final is a link's target)
        std::shared_ptr<bool> whole;  // an unnamed file: closed with every byte stored
        bool placed = false;          // under final: ahead of the commit (a new name) or in it
        std::string aside;            // in the commit: the temporary name of the file final held
        FileId made;                  // the file this run put (or will put) under final
    };
    bool write_protected_ = false;       // the last open refused a file this user may not write
    const std::string* kept_ = nullptr;  // the last open refused a file of the run's own (its name)
    bool open_unnamed(OutFile& out, const std::string& final_name, bool exists, mode_t mode);
    // Links the whole, unnamed files of new names under their names and closes
    // their descriptors, so that more unnamed files can be held.
    void place_whole_new_files();
    bool open_named(OutFile& out, const std::string& final_name, bool exists, mode_t mode);
    // Removes what dead runs left in the folder of `final_name`; each folder
    // is read once a batch.
    void remove_stale_temporaries(const std::string& final_name);
    // Claims the folder of `final_name` for this batch's temporary names.
    bool claim_folder_of(const std::string& final_name);
    // Ends the batch's claims; those of the folders in `keep` leave their
    // lock (a file could not be put back).
    void release_claims(const std::set<std::string>& keep = {});
    // Puts the file of `p` under its final name; a file there is swapped
    // aside (p.aside) until the commit ends. False with errno set.
    bool put_in_place(Pending& p);
    bool swap_in(Pending& p);
    // After a commit failed: every name back to what it held, on the console
    // each that could not be.
    void put_back();
    // Removes an output that was not committed.
    static void drop(const Pending& p);
    static FileId own_id(int fd);
    // One syncfs for each file system that the descriptors are on.
    static bool sync_file_systems(const std::vector<int>& descriptors);
    std::vector<Pending> pending_;
    std::size_t unnamed_held_ = 0;
    std::set<std::string> folders_scanned_;
    std::map<std::string, bool> claimed_;  // folder: marked as in a commit
};

}  // namespace base
