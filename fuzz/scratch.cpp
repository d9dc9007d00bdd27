/*
 * Keeps one temporary folder per process, made on first use and emptied and removed at exit.
 * scratch_reset makes it the working folder. The write and read helpers open names relative to the
 * working folder, so a reset has to come before them.
 */
#include "scratch.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzz {

namespace {

const std::string& scratch_dir()
{
    // Never destroyed: the exit action below still needs it.
    static const std::string* dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolp-fuzz-XXXXXX";
        // mkdtemp overwrites the X's in place, so it gets a writable, null-terminated copy.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) std::abort();
        auto* made = new std::string(buf.data());
        // The folder goes when the run ends.
        std::atexit([] {
            scratch_reset();
            ::chdir("/");
            ::rmdir(scratch_dir().c_str());
        });
        return made;
    }();
    return *dir;
}

}  // namespace

void scratch_reset()
{
    const std::string& dir = scratch_dir();
    // Entered before the loop because the listing and unlink use relative names: from another
    // folder they would delete that folder's files.
    if (::chdir(dir.c_str()) != 0) std::abort();
    if (DIR* d = ::opendir(".")) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") ::unlink(name.c_str());
        }
        ::closedir(d);
    }
}

void scratch_write(const std::string& name, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    // fclose flushes the buffer, so a write error may show only here.
    if (std::fclose(f) != 0) std::abort();
}

std::string scratch_read(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace fuzz
