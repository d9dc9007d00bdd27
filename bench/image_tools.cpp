// The image tools on large images: L, XB, MB, X and M, each run as the program
// on an image of thousands of records, with its wall time, its throughput over
// the image's size and its peak memory (the child's maximum resident set).
// Each is set against a baseline run in the same process, five runs of each
// (their minimum and median are printed; ratios are of the minimums), with the
// machine's load printed beside them:
//   L        a plain read of the same image (this program's --read), and
//            cksum of it, also on an image of padding that holds three records;
//   XB, X    this program's own --split, which makes the same files from the
//            same image with the fewest system calls (open, write, close, and
//            the file time for XB); --split-safe, which also makes each under
//            a temporary name and renames it at the end; and --split-linked,
//            which makes each as a file without a name and links it under its
//            name at the end, as the tools do (an output is never left half
//            made under its name), a batch at a time past the descriptors it
//            may hold;
//   MB, M    a read and write loop over the same files into one file (this
//            program's --concat), and cat of them (which copies with
//            copy_file_range, slower here than the plain loop).
// Several image sizes show that memory stays flat as the image grows; the
// peak of XB and X is also given per record. MB and M must rebuild the image
// byte for byte. A peak is the tool's own: each program is run by a launcher
// started afresh (see run()).
//
//   image_tools [MiB ...]      default: 64
//   image_tools --image MiB PATH   writes the benchmark's image of MiB to PATH
//   image_tools --small-image N PATH   writes N records with 8-byte bodies
#include "image/crc16.h"
#include "image/record.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// The path of this program, or "" when it cannot be known.
const std::string& this_program()
{
    static const std::string me = [] {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    }();
    return me;
}

// Runs a program in `dir` with standard output and error thrown away, through
// a launcher: this program started afresh (--measure), which forks the
// program, waits for it and reports its wall time, peak memory and exit. A
// child's peak resident set (wait4's ru_maxrss) counts the pages it had
// before its exec, which a fork of this process shares with the benchmark's
// own memory; a fork of the small launcher has few.
Run run(const std::string& dir, const std::vector<std::string>& args)
{
    const std::string& me = this_program();
    int report[2];
    if (me.empty() || ::pipe(report) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<std::string> copy = {me, "--measure", std::to_string(report[1])};
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(report[1]);
    Run r;
    char text[128] = {};
    const ssize_t got = ::read(report[0], text, sizeof text - 1);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got <= 0 || std::sscanf(text, "%lf %ld %d", &r.seconds, &r.peak_kib, &r.status) != 3) r.status = 125;
    return r;
}

// The launcher: runs argv[0] with its arguments and writes "SECONDS PEAK_KIB
// STATUS" to descriptor `report`.
int measure(int report, char** argv)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report);
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char text[128];
    const int n = std::snprintf(text, sizeof text, "%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
    return ::write(report, text, static_cast<std::size_t>(n)) == n ? 0 : 1;
}

