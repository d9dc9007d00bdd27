// The image tools on large images: L, XB, MB, X and M, each run as the program
// on an image of thousands of records, with its wall time, its throughput over
// the image's size and its peak memory (the child's maximum resident set);
// `cksum` on the same image in the same run is the baseline for reading it.
// Several image sizes show that memory stays flat as the image grows. MB and M
// must rebuild the image byte for byte.
//
//   image_tools [MiB ...]      default: 16 64
#include "image/crc16.h"
#include "image/record.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// Runs a program in `dir` with standard output and error thrown away.
Run run(const std::string& dir, const std::vector<std::string>& args)
{
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_kib = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

void put32le(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// Writes an image of about `mib` MiB to `path`: records with bodies of 1 to
// 32 KiB, stamped in 1995 so that every stamp is a calendar time, padded to a
// kilobyte. Written as it is made, so that this program stays small and the
// peak memory of the children is their own. Returns the bytes written.
std::size_t make_image(const std::string& path, std::size_t mib, std::size_t& records)
{
    std::mt19937 rng(static_cast<unsigned>(mib));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::exit(1);
    std::size_t size = 0;
    records = 0;
    std::string r;
    while (size < (mib << 20)) {
        ++records;
        r.clear();
        const std::string desc = "record " + std::to_string(records) + " of the benchmark image";
        const std::uint32_t body_len = 1024 + rng() % (31 * 1024);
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

void report(const char* what, const Run& r, double mib)
{
    std::printf("  %-6s wall %7.3f s  %8.1f MiB/s  peak %7.1f MiB  exit %d\n", what, r.seconds, mib / r.seconds,
                static_cast<double>(r.peak_kib) / 1024.0, r.status);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {16, 64};
    ::setenv("TZ", "UTC", 1);  // stamps to file times and back without daylight saving
    int failures = 0;

    for (std::size_t size : sizes) {
        char pattern[] = "/tmp/tolp-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        const std::string dir = pattern;
        std::size_t records = 0;
        const double mib = static_cast<double>(make_image(dir + "/img.bin", size, records)) / (1 << 20);
        run(dir, {"cp", "img.bin", "made.bin"});
        std::printf("image of %.1f MiB, %zu records\n", mib, records);

        report("cksum", run(dir, {"cksum", "img.bin"}), mib);
        const std::string tolp = TOLP_BINARY;
        const struct {
            const char* what;
            std::vector<std::string> args;
        } steps[] = {
            {"L", {tolp, "L", "img.bin"}},  {"XB", {tolp, "XB", "img.bin"}}, {"MB", {tolp, "MB", "img.lst"}},
            {"X", {tolp, "X", "img.bin"}},  {"M", {tolp, "M", "img.lsc"}},
        };
        for (const auto& step : steps) {
            Run r = run(dir, step.args);
            report(step.what, r, mib);
            if (r.status != 0) ++failures;
            if ((std::strcmp(step.what, "MB") == 0 || std::strcmp(step.what, "M") == 0) &&
                run(dir, {"cmp", "-s", "img.bin", "made.bin"}).status != 0) {
                std::printf("  %s did not rebuild the image byte for byte\n", step.what);
                ++failures;
            }
        }
        run(dir, {"rm", "-rf", dir});
    }
    return failures == 0 ? 0 : 1;
}
