// DIR, READ and WRITE: two workers on a temporary image, which is deleted on
// every path, an interrupted run included, but only if this run created it
// (otherwise it is a file of the user's).
#include "base/console.h"
#include "base/files.h"
#include "image/tools.h"
#include "transfer/transfer.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char* kDirImage = "tolpdir.bin";
// A READ or WRITE base name leaves room for ".bin" and ".lst" in 254 characters.
constexpr std::size_t kMaxBaseName = 250;

// The temporary image of a composite: made by its first worker (R or MB),
// which makes it only when it succeeds, and deleted on every path after that,
// an interrupted run included. A file of the user's under that name would be
// replaced and then deleted: the command is refused before anything is done,
// and the file is left as it was.
class TempImage {
public:
    explicit TempImage(const char* name) : name_(name) {}
    ~TempImage()
    {
        if (made_) std::remove(name_);
    }
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;
    // Runs the worker that makes the image; its status.
    template <class Work>
    int make(Work&& work)
    {
        struct stat st;
        if (::lstat(name_, &st) == 0) {
            cprf("\r\n%s is there already: this command works in a file of that name, which it would replace and "
                 "then delete. Move it away first!\r\n",
                 name_);
            return -1;
        }
        const int ret = work();
        made_ = ret == 0;
        return ret;
    }
    // Leaves the image for the user to look at.
    void keep() { made_ = false; }

private:
    const char* name_;
    bool made_ = false;
};

// READ and WRITE take a base name that must line up with the names their
// workers derive: short enough for its suffixes, and without a '.' in its own
// name (a.b would read a.b.bin but write the listing a.lst; a folder's '.'
// ends nothing).
bool base_name_fits(const char* base)
{
    if (base[0] == '\0') {
        cprf("\r\nFilename is invalid!\r\n");
        return false;
    }
    if (std::strlen(base) > kMaxBaseName) {
        cprf("\r\nBase name %s is too long (at most %zu characters)!\r\n", base, kMaxBaseName);
        return false;
    }
    const char* own = fenk_own_name(base);
    if (own[0] != '\0' && std::strchr(own + 1, '.')) {
        cprf("\r\nBase name %s holds a '.': give the name without an extension!\r\n", base);
        return false;
    }
    return true;
}

template <class First, class Second>
int run_chain(const std::string& binbuf, First&& first, const char* first_failed, Second&& second,
              const char* second_failed)
{
    TempImage image(binbuf.c_str());
    if (image.make(first) == -1) {
        cprf("%s", first_failed);
        return -1;
    }
    const int ret = second();
    if (ret == -1) cprf("%s", second_failed);
    return ret;
}

}  // namespace

int fenk_dir()
{
    cprf("TOLP contents:\r\n");
    TempImage image(kDirImage);
    if (image.make([] { return fenk_read_tolp(kDirImage, false); }) == -1) {
        cprf("TOLP reading failed!\r\n");
        return -1;
    }
    const int ret = fenk_list(kDirImage);
    if (ret == -1) {
        cprf("TOLP listing failed!\r\n");
        image.keep();  // what the module holds, for a closer look
    }
    return ret;
}

int fenk_read_to_listing(const char* base)
{
    if (!base_name_fits(base)) return -1;
    const std::string binbuf = std::string(base) + ".bin";
    // XB would refuse the name after the whole module was read.
    if (!image::base_fits_listing(binbuf.c_str())) return -1;
    return run_chain(
        binbuf, [&] { return fenk_read_tolp(binbuf.c_str(), false); }, "TOLP reading failed!\r\n",
        [&] { return fenk_extractb(binbuf.c_str()); }, "TOLP contents extracting failed!\r\n");
}

int fenk_write_from_listing(const char* base)
{
    if (!base_name_fits(base)) return -1;
    const std::string binbuf = std::string(base) + ".bin";
    const std::string lstbuf = std::string(base) + ".lst";
    return run_chain(
        binbuf, [&] { return fenk_makebinb(lstbuf.c_str()); }, "TOLP binary creation failed!\r\n",
        [&] { return fenk_write_to_tolp(binbuf.c_str()); }, "TOLP writing failed!\r\n");
}
