#include "image/extraction.h"

#include "base/console.h"
#include "base/names.h"
#include "base/sizes.h"
#include "image/listing_line.h"
#include "image/tools.h"

#include <cstring>

bool image::base_fits_listing(const char* filename)
{
    // Only the own name is tested, as that is the part append_listing_line writes.
    if (image::fits_name_column(base::own_name(base::output_base_name(filename).c_str()))) return true;
    cprf("\r\n%s cannot be named in a listing: the base name holds a space, tab or line break!\r\n", filename);
    return false;
}

Extraction::Extraction(const char* filename, const char* list_suffix, Descriptions descriptions, const char* read_from)
    : filename_(filename), descriptions_rebuild_(descriptions == Descriptions::rebuild_the_image)
{
    listname_[0] = '\0';
    if (filename[0] == '\0') {
        cprf("\r\nFilename is invalid!\r\n");
        return;
    }
    base_ = base::output_base_name(filename);
    if (!image::base_fits_listing(filename)) return;
    if (!base::join_name(listname_, base_, list_suffix)) {
        report_name_too_long(base_, list_suffix);
        return;
    }
    const char* image_path = read_from ? read_from : filename;
    if (base::same_file(base::file_id(image_path), base::file_id(listname_))) {
        report_would_overwrite(filename, listname_);
        return;
    }
    // A listing that the user may not write is refused before anything is
    // made; one that cannot be made otherwise is reported where the first
    // line would go.
    if (!base::output_may_be_made(listname_)) return;
    outputs_.open_quietly(listing_, listname_);
    image_ = base::open_read(image_path);
    if (!image_) {
        report_open_failed(filename, errno);
        return;
    }
    input_ = base::file_id(image_);
    scan_ = RecordScanner(image_);
    scan_.count_bytes_outside_records();
}

Extraction::~Extraction()
{
    if (image_) std::fclose(image_);
}

bool Extraction::output_name(const char* prefix, int n, char (&out)[NAME_SIZE])
{
    char suffix[16];
    // Two digits are a minimum: with ".B", 7 gives ".B07" and 100 gives ".B100".
    std::snprintf(suffix, sizeof suffix, "%s%02d", prefix, n);
    if (!base::join_name(out, base_, suffix)) {
        report_name_too_long(base_, suffix);
        return false;
    }
    return true;
}

bool Extraction::open_output(base::OutFile& out, const char* name)
{
    bool is_input = false;
    if (outputs_.open(out, name, &input_, &is_input)) return true;
    if (is_input) report_would_overwrite(filename_, name);
    return false;
}

bool Extraction::append_listing_line(int record, const char* name, const FENK_CMD_STR& cmd)
{
    if (!listing_.is_open()) {
        // Said once, though every call fails while the listing is closed.
        if (!listing_reported_) cprf("\r\n%s open for append failed!\r\n", listname_);
        listing_reported_ = true;
        return false;
    }
    // The listing lies beside its files and names them by their own names.
    bool altered = false;
    const std::string line = image::listing_line(base::own_name(name), cmd, &altered);
    if (listing_.write(line.data(), line.size()) != line.size()) {
        cprf("\r\nError writing to %s!\r\n", listname_);
        return false;
    }
    // The record number lasts until end_record() prints its note; the flag stays set for finish().
    if (altered && descriptions_rebuild_) {
        altered_record_ = record;
        descriptions_altered_ = true;
    }
    return true;
}

void Extraction::end_record()
{
    // 0 means no note is pending, so record numbers must start above it.
    if (altered_record_ == 0) return;
    cprf(
        "Note: the description of record %d holds a line feed or NUL byte, written to %s as a space; "
        "an image built from it will differ!\r\n",
        altered_record_, listname_);
    altered_record_ = 0;
}

int Extraction::finish()
{
    if (scan_.end_failed(filename_)) return -1;
    if (!listing_.is_open()) {  // an image without records still needs its listing
        cprf("\r\n%s open for append failed!\r\n", listname_);
        return -1;
    }
    if (!listing_.close()) {
        cprf("\r\nError writing to %s!\r\n", listname_);
        return -1;
    }
    if (!outputs_.commit()) return -1;
    const long processed = static_cast<long>(scan_.bytes) - 1;
    cprf("%ld (%ldK) bytes processed.\r\n", processed, processed / KILOBYTE);
    // A build from the listing gives back the records alone: say what it
    // would leave out, so that no one takes it for a copy of the image.
    if (const base::ByteCount outside = scan_.bytes_outside_records(); outside > 0)
        cprf(
            "Note: %lld bytes of %s lie outside its records: %s builds the records alone and does not give them "
            "back.\r\n",
            static_cast<long long>(outside), filename_, descriptions_rebuild_ ? "MB" : "M");
    // Everything is made, but the listing does not rebuild the image exactly.
    return descriptions_altered_ ? -1 : 0;
}
