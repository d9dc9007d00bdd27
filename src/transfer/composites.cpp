// DIR, READ and WRITE: two workers on a working image that has no name, which
// goes on every path, an interrupted run included.
#include "base/console.h"
#include "base/files.h"
#include "base/names.h"
#include "base/outputs.h"
#include "image/tools.h"
#include "transfer/transfer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDirImage = "tolpdir.bin";
// A READ or WRITE base name leaves room for ".bin" and ".lst" in 254 characters.
constexpr std::size_t kMaxBaseName = 250;

// The working image of a composite (tolpdir.bin of DIR, BASE.bin of READ
// and WRITE): a file without a name (O_TMPFILE) in the folder of its working
// name, handed to the workers as /proc/self/fd/N. A file of the user's under
// the working name is then neither refused nor touched, and nothing is left
// behind: the image goes with its descriptor on every path, an interrupted
// run included. Kept for the user (DIR when the listing fails), it is linked
// under its working name where that is free, else under NAME-N.bin, and the
// console says which.
//
// Where the file system has no unnamed files, or /proc is not there, the
// working name itself is used, as the workers' own output: a file of the
// user's there would be replaced and then deleted, so the command is refused
// before anything is done.
class WorkingImage {
public:
    explicit WorkingImage(const char* name) : name_(name)
    {
        static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
        if (!can_name) return;
        const std::string folder = base::folder_of(name);
        fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~WorkingImage()
    {
        if (fd_ >= 0)
            ::close(fd_);
        else if (made_)
            std::remove(name_);
    }
    WorkingImage(const WorkingImage&) = delete;
    WorkingImage& operator=(const WorkingImage&) = delete;

    // Where the workers read and write the image.
    const char* path() const { return fd_ >= 0 ? path_.c_str() : name_; }
    // Runs the worker that makes the image; its status.
    template <class Work>
    int make(Work&& work)
    {
        struct stat st;
        if (fd_ < 0 && ::lstat(name_, &st) == 0) {
            cprf(
                "\r\n%s is there already: this command works in a file of that name, which it would replace and "
                "then delete. Move it away first!\r\n",
                name_);
            return -1;
        }
        const int ret = work();
        made_ = ret == 0;
        return ret;
    }
    // Leaves the image for the user to look at.
    void keep()
    {
        if (fd_ < 0) {
            made_ = false;
            return;
        }
        if (base::link_unnamed(fd_, name_)) return;
        const std::string stem = std::string(name_).substr(0, std::strlen(name_) - 4);  // without ".bin"
        for (int n = 1; n < 100; ++n) {
            const std::string other = stem + "-" + std::to_string(n) + ".bin";
            if (base::link_unnamed(fd_, other)) {
                cprf("%s is taken: the image read is kept as %s.\r\n", name_, other.c_str());
                return;
            }
            if (errno != EEXIST) break;
        }
        cprf("The image read could not be kept: %s!\r\n", std::strerror(errno));
    }

private:
    const char* name_;
    std::string path_;
    int fd_ = -1;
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
    const char* own = base::own_name(base);
    if (own[0] != '\0' && std::strchr(own + 1, '.')) {
        cprf("\r\nBase name %s holds a '.': give the name without an extension!\r\n", base);
        return false;
    }
    return true;
}

// The two workers of READ or WRITE on the working image; each is given the
// path where the image is.
template <class First, class Second>
int run_chain(const std::string& binbuf, First&& first, const char* first_failed, Second&& second,
              const char* second_failed)
{
    WorkingImage image(binbuf.c_str());
    if (image.make([&] { return first(image.path()); }) == -1) {
        cprf("%s", first_failed);
        return -1;
    }
    const int ret = second(image.path());
    if (ret == -1) cprf("%s", second_failed);
    return ret;
}

}  // namespace

int transfer::list_directory()
{
    cprf("TOLP contents:\r\n");
    WorkingImage image(kDirImage);
    if (image.make([&] { return transfer::read_image(kDirImage, image.path(), false); }) == -1) {
        cprf("TOLP reading failed!\r\n");
        return -1;
    }
    const int ret = fenk_list(image.path());
    if (ret == -1) {
        cprf("TOLP listing failed!\r\n");
        image.keep();  // what the module holds, for a closer look
    }
    return ret;
}

int transfer::read_to_listing(const char* base)
{
    if (!base_name_fits(base)) return -1;
    const std::string binbuf = std::string(base) + ".bin";
    // XB would refuse the name after the whole module was read.
    if (!image::base_fits_listing(binbuf.c_str())) return -1;
    return run_chain(
        binbuf, [&](const char* working) { return transfer::read_image(binbuf.c_str(), working, false); },
        "TOLP reading failed!\r\n", [&](const char* working) { return image::split_bodies(binbuf.c_str(), working); },
        "TOLP contents extracting failed!\r\n");
}

int transfer::write_from_listing(const char* base)
{
    if (!base_name_fits(base)) return -1;
    const std::string binbuf = std::string(base) + ".bin";
    const std::string lstbuf = std::string(base) + ".lst";
    return run_chain(
        binbuf, [&](const char* working) { return image::build_from_bodies(lstbuf.c_str(), working); },
        "TOLP binary creation failed!\r\n",
        [&](const char* working) { return transfer::write_image(binbuf.c_str(), working); },
        "TOLP writing failed!\r\n");
}
