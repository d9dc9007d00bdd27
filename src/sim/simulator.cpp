#include "sim/simulator.h"

#include "base/console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

enum Line { L_SCL, L_SDA, L_POWER, L_RESET, L_WE, L_A2, L_ACK, L_READY, L_TCLK, L_TRST, L_TDATA, L_COUNT };
const char* const kLineNames[L_COUNT] = {"scl", "sda", "power", "reset", "we", "a2", "ack", "ready", "tclk", "trst", "tdata"};

bool read_file(const std::string& path, std::vector<std::uint8_t>& out, bool& exists, std::string& error)
{
    exists = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    exists = true;
    out.clear();
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = path + " cannot be read: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

// Writes a file whole: a temporary file renamed over the old one, so that an
// interrupted run never leaves a torn file.
bool write_file_atomic(const std::string& path, const void* data, std::size_t n, std::string& error)
{
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = tmp + " cannot be written: " + std::strerror(errno);
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = tmp + " cannot be written: " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + " cannot be written: " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool parse_port_state(const std::string& text, std::uint8_t& data, std::uint8_t& control)
{
    unsigned d = 0, c = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "data 0x%2x control 0x%2x %c", &d, &c, &tail) != 2) return false;
    data = static_cast<std::uint8_t>(d);
    control = static_cast<std::uint8_t>(c);
    return true;
}

}  // namespace

std::unique_ptr<Simulator> Simulator::open(const std::string& dir, std::string& error)
{
    std::unique_ptr<Simulator> s(new Simulator());
    s->dir_ = dir;
    const std::string where = "Simulator state folder " + dir;

    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0777) != 0) {
            error = where + " cannot be made: " + std::strerror(errno) + ".";
            return nullptr;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        error = where + " is not a folder.";
        return nullptr;
    }
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = where + " cannot be used: " + std::strerror(errno) + ".";
        return nullptr;
    }
    // One run at a time, as a real port is held exclusively: the folder itself
    // is locked for the whole run, so no lock file is left in it.
    s->lock_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->lock_fd_ < 0 || ::flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? where + " is in use by another run of tolp: wait for it to end."
                                     : where + " cannot be locked: " + std::strerror(errno) + ".";
        return nullptr;
    }
    // Temporary files of a run that was killed while saving.
    for (const char* name : {"socket0.bin.tmp", "socket1.bin.tmp", "port.state.tmp", "target.bin.tmp"})
        ::unlink((dir + "/" + name).c_str());

    std::vector<std::uint8_t> bytes;
    bool exists = false;
    const std::string conf_path = dir + "/module.conf";
    if (!read_file(conf_path, bytes, exists, error)) return nullptr;
    if (exists && !parse_module_conf(std::string(bytes.begin(), bytes.end()), conf_path, s->conf_, error)) {
        error = "Simulator settings: " + error;
        return nullptr;
    }
    if (s->conf_.signal != 0) s->signal_at_ = s->conf_.signal_at_ms * 1000000ULL;

    std::uint32_t linear = 0;
    for (int socket = 0; socket < 2; ++socket) {
        if (!s->conf_.socket_present[socket]) continue;
        const std::string path = dir + "/socket" + std::to_string(socket) + ".bin";
        if (!read_file(path, bytes, exists, error)) return nullptr;
        if (!exists) {
            bytes.assign(CHIP_SIZE, s->conf_.blank);
            s->chip_file_new_[socket] = true;
        } else if (bytes.size() != CHIP_SIZE) {
            error = path + " holds " + std::to_string(bytes.size()) + " bytes, a chip holds " +
                    std::to_string(CHIP_SIZE) + ": refusing a torn chip file.";
            return nullptr;
        }
        s->chips_[socket].emplace(socket, std::move(bytes), s->conf_, linear);
        bytes = {};
        linear += CHIP_SIZE;
    }

    const std::string port_path = dir + "/port.state";
    if (!read_file(port_path, bytes, exists, error)) return nullptr;
    if (exists) {
        if (!parse_port_state(std::string(bytes.begin(), bytes.end()), s->data_, s->control_)) {
            error = port_path + " is not a port state ('data 0xNN control 0xNN').";
            return nullptr;
        }
        s->port_file_exists_ = true;
    }
    s->saved_data_ = s->data_;
    s->saved_control_ = s->control_;
    if (s->powered()) {
        // The port kept the module powered since the last run.
        s->ready_at_ = s->conf_.ready_after_ms == NEVER ? NEVER : 0;
        if (s->conf_.target) s->target_power_on();
    }

    if (const char* trace = std::getenv("TOLP_TRACE"); trace && *trace) {
        s->trace_ = std::fopen(trace, "w");
        if (!s->trace_) {
            error = std::string("Trace file ") + trace + " cannot be written: " + std::strerror(errno) + ".";
            return nullptr;
        }
        s->trace_header();
    }
    // The chip files take every programmed page at once, so they are open for
    // the run; a new one is made blank.
    for (int socket = 0; socket < 2; ++socket) {
        auto& c = s->chips_[socket];
        if (!c) continue;
        const std::string path = dir + "/socket" + std::to_string(socket) + ".bin";
        if (s->chip_file_new_[socket] && !write_file_atomic(path, c->memory().data(), c->memory().size(), error))
            return nullptr;
        s->chip_fd_[socket] = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (s->chip_fd_[socket] < 0) {
            error = path + " cannot be opened: " + std::strerror(errno) + ".";
            return nullptr;
        }
    }
    s->update_slow();
    s->update_next_event();
    s->closed_ = false;  // from here on the state is the run's, and saved at its end
    return s;
}