void put32le(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// The records of an image: bodies of 1 to 32 KiB until the image holds
// about `mib` MiB, or (`small`) `count` records with 8-byte bodies, as dense
// as records come.
struct ImageShape {
    std::size_t mib = 0;
    std::size_t count = 0;
    bool small = false;
};

// Writes an image of that shape to `path`: records stamped in 1995 so that
// every stamp is a calendar time, padded to a kilobyte. Written as it is
// made, so that this program stays small and the peak memory of the children
// is their own. Returns the bytes written.
std::size_t make_image(const std::string& path, const ImageShape& shape, std::size_t& records)
{
    std::mt19937 rng(static_cast<unsigned>(shape.small ? shape.count : shape.mib));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::exit(1);
    std::size_t size = 0;
    records = 0;
    std::string r;
    while (shape.small ? records < shape.count : size < (shape.mib << 20)) {
        ++records;
        r.clear();
        const std::string desc = "record " + std::to_string(records) + " of the benchmark image";
        const std::uint32_t body_len = shape.small ? 8 : 1024 + rng() % (31 * 1024);
        r += "\x7f\xf0\x55";
        r += static_cast<char>(records & 0xFF);
        const std::uint32_t month = 1 + rng() % 9, day = 1 + rng() % 28;  // BCD digits YYYYMMDD
        const std::uint32_t date = 0x19950000 | (month << 8) | ((day / 10) << 4) | (day % 10);
        for (int i = 3; i >= 0; --i) r += static_cast<char>(date >> (8 * i));
        r += '\x12';
        r += '\x34';
        r += static_cast<char>(desc.size());
        r += desc;
        r += '\x01';
        r += '\x00';
        put32le(r, body_len);
        std::uint16_t crc = 0;
        for (std::uint32_t i = 0; i < body_len; ++i) {
            const auto b = static_cast<std::uint8_t>(rng());
            r += static_cast<char>(b);
            crc = calculate_crc(crc, b);
        }
        r += static_cast<char>(crc & 0xFF);
        r += static_cast<char>(crc >> 8);
        size += r.size();
        if (std::fwrite(r.data(), 1, r.size(), f) != r.size()) std::exit(1);
    }
    if (size % 1024) {
        const std::string pad(1024 - size % 1024, '\xff');
        size += pad.size();
        if (std::fwrite(pad.data(), 1, pad.size(), f) != pad.size()) std::exit(1);
    }
    if (std::fclose(f) != 0) std::exit(1);
    return size;
}

constexpr int kRuns = 5;

// Runs of one command: the fastest (the figures of a quiet moment) and the
// median wall time; a run that failed is kept as the one reported.
struct Runs {
    Run best;
    double median = 0;
    void add(const Run& r)
    {
        walls_.push_back(r.seconds);
        if (walls_.size() == 1 || (best.status == 0 && (r.status != 0 || r.seconds < best.seconds))) best = r;
        std::vector<double> sorted = walls_;
        std::sort(sorted.begin(), sorted.end());
        median = sorted[sorted.size() / 2];
    }

private:
    std::vector<double> walls_;
};

void report(const char* what, const Runs& r, double mib)
{
    std::printf("  %-9s wall min %7.3f s  median %7.3f s  %8.1f MiB/s  peak %7.1f MiB  exit %d\n", what, r.best.seconds,
                r.median, mib / r.best.seconds, static_cast<double>(r.best.peak_kib) / 1024.0, r.best.status);
}

Runs repeated(const std::string& dir, const std::vector<std::string>& args)
{
    Runs runs;
    for (int i = 0; i < kRuns; ++i) runs.add(run(dir, args));
    return runs;
}

// A tool or a baseline that failed fails the benchmark: its time is no figure.
void ratio(const char* what, const Runs& tool, const Runs& baseline, double goal, int& failures)
{
    if (tool.best.status != 0 || baseline.best.status != 0) {
        std::printf("  %-22s FAILED: %s ended with %d\n", what, tool.best.status != 0 ? "the tool" : "the baseline",
                    tool.best.status != 0 ? tool.best.status : baseline.best.status);
        ++failures;
        return;
    }
    const double x = tool.best.seconds / baseline.best.seconds;
    std::printf("  %-22s %5.2fx  (goal <= %.1fx: %s)\n", what, x, goal, x <= goal ? "met" : "not met");
}

void print_load()
{
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    double one = 0, five = 0;
    if (f && std::fscanf(f, "%lf %lf", &one, &five) == 2)
        std::printf("machine load %.2f (1 min), %.2f (5 min)\n", one, five);
    if (f) std::fclose(f);
}

std::uint32_t get32le(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The baseline of XB (kind 'B': each body, stamped) and X (kind 'C': each
// record whole): the same files and listing made straight from the image,
// which this program wrote, so the records lie back to back. Made plainly,
// under a temporary name renamed at the end, or without a name and linked at
// the end; each synced as the tools sync their outputs.
enum class Making { plain, renamed, linked };

// Links unnamed files under their names, closes them and forgets them.
bool link_all(std::vector<std::pair<int, std::string>>& links)
{
    for (const auto& [fd, name] : links) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) != 0 &&
            ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return false;
        ::close(fd);
    }
    links.clear();
    return true;
}

int split(char kind, const char* image, Making making)
{
    // The image mapped, not copied: the files are written straight from it.
    const int in = ::open(image, O_RDONLY);
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0) return 1;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
    ::close(in);
    if (map == MAP_FAILED) return 1;
    std::FILE* listing = std::fopen(kind == 'B' ? "img.lst" : "img.lsc", "w");
    if (!listing) return 1;
    // The linking baseline holds its unnamed files open as the tools do: up to
    // the descriptors the process may have less 64; then it links the ones it
    // holds under their names and closes them, and goes on.
    struct rlimit limit = {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t unnamed_budget = limit.rlim_cur > 128 ? static_cast<std::size_t>(limit.rlim_cur - 64) : 0;
    const bool unnamed = making == Making::linked;
    const bool safe = making == Making::renamed;
    std::vector<std::string> renames;
    std::vector<std::pair<int, std::string>> links;
    const auto* p = static_cast<const unsigned char*>(map);
    std::size_t at = 0;
    for (int n = 1; at + 17 <= size && p[at] == 0x7F; ++n) {
        const std::size_t desc_len = p[at + 10];
        const std::uint32_t body_len = get32le(p + at + 13 + desc_len);
        const std::size_t record = 17 + desc_len + body_len + 2;
        char name[32];
        std::snprintf(name, sizeof name, "img.%c%02d", kind, n);
        if (unnamed && links.size() >= unnamed_budget && (::syncfs(links.front().first) != 0 || !link_all(links)))
            return 1;
        const std::string made = safe ? std::string(".") + name + ".tmp" : name;
        if (safe) renames.push_back(made);
        const int out = unnamed ? ::open(".", O_TMPFILE | O_WRONLY, 0666)
                                : ::open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0) return 1;
        const unsigned char* from = kind == 'B' ? p + at + 17 + desc_len : p + at;
        const std::size_t len = kind == 'B' ? body_len : record;
        if (::write(out, from, len) != static_cast<ssize_t>(len)) return 1;
        const struct timespec times[2] = {{795011640, 0}, {795011640, 0}};
        if (unnamed) {
            if (kind == 'B') ::futimens(out, times);
            links.emplace_back(out, name);
        } else {
            ::close(out);
            if (kind == 'B') ::utimensat(AT_FDCWD, made.c_str(), times, 0);
        }
        std::fprintf(listing, "%s NO_FILE %02X 19950312 1234 0100 %08u 0000 0000 %.*s\n", name, n & 0xFF, body_len,
                     static_cast<int>(desc_len), reinterpret_cast<const char*>(p + at + 11));
        at += record;
    }
    // Synced as the tools sync a set: the data of every file before the first
    // name is placed (one syncfs), the folder after the last.
    if (std::fflush(listing) != 0) return 1;
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY);
    if (folder < 0 || ::syncfs(folder) != 0) return 1;
    for (const std::string& t : renames)
        if (::rename(t.c_str(), t.substr(1, t.size() - 5).c_str()) != 0) return 1;
    if (!link_all(links)) return 1;
    if (::fsync(folder) != 0) return 1;
    ::close(folder);
    return std::fclose(listing) == 0 ? 0 : 1;
}

