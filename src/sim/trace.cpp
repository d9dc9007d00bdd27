/*
 * Writes a Value Change Dump by printing only the lines that differ from the last recorded levels.
 * Bits go through record to emit, which keeps the last printed time in at_; later times are raised
 * to it, so stamps never run backwards. record needs a trace that open has started.
 */
#include "sim/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

namespace {

// Same order as Trace::Line: the index is also the bit number and picks the identifier character,
// so SCL is '!' and POWER is '#'.
const char* const kLineNames[Trace::LINES] = {"scl", "sda",   "power", "reset", "we",   "a2",
                                              "ack", "ready", "tclk",  "trst",  "tdata"};

}  // namespace

bool Trace::open(const char* path, std::uint32_t levels, std::string& error)
{
    path_ = path;
    // Opened without blocking: a FIFO that no program reads would hold the run
    // in its open (ENXIO says so at once); one that is read streams the trace.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        error = std::string("Trace file ") + path +
                " cannot be written: " + (err == ENXIO ? "it is a FIFO that no program reads" : std::strerror(err)) +
                ".";
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    f_ = ::fdopen(fd, "w");
    if (!f_) {
        error = std::string("Trace file ") + path + " cannot be written: " + std::strerror(errno) + ".";
        ::close(fd);
        return false;
    }
    std::fprintf(f_, "$timescale 1ns $end\n");
    for (int i = 0; i < LINES; ++i) std::fprintf(f_, "$var wire 1 %c %s $end\n", '!' + i, kLineNames[i]);
    std::fprintf(f_, "$enddefinitions $end\n#0\n$dumpvars\n");
    levels_ = levels;
    for (int i = 0; i < LINES; ++i) std::fprintf(f_, "%d%c\n", (levels_ >> i) & 1, '!' + i);
    std::fprintf(f_, "$end\n");
    at_ = 0;
    return true;
}

void Trace::emit(std::uint64_t when, std::uint32_t changed, std::uint32_t values)
{
    if (when != at_) std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(when));
    at_ = when;
    for (int i = 0; i < LINES; ++i)
        if (changed & (1u << i)) std::fprintf(f_, "%d%c\n", (values >> i) & 1, '!' + i);
}

void Trace::record(std::uint64_t at, std::uint32_t levels, std::uint64_t ready_at)
{
    if (levels == levels_) return;
    std::uint32_t changed = levels ^ levels_;
    // With the last stamp at 100, at = 200 and ready_at = 150, READY is dated 150 and the other
    // changes 200; a ready_at of 90 is raised to 100.
    if ((changed & bit(READY)) && (levels & bit(READY))) {
        // Ready rose at its own moment, between two accesses.
        emit(std::max(at_, std::min(at, ready_at)), bit(READY), levels);
        changed &= ~bit(READY);
    }
    if (changed) emit(std::max(at, at_), changed, levels);
    levels_ = levels;
}

bool Trace::close(std::uint64_t now, std::string& error)
{
    // Makes a second close harmless, as when the destructor follows an explicit one.
    if (!f_) return true;
    std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(std::max(now, at_) + 1));
    // Cleared so that a write error from earlier in the run is not explained by an unrelated
    // errno.
    errno = 0;
    bool written = std::fflush(f_) == 0 && !std::ferror(f_);
    int err = errno;
    // fclose runs in either case, but its error counts only if nothing failed before.
    if (std::fclose(f_) != 0 && written) {
        written = false;
        err = errno;
    }
    f_ = nullptr;
    if (!written)
        error = "Trace file " + path_ +
                " could not be written whole: " + (err ? std::strerror(err) : "a write failed") + "!";
    return written;
}

}  // namespace sim
