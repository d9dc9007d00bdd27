// L: the table of an image's command records on standard output.
#include "base/console.h"
#include "image/listing_line.h"
#include "image/record.h"
#include "image/record_scan.h"
#include "image/tools.h"

#include <cstring>
#include <string>

namespace {

// The listing's lines, formatted by hand into one buffer and written in
// pieces of about 64 KiB; what is held is written when it goes, also when a
// scan ends on an interruption, so that every line listed is shown.
class ListingOut {
public:
    ListingOut() { text_.reserve(kPiece + DESC_SIZE + image::RECORD_COLUMNS_MAX + 1); }
    ~ListingOut() { flush(); }
    ListingOut(const ListingOut&) = delete;
    ListingOut& operator=(const ListingOut&) = delete;

    void line(const char* text) { text_ += text; }
    void record(const FENK_CMD_STR& cmd)
    {
        char columns[image::RECORD_COLUMNS_MAX];
        text_.append(columns, image::format_record_columns(columns, cmd));
        text_.append(cmd.desc, ::strnlen(cmd.desc, sizeof cmd.desc));
        text_ += '\n';
        if (text_.size() >= kPiece) flush();
    }
    void flush()
    {
        if (!text_.empty()) stdout_write(text_.data(), text_.size());
        text_.clear();
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024;
    std::string text_;
};

}  // namespace

int fenk_list(const char* filename)
{
    if (filename[0] == '\0') {
        cprf("\r\nFilename is invalid!\r\n");
        return -1;
    }
    std::FILE* f = base::open_read(filename);
    if (!f) {
        report_open_failed(filename, errno);
        return -1;
    }
    int result = 0;
    RecordScanner scan(f);
    {
        ListingOut out;
        out.line("ID Date     Time Ver  Body_len Rcrc Ccrc Description\n");
        out.line("-------------------------------------------------------------------------------\n");
        result = image::scan_records(scan, [&out](const FENK_CMD_STR& cmd) { out.record(cmd); }) ? 0 : -1;
    }
    if (scan.end_failed(filename)) result = -1;
    std::fclose(f);
    return result;
}