// Writes 64 MiB of padding that holds three records (at its start, middle and
// end), as a module image mostly left empty is.
std::size_t make_padding_image(const std::string& path)
{
    std::string pad(64u << 20, '\xff');
    // clang-format off
    std::string r("\x7f\xf0\x55\x01\x19\x95\x03\x12\x12\x34\x03" "ABC" "\x01\x00", 16);
    // clang-format on
    put32le(r, 3);
    r += "abc";
    const std::uint16_t crc = calculate_crc(calculate_crc(calculate_crc(0, 'a'), 'b'), 'c');
    r += static_cast<char>(crc & 0xFF);
    r += static_cast<char>(crc >> 8);
    for (std::size_t at : {std::size_t{0}, pad.size() / 2, pad.size() - 1024}) pad.replace(at, r.size(), r);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(pad.data(), 1, pad.size(), f) != pad.size() || std::fclose(f) != 0) std::exit(1);
    return pad.size();
}

// The names in column 1 of a listing, in order.
std::vector<std::string> listed_files(const std::string& listing)
{
    std::vector<std::string> names;
    std::FILE* f = std::fopen(listing.c_str(), "r");
    if (!f) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        const char* space = std::strchr(line, ' ');
        if (space) names.emplace_back(line, static_cast<std::size_t>(space - line));
    }
    std::fclose(f);
    return names;
}

}  // namespace

