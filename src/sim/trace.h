// The trace of the module's lines over virtual time, as a Value Change Dump:
// one scalar wire per line, no scope, the initial values at #0. The levels of
// the lines come from the simulator, one bit per line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

class Trace {
public:
    enum Line { SCL, SDA, POWER, RESET, WE, A2, ACK, READY, TCLK, TRST, TDATA, LINES };
    static constexpr std::uint32_t bit(Line l) { return 1u << l; }

    Trace() = default;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    ~Trace()
    {
        std::string ignored;
        close(0, ignored);
    }

    // Starts the trace in `path` with the lines at `levels`; false with `error`.
    bool open(const char* path, std::uint32_t levels, std::string& error);
    bool on() const { return f_ != nullptr; }
    // The lines at `levels` at time `at`; a ready line that rose between two
    // accesses is dated `ready_at`, the moment it rose.
    void record(std::uint64_t at, std::uint32_t levels, std::uint64_t ready_at);
    // Ends the trace just after `now`. False, with `error` the message, when
    // any of it could not be written: a trace with holes in it is no trace.
    bool close(std::uint64_t now, std::string& error);

private:
    void emit(std::uint64_t when, std::uint32_t changed, std::uint32_t values);

    std::FILE* f_ = nullptr;
    std::string path_;
    std::uint32_t levels_ = 0;
    std::uint64_t at_ = 0;
};

}  // namespace sim
