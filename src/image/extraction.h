// What the extractors (XB, X) share: the listing and the image they open, the
// scan over the image, the names of the files they make, and their closing
// line.
#pragma once

#include "base/files.h"
#include "base/names.h"
#include "base/outputs.h"
#include "image/record.h"
#include "image/record_scan.h"

#include <cstdio>
#include <string>

class Extraction {
public:
    // Whether a builder takes the records' descriptions from the listing (XB's
    // bodies carry none) or from the files it names (X's command files).
    enum class Descriptions { rebuild_the_image, only_shown };
    // Checks the name (a base name that a listing column cannot hold is
    // refused), forms the listing name (base name + list_suffix), refuses an
    // image that is its own listing, prepares the listing and opens the
    // image. When that fails, ok() is false after the message. The image is
    // read from `read_from` when given (a composite's working image, which
    // has no name of its own), and named everywhere as `filename`.
    Extraction(const char* filename, const char* list_suffix, Descriptions descriptions,
               const char* read_from = nullptr);
    ~Extraction();
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    bool ok() const { return image_ != nullptr; }
    RecordScanner& scan() { return scan_; }
    const char* filename() const { return filename_; }

    // The name of output number n: base name + prefix + two digits (".B07").
    // False after the message when it is too long.
    bool output_name(const char* prefix, int n, char (&out)[NAME_SIZE]);
    // Opens an output (a body or command file) of this extraction; false after
    // the message, also when the name is the image itself.
    bool open_output(base::OutFile& out, const char* name);
    // Adds the line of record number `record` to the listing; false after the
    // message. A description that the line cannot hold whole, when the
    // listing rebuilds it, makes finish() fail after making every file.
    bool append_listing_line(int record, const char* name, const FENK_CMD_STR& cmd);
    // After a record's console line: the note on a description that its
    // listing line could not hold whole.
    void end_record();
    // The end of the scan: -1 when a read of the image failed or the listing
    // could not be written; otherwise makes the listing and every output under
    // their names, prints how many bytes were processed and returns 0 (-1
    // when a description was altered on its way into the listing). Until
    // then no file of the user's is changed: a failed extraction leaves none.
    int finish();

private:
    const char* filename_;
    std::string base_;
    char listname_[NAME_SIZE];
    std::FILE* image_ = nullptr;
    base::FileId input_;
    RecordScanner scan_{nullptr};
    base::OutputBatch outputs_;
    base::OutFile listing_;
    bool listing_reported_ = false;
    bool descriptions_rebuild_;
    bool descriptions_altered_ = false;
    int altered_record_ = 0;
};