// The plain baselines: read a file whole (--read), or put files one after
// the other into `out` with a read and write loop (--concat), 64 KiB at a time.
int read_whole(const char* path)
{
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return 1;
    std::vector<char> buf(64 * 1024);
    ssize_t n = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    }
    ::close(fd);
    return n < 0 ? 1 : 0;
}

int concatenate(const char* out, char** files, int count)
{
    const int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0) return 1;
    std::vector<char> buf(64 * 1024);
    for (int i = 0; i < count; ++i) {
        const int fd = ::open(files[i], O_RDONLY);
        if (fd < 0) return 1;
        ssize_t n = 0;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            if (::write(o, buf.data(), static_cast<std::size_t>(n)) != n) return 1;
        ::close(fd);
        if (n < 0) return 1;
    }
    return ::close(o) == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return measure(std::atoi(argv[2]), argv + 3);
    if (argc == 4 && std::strcmp(argv[1], "--image") == 0) {
        std::size_t records = 0;
        make_image(argv[3], {.mib = std::strtoul(argv[2], nullptr, 10)}, records);
        std::printf("%zu records\n", records);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--small-image") == 0) {
        std::size_t records = 0;
        make_image(argv[3], {.count = std::strtoul(argv[2], nullptr, 10), .small = true}, records);
        std::printf("%zu records\n", records);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return read_whole(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "--concat") == 0) return concatenate(argv[2], argv + 3, argc - 3);
    if (argc == 4 && std::strcmp(argv[1], "--split") == 0) return split(argv[2][0], argv[3], Making::plain);
    if (argc == 4 && std::strcmp(argv[1], "--split-safe") == 0) return split(argv[2][0], argv[3], Making::renamed);
    if (argc == 4 && std::strcmp(argv[1], "--split-linked") == 0) return split(argv[2][0], argv[3], Making::linked);
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {64};
    ::setenv("TZ", "UTC", 1);  // stamps to file times and back without daylight saving
    const std::string tolp = TOLP_BINARY;
    const std::string& me = this_program();
    if (me.empty()) return 1;
    int failures = 0;
    long small_xb_peak_kib = 0, small_x_peak_kib = 0;

    {
        char pattern[] = "/tmp/tolp-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        const std::string dir = pattern;
        const double mib = static_cast<double>(make_padding_image(dir + "/pad.bin")) / (1 << 20);
        std::printf("image of %.1f MiB of padding, 3 records\n", mib);
        const Runs base = repeated(dir, {"cksum", "pad.bin"});
        const Runs plain = repeated(dir, {me, "--read", "pad.bin"});
        const Runs l = repeated(dir, {tolp, "L", "pad.bin"});
        report("cksum", base, mib);
        report("read", plain, mib);
        report("L", l, mib);
        ratio("L / read (padding)", l, plain, 1.5, failures);
        ratio("L / cksum (padding)", l, base, 3.0, failures);
        // The peaks of XB and X on an image of three records, from which their
        // memory per record is told.
        small_xb_peak_kib = run(dir, {tolp, "XB", "pad.bin"}).peak_kib;
        small_x_peak_kib = run(dir, {tolp, "X", "pad.bin"}).peak_kib;
        run(dir, {"rm", "-rf", dir});
    }

    for (std::size_t size : sizes) {
        char pattern[] = "/tmp/tolp-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        const std::string dir = pattern;
        std::size_t records = 0;
        const double mib = static_cast<double>(make_image(dir + "/img.bin", {.mib = size}, records)) / (1 << 20);
        run(dir, {"cp", "img.bin", "made.bin"});
        std::printf("image of %.1f MiB, %zu records\n", mib, records);

        print_load();
        const Runs cksum = repeated(dir, {"cksum", "img.bin"});
        const Runs plain = repeated(dir, {me, "--read", "img.bin"});
        const Runs l = repeated(dir, {tolp, "L", "img.bin"});
        report("cksum", cksum, mib);
        report("read", plain, mib);
        report("L", l, mib);
        ratio("L / read (records)", l, plain, 2.0, failures);
        ratio("L / cksum (records)", l, cksum, 2.0, failures);

        for (const char kind : {'B', 'C'}) {
            const std::string listing = kind == 'B' ? "img.lst" : "img.lsc";
            const char* split_word = kind == 'B' ? "XB" : "X";
            const char* build_word = kind == 'B' ? "MB" : "M";
            // The extraction and its baseline, each into an emptied folder.
            auto clear = [&] { run(dir, {"sh", "-c", "rm -f img.B* img.C* img.ls? .img.*"}); };
            Runs tool, base, safe, linked;
            for (int i = 0; i < kRuns; ++i) {
                clear();
                base.add(run(dir, {me, "--split", std::string(1, kind), "img.bin"}));
                clear();
                safe.add(run(dir, {me, "--split-safe", std::string(1, kind), "img.bin"}));
                clear();
                linked.add(run(dir, {me, "--split-linked", std::string(1, kind), "img.bin"}));
                clear();
                tool.add(run(dir, {tolp, split_word, "img.bin"}));
            }
            report(split_word, tool, mib);
            report("baseline", base, mib);
            report("renaming", safe, mib);
            report("linking", linked, mib);
            const long small_peak = kind == 'B' ? small_xb_peak_kib : small_x_peak_kib;
            std::printf("  %s peak memory %.2f MiB, %.2f MiB over its peak on 3 records: %.0f bytes per record\n",
                        split_word, static_cast<double>(tool.best.peak_kib) / 1024.0,
                        static_cast<double>(tool.best.peak_kib - small_peak) / 1024.0,
                        static_cast<double>(tool.best.peak_kib - small_peak) * 1024.0 / static_cast<double>(records));
            ratio((std::string(split_word) + " / baseline").c_str(), tool, base, 1.2, failures);
            ratio((std::string(split_word) + " / renaming baseline").c_str(), tool, safe, 1.2, failures);
            ratio((std::string(split_word) + " / linking baseline").c_str(), tool, linked, 1.2, failures);

            std::vector<std::string> cat = {"sh", "-c", "exec cat \"$@\" > cat.bin", "cat"};
            for (const std::string& name : listed_files(dir + "/" + listing)) cat.push_back(name);
            std::vector<std::string> concat = {me, "--concat", "concat.bin"};
            for (std::size_t i = 4; i < cat.size(); ++i) concat.push_back(cat[i]);
            const Runs cat_run = repeated(dir, cat);
            const Runs concat_run = repeated(dir, concat);
            const Runs build = repeated(dir, {tolp, build_word, listing});
            report(build_word, build, mib);
            report("concat", concat_run, mib);
            report("cat", cat_run, mib);
            ratio((std::string(build_word) + " / concatenator").c_str(), build, concat_run, 1.2, failures);
            ratio((std::string(build_word) + " / cat").c_str(), build, cat_run, 1.2, failures);
            if (run(dir, {"cmp", "-s", "img.bin", "made.bin"}).status != 0) {
                std::printf("  %s did not rebuild the image byte for byte\n", build_word);
                ++failures;
            }
        }
        run(dir, {"rm", "-rf", dir});
    }
    return failures == 0 ? 0 : 1;
}
