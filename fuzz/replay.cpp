// Runs a fuzz target on files and folders of inputs, without libFuzzer: the
// regression run of the corpora and of the inputs that once found a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool g_unreadable = false;

// Runs the input file, or every file in the folder; returns how many ran.
int run_path(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        g_unreadable = true;
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        int count = 0;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                count += run_path(path + "/" + name);
            }
            ::closedir(d);
        }
        return count;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int inputs = 0;
    // Absolute paths: the targets that work on files change folder.
    for (int i = 1; i < argc; ++i) {
        char* absolute = ::realpath(argv[i], nullptr);
        inputs += run_path(absolute ? absolute : argv[i]);
        std::free(absolute);
    }
    if (g_unreadable || inputs == 0) return 1;
    std::fprintf(stderr, "replay: %d inputs, no fault\n", inputs);
    return 0;
}