Simulator::~Simulator()
{
    close();
    for (int fd : chip_fd_)
        if (fd >= 0) ::close(fd);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool Simulator::chips_release() const
{
    for (const auto& c : chips_)
        if (c && !c->releases()) return false;
    return true;
}

void Simulator::note_busy_chips()
{
    int busy = 0;
    talker_ = nullptr;
    for (auto& c : chips_)
        if (c && !c->idle()) {
            ++busy;
            talker_ = &*c;
        }
    both_busy_ = busy == 2;
    if (both_busy_) talker_ = nullptr;
}

bool Simulator::stream_bit() const
{
    if (!ready() || (data_ & 0x10)) return true;
    std::uint32_t index = stream_pos_ / 8;
    for (const auto& c : chips_) {
        if (!c) continue;
        if (index < CHIP_SIZE) return (c->read_byte(index) >> (stream_pos_ % 8)) & 1;
        index -= CHIP_SIZE;
    }
    return true;  // behind the cascade's end the line reads high
}

bool Simulator::sda() const
{
    if (conf_.data_stuck_low) return false;
    bool line = pc_releases();
    if (!powered()) return line;
    if (programming()) return line && chips_released_;
    return line && stream_bit();
}

void Simulator::power_changed()
{
    for (auto& c : chips_)
        if (c) c->power_reset(now_);
    chips_released_ = chips_release();
    note_busy_chips();
    store_programmed_pages();  // a page torn by the power loss
    store_port_state();
    if (powered()) {
        ready_at_ = conf_.ready_after_ms == NEVER ? NEVER : now_ + conf_.ready_after_ms * 1000000ULL;
        stream_pos_ = 0;
        if (conf_.target) target_power_on();
    } else {
        ready_at_ = NEVER;
        if (conf_.target) target_final_edge();
    }
    update_next_event();
}

bool Simulator::strict_rise(bool short_low, bool early_data, bool& line)
{
    if (short_low) {
        bus_.skip_fall = true;  // a pulse too close to the last one is not seen
        return false;
    }
    if (early_data) line = bus_.sda_before_change;
    return true;
}

bool Simulator::strict_fall(bool violated)
{
    const bool missed = bus_.skip_fall || violated;
    bus_.skip_fall = false;
    return !missed;
}

void Simulator::data_edge(bool line)
{
    const bool strict = conf_.timing_misbehaves;
    ctx_.now_ns = now_;
    if (line) {
        const bool early = too_soon(kStopSetup, bus_.rose);
        bus_.stopped = now_;
        bus_.stop_seen = true;
        if (!(strict && early))
            for (auto& c : chips_)
                if (c) c->stop(ctx_);
        if (ctx_.pages_to_store) store_programmed_pages();
    } else {
        const bool early = too_soon(kStartSetup, bus_.rose);
        const bool busy = bus_.stop_seen && too_soon(kBusFree, bus_.stopped);
        bus_.started = now_;
        if (!(strict && (early || busy)))
            for (auto& c : chips_)
                if (c) c->start();
    }
    chips_released_ = chips_release();
    note_busy_chips();
}

void Simulator::bus_events(bool old_scl, bool old_sda)
{
    if (!ready()) return;
    const bool scl = data_ & 0x80;
    const bool line = sda();
    if (scl != old_scl) {
        const bool strict = conf_.timing_misbehaves;
        if (scl) strict ? clock_rose<true>(line) : clock_rose<false>(line);
        else strict ? clock_fell<true>() : clock_fell<false>();
    } else if (scl && line != old_sda) {
        data_edge(line);
    }
    mark_data_line(old_sda, sda());
}

std::uint64_t Simulator::timing_violations() const
{
    std::uint64_t n = 0;
    for (std::uint64_t v : violations_) n += v;
    return n;
}

std::uint64_t Simulator::data_line_changed(bool old_line, bool line)
{
    if (data_ & 0x80) data_edge(line);
    mark_data_line(old_line, bus_line());
    return now_;
}

void Simulator::write_data_general(std::uint8_t v)
{
    if (log_on_) log_.push_back({'w', 0x378, v, now_});
    const bool old_power = powered();
    const bool old_scl = data_ & 0x80;
    const bool old_sda = sda();
    data_ = v;
    if (powered() != old_power) power_changed();
    if (configuration()) {
        if (data_ & 0x10) stream_pos_ = 0;
        else if (!old_scl && (data_ & 0x80)) ++stream_pos_;
    }
    if (programming()) bus_events(old_scl, old_sda);
    if (trace_) trace(now_);
    set_live(bus_live());
}

void Simulator::write_control_general(std::uint8_t v)
{
    if (log_on_) log_.push_back({'w', 0x37A, v, now_});
    const bool old_sda = sda();
    control_ = v;
    if (programming()) bus_events(data_ & 0x80, old_sda);
    if (trace_) trace(now_);
    set_live(bus_live());
}

std::uint8_t Simulator::read_data()
{
    tick();
    ++reads_;
    if (conf_.dead_port) return 0;  // a port that went away reads 0 everywhere
    if (log_on_) log_.push_back({'r', 0x378, data_, now_});
    return data_;
}

std::uint8_t Simulator::read_control_general()
{
    if (conf_.dead_port) return 0;
    if (log_on_) log_.push_back({'r', 0x37A, control_, now_});
    return control_;
}

std::uint8_t Simulator::read_status_general()
{
    std::uint8_t s = 0;
    if (ready()) s |= 0x08;
    if (conf_.target && target_.reset) s |= 0x10;
    bool line = sda();
    if (programming() && ready() && !(data_ & 0x80) && too_soon(kValid, bus_.fell) && conf_.timing_misbehaves)
        line = pc_releases() && bus_.chips_released_before_fall && !conf_.data_stuck_low;  // the old bit
    if (line) s |= 0x20;
    if (!(conf_.target && target_.clock_high)) s |= 0x80;  // the port inverts the target clock
    if (conf_.dead_port) s = 0;
    if (log_on_) log_.push_back({'r', 0x379, s, now_});
    if (trace_) trace(now_);
    return s;
}

void Simulator::advance(std::uint64_t ns)
{
    now_ += ns;
    if (log_on_) log_.push_back({'t', 0, 0, now_});
    timed_events();
    if (trace_) trace(now_);
}

void Simulator::timed_events()
{
    if (conf_.target && now_ >= target_.next_event) run_target();
    if (now_ >= signal_at_) send_signal();
    update_next_event();
}

void Simulator::send_signal()
{
    signal_at_ = NEVER;
    std::raise(conf_.signal);
}

bool Simulator::key_hit()
{
    constexpr std::uint64_t kSecond = 1000000000ULL;
    // What the keyboard test costs on a real machine (isatty and poll).
    constexpr std::uint64_t kKeyTestNs = 1300;
    advance(kKeyTestNs);
    if (conf_.target) {
        if (target_.key) return true;
        return target_.phase == Target::Phase::stopped && now_ >= target_.stopped_at + kSecond;
    }
    // Nothing clocks without a target: the key comes a second after the first poll.
    if (first_key_poll_ == NEVER) first_key_poll_ = now_;
    return now_ >= first_key_poll_ + kSecond;
}

// ---- target ----

void Simulator::target_start_reset(std::uint64_t at)
{
    target_.phase = Target::Phase::reset;
    target_.reset = true;
    target_.clock_high = false;
    target_.stop_after_fall = false;
    target_.captured.clear();
    target_.partial = 0;
    target_.bits_since_reset = 0;
    target_.next_event = at + 8 * conf_.target_clock_half_us * 1000ULL;  // four clock periods
    if (trace_) trace(at);
}

void Simulator::target_power_on()
{
    if (target_.phase == Target::Phase::waiting) target_start_reset(now_);
}

void Simulator::target_sample(std::uint64_t)
{
    Target& t = target_;
    const bool bit = pc_releases();  // control bit 1 set pulls the line low
    if (bit) t.partial = static_cast<std::uint8_t>(t.partial | (1u << (t.bits_since_reset % 8)));
    ++t.bits_since_reset;
    ++t.bits_total;
    if (t.bits_since_reset % 8 == 0) {
        t.captured.push_back(t.partial);
        t.partial = 0;
        if (conf_.target_bytes && t.captured.size() >= conf_.target_bytes) t.stop_after_fall = true;
    }
    if (conf_.key_after_bits && t.bits_total >= conf_.key_after_bits) t.key = true;
}

void Simulator::run_target()
{
    Target& t = target_;
    const std::uint64_t half = conf_.target_clock_half_us * 1000ULL;
    while (t.next_event <= now_) {
        const std::uint64_t at = t.next_event;
        if (t.phase == Target::Phase::reset) {
            t.reset = false;
            t.phase = Target::Phase::clocking;
            t.next_event = at + half;  // the first edge after a reset is a rising edge
            if (trace_) trace(at);
        } else if (t.phase == Target::Phase::clocking) {
            if (!t.clock_high) {
                t.clock_high = true;
                target_sample(at);
                t.next_event = at + half;
                if (trace_) trace(at);
            } else {
                t.clock_high = false;
                if (trace_) trace(at);
                if (conf_.target_reset_at_bit && !t.did_reset_at_bit &&
                    t.bits_since_reset >= conf_.target_reset_at_bit) {
                    t.did_reset_at_bit = true;
                    target_start_reset(at);
                } else if (t.stop_after_fall) {
                    t.phase = Target::Phase::stopped;
                    t.stopped_at = at;
                    t.next_event = NEVER;
                } else {
                    t.next_event = at + half;
                }
            }
        } else {
            t.next_event = NEVER;
        }
    }
}

void Simulator::target_final_edge()
{
    Target& t = target_;
    if (t.phase == Target::Phase::clocking && !t.clock_high && !t.stop_after_fall) target_sample(now_);
    if (t.phase != Target::Phase::waiting) {
        t.phase = Target::Phase::stopped;
        t.next_event = NEVER;
    }
}

// ---- trace ----

std::uint32_t Simulator::line_levels() const
{
    std::uint32_t v = 0;
    auto set = [&v](int line, bool on) {
        if (on) v |= 1u << line;
    };
    set(L_SCL, data_ & 0x80);
    set(L_SDA, sda());
    set(L_POWER, powered());
    set(L_RESET, data_ & 0x10);
    set(L_WE, control_ & 0x04);
    set(L_A2, data_ & 0x40);
    set(L_ACK, data_ & 0x20);
    set(L_READY, ready());
    set(L_TCLK, conf_.target && target_.clock_high);
    set(L_TRST, conf_.target && target_.reset);
    set(L_TDATA, pc_releases());
    return v;
}

void Simulator::trace_header()
{
    std::fprintf(trace_, "$timescale 1ns $end\n");
    for (int i = 0; i < L_COUNT; ++i) std::fprintf(trace_, "$var wire 1 %c %s $end\n", '!' + i, kLineNames[i]);
    std::fprintf(trace_, "$enddefinitions $end\n#0\n$dumpvars\n");
    traced_levels_ = line_levels();
    traced_ready_ = traced_levels_ & (1u << L_READY);
    for (int i = 0; i < L_COUNT; ++i) std::fprintf(trace_, "%d%c\n", (traced_levels_ >> i) & 1, '!' + i);
    std::fprintf(trace_, "$end\n");
    traced_at_ = 0;
}

void Simulator::trace(std::uint64_t at)
{
    std::uint32_t levels = line_levels();
    if (levels == traced_levels_) return;
    auto emit = [&](std::uint64_t when, std::uint32_t changed, std::uint32_t values) {
        if (when != traced_at_) std::fprintf(trace_, "#%llu\n", static_cast<unsigned long long>(when));
        traced_at_ = when;
        for (int i = 0; i < L_COUNT; ++i)
            if (changed & (1u << i)) std::fprintf(trace_, "%d%c\n", (values >> i) & 1, '!' + i);
    };
    std::uint32_t changed = levels ^ traced_levels_;
    if ((changed & (1u << L_READY)) && (levels & (1u << L_READY))) {
        // Ready rose at its own moment, between two accesses.
        std::uint64_t when = std::max(traced_at_, std::min(at, ready_at_));
        emit(when, 1u << L_READY, levels);
        changed &= ~(1u << L_READY);
    }
    if (changed) emit(std::max(at, traced_at_), changed, levels);
    traced_levels_ = levels;
}

// ---- end of run ----

bool Simulator::store_file(const std::string& path, const void* data, std::size_t n)
{
    std::string error;
    if (write_file_atomic(path, data, n, error)) return true;
    if (store_error_.empty()) store_error_ = error;
    return false;
}

void Simulator::store_programmed_pages()
{
    ctx_.pages_to_store = 0;
    for (int socket = 0; socket < 2; ++socket) {
        auto& c = chips_[socket];
        if (!c) continue;
        for (const std::uint32_t base : c->take_programmed_pages()) {
            if (::pwrite(chip_fd_[socket], c->memory().data() + base, PAGE_SIZE, base) == static_cast<ssize_t>(PAGE_SIZE))
                continue;
            if (store_error_.empty())
                store_error_ = dir_ + "/socket" + std::to_string(socket) + ".bin cannot be written: " + std::strerror(errno);
        }
    }
}

void Simulator::store_port_state()
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "data 0x%02X control 0x%02X\n", data_, control_);
    if (!store_file(dir_ + "/port.state", text, static_cast<std::size_t>(n))) return;
    port_file_exists_ = true;
    saved_data_ = data_;
    saved_control_ = control_;
}

bool Simulator::save(std::string& error)
{
    store_programmed_pages();
    if (!port_file_exists_ || data_ != saved_data_ || control_ != saved_control_) store_port_state();
    if (conf_.target) store_file(dir_ + "/target.bin", target_.captured.data(), target_.captured.size());
    for (int& fd : chip_fd_) {
        if (fd >= 0 && ::close(fd) != 0 && store_error_.empty()) store_error_ = "a chip file cannot be written: " + std::string(std::strerror(errno));
        fd = -1;
    }
    error = store_error_;
    return store_error_.empty();
}

bool Simulator::close()
{
    if (closed_) return true;
    closed_ = true;
    if (conf_.target) target_final_edge();
    std::string error;
    bool ok = save(error);
    if (!ok) cprf("\r\nSimulator state not saved: %s\r\n", error.c_str());
    if (trace_) {
        std::fprintf(trace_, "#%llu\n", static_cast<unsigned long long>(std::max(now_, traced_at_) + 1));
        std::fclose(trace_);
        trace_ = nullptr;
    }
    if (const char* stats = std::getenv("TOLP_SIM_STATS"); stats && std::strcmp(stats, "1") == 0) {
        std::string kinds;
        for (int k = 0; k < kTimingKinds; ++k)
            if (violations_[k]) kinds += " " + std::string(kTimingKindNames[k]) + "=" + std::to_string(violations_[k]);
        cprf("sim: reads=%llu writes=%llu modelled_s=%.6f page_writes=%llu timing_violations=%llu%s\n",
             static_cast<unsigned long long>(reads_), static_cast<unsigned long long>(writes_),
             static_cast<double>(now_) / 1e9, static_cast<unsigned long long>(ctx_.page_writes),
             static_cast<unsigned long long>(timing_violations()), kinds.c_str());
    }
    return ok;
}

}  // namespace sim
