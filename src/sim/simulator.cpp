#include "sim/simulator.h"

#include "base/console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

bool parse_port_state(const std::vector<std::uint8_t>& bytes, Registers& regs)
{
    const std::string text(bytes.begin(), bytes.end());
    unsigned d = 0, c = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "data 0x%2x control 0x%2x %c", &d, &c, &tail) != 2) return false;
    regs.data = static_cast<std::uint8_t>(d);
    regs.control = static_cast<std::uint8_t>(c);
    return true;
}

}  // namespace

std::unique_ptr<Simulator> Simulator::open(const std::string& dir, std::string& error)
{
    std::unique_ptr<Simulator> s(new Simulator());
    if (!s->folder_.open(dir, error) || !s->load_settings(error) || !s->load_chips(error) ||
        !s->load_port_state(error) || !s->start_trace(error))
        return nullptr;
    // The chip files take every programmed page at once, so they are open for
    // the run; a new one is made blank.
    for (int socket = 0; socket < 2; ++socket) {
        const Chip* c = s->chips_.chip(socket);
        if (c && !s->folder_.open_chip_file(socket, c->memory(), s->chip_file_new_[socket], error)) return nullptr;
    }
    if (s->conf_.dies_at_ms != NEVER) s->dies_at_ = s->conf_.dies_at_ms * 1000000ULL;
    if (s->conf_.host_stall_at_ms != NEVER) s->host_stall_at_ = s->conf_.host_stall_at_ms * 1000000ULL;
    s->update_slow();
    s->update_next_event();
    s->closed_ = false;  // from here on the state is the run's, and saved at its end
    return s;
}

bool Simulator::load_settings(std::string& error)
{
    std::vector<std::uint8_t> bytes;
    bool exists = false;
    if (!folder_.read("module.conf", 1 << 20, bytes, exists, error)) return false;
    if (exists && !parse_module_conf(std::string(bytes.begin(), bytes.end()), folder_.path("module.conf"), conf_, error)) {
        error = "Simulator settings: " + error;
        return false;
    }
    target_ = Target(conf_);
    user_ = SimulatedUser(conf_);
    return true;
}

bool Simulator::load_chips(std::string& error)
{
    std::uint32_t linear = 0;
    for (int socket = 0; socket < 2; ++socket) {
        if (!conf_.socket_present[socket]) continue;
        std::vector<std::uint8_t> bytes;
        bool exists = false;
        if (!folder_.read(chip_file_name(socket), CHIP_SIZE, bytes, exists, error)) return false;
        if (!exists) {
            bytes.assign(CHIP_SIZE, conf_.blank);
            chip_file_new_[socket] = true;
        } else if (bytes.size() != CHIP_SIZE) {
            error = folder_.path(chip_file_name(socket)) + " holds " + std::to_string(bytes.size()) +
                    " bytes, a chip holds " + std::to_string(CHIP_SIZE) + ": refusing a torn chip file.";
            return false;
        }
        chips_.insert(socket, std::move(bytes), conf_, linear);
        linear += CHIP_SIZE;
    }
    return true;
}

bool Simulator::load_port_state(std::string& error)
{
    std::vector<std::uint8_t> bytes;
    bool exists = false;
    if (!folder_.read("port.state", 4096, bytes, exists, error)) return false;
    if (exists) {
        if (!parse_port_state(bytes, regs_)) {
            error = folder_.path("port.state") + " is not a port state ('data 0xNN control 0xNN').";
            return false;
        }
        port_file_exists_ = true;
    }
    saved_ = regs_;
    if (regs_.powered()) {
        // The port kept the module powered since the last run.
        ready_at_ = conf_.ready_after_ms == NEVER ? NEVER : 0;
        target_.power_on(clock_.now);
    }
    return true;
}

bool Simulator::start_trace(std::string& error)
{
    const char* path = std::getenv("TOLP_TRACE");
    return !path || !*path || trace_.open(path, line_levels(), error);
}

Simulator::~Simulator() { close(); }

bool Simulator::sda() const
{
    if (conf_.data_stuck_low) return false;
    const bool line = regs_.pc_releases();
    if (!regs_.powered()) return line;
    if (regs_.programming()) return line && chips_line() && clock_.now >= line_high_at_;
    // The back side's stream: high while reset is held, and behind the cascade's end.
    return line && (!ready() || (regs_.data & lines::RESET) || chips_.stream_bit(stream_pos_));
}

void Simulator::power_changed()
{
    // A dip shorter than POWER_ON_RESET_OFF_NS does not reset the chips' logic:
    // they come back as they were. A longer one resets them, when the power
    // returns or the run ends. A page in its write cycle is torn at the loss.
    if (regs_.powered()) {
        if (chip_reset_pending_ && clock_.now - powered_off_at_ >= POWER_ON_RESET_OFF_NS) chips_.power_reset(clock_.now);
        chip_reset_pending_ = false;
    } else {
        chips_.power_lost(clock_.now);  // a page in its write cycle is torn now
        chip_reset_pending_ = true;
        powered_off_at_ = clock_.now;
    }
    store_programmed_pages();
    store_port_state();
    if (regs_.powered()) {
        ready_at_ = conf_.ready_after_ms == NEVER ? NEVER : clock_.now + conf_.ready_after_ms * 1000000ULL;
        stream_pos_ = 0;
        target_.power_on(clock_.now);
    } else {
        ready_at_ = NEVER;
        target_.final_edge(regs_.pc_releases());
    }
    update_next_event();
}

void Simulator::data_edge(bool line)
{
    chips_.data_edge(clock_.now, line, conf_.timing_misbehaves);
    if (chips_.pages_to_store()) store_programmed_pages();
}

void Simulator::note_release(bool pulled_before)
{
    if (conf_.sda_rise_ns == 0 || !regs_.programming()) return;
    const bool pulled = !(regs_.pc_releases() && chips_.released());
    if (!pulled_before || pulled) return;
    line_high_at_ = clock_.now + conf_.sda_rise_ns;
    line_rises_at_ = line_high_at_;
    update_next_event();
}

void Simulator::line_rose()
{
    line_rises_at_ = NEVER;
    if (!regs_.programming() || !ready() || !sda()) return;
    const std::uint64_t now = clock_.now;
    clock_.now = line_high_at_;  // the chips see the change when it came
    if (regs_.clock()) data_edge(true);  // a STOP, if the clock is still high
    chips_.mark_data_line(clock_.now, false, true);
    clock_.now = now;
}

void Simulator::chip_output_settled()
{
    chip_settles_at_ = NEVER;
    if (!regs_.programming()) return;
    const bool before = regs_.pc_releases() && chips_.released_before_fall();
    const bool after = regs_.pc_releases() && chips_.released();
    if (before == after) return;
    const std::uint64_t now = clock_.now;
    clock_.now = chip_out_at_;  // the change came then
    chips_.mark_data_line(chip_out_at_, before, after);
    note_release(!before);
    clock_.now = now;
}

void Simulator::bus_events(bool old_scl, bool old_sda)
{
    if (!ready()) return;
    const bool scl = regs_.clock();
    const bool line = sda();
    if (scl != old_scl) {
        const bool strict = conf_.timing_misbehaves;
        if (scl) {
            strict ? chips_.clock_rose<true>(clock_.now, line) : chips_.clock_rose<false>(clock_.now, line);
        } else {
            strict ? chips_.clock_fell<true>(clock_.now) : chips_.clock_fell<false>(clock_.now);
            if (conf_.chip_taa_ns) {  // the chips' new output comes tAA later
                chip_out_at_ = clock_.now + conf_.chip_taa_ns;
                chip_settles_at_ = chip_out_at_;
                update_next_event();
            }
        }
    } else if (scl && line != old_sda) {
        data_edge(line);
    }
    chips_.mark_data_line(clock_.now, old_sda, sda());
}

std::uint64_t Simulator::data_line_changed(bool old_line, bool line)
{
    if (regs_.clock()) data_edge(line);
    chips_.mark_data_line(clock_.now, old_line, bus_line());
    return clock_.now;
}

void Simulator::write_data_general(std::uint8_t v)
{
    log('w', lines::DATA_REGISTER, v);
    if (dead_) return;  // lost with the port
    const bool old_power = regs_.powered();
    const bool old_scl = regs_.clock();
    const bool old_sda = sda();
    const bool pulled_before = !(regs_.pc_releases() && chips_.released());
    regs_.data = v;
    if (regs_.powered() != old_power) power_changed();
    if (regs_.configuration()) {
        if (regs_.data & lines::RESET) stream_pos_ = 0;
        else if (!old_scl && regs_.clock()) ++stream_pos_;
    }
    if (regs_.programming()) bus_events(old_scl, old_sda);
    note_release(pulled_before);
    trace(clock_.now);
    set_live(bus_live());
}

void Simulator::write_control_general(std::uint8_t v)
{
    log('w', lines::CONTROL_REGISTER, v);
    if (dead_) return;
    const bool old_sda = sda();
    const bool pulled_before = !(regs_.pc_releases() && chips_.released());
    regs_.control = v;
    if (regs_.programming()) bus_events(regs_.clock(), old_sda);
    note_release(pulled_before);
    trace(clock_.now);
    set_live(bus_live());
}

std::uint8_t Simulator::read_data()
{
    tick();
    ++reads_;
    if (dead_) return 0;  // a port that went away reads 0 everywhere
    log('r', lines::DATA_REGISTER, regs_.data);
    return regs_.data;
}

std::uint8_t Simulator::read_control_general()
{
    if (dead_) return 0;
    log('r', lines::CONTROL_REGISTER, regs_.control);
    return regs_.control;
}

std::uint8_t Simulator::read_status_general()
{
    std::uint8_t s = 0;
    if (ready()) s |= lines::READY;
    if (target_.reset()) s |= lines::TARGET_RESET;
    bool line = sda();
    if (regs_.programming() && ready() && !regs_.clock() && chips_.sample_too_soon(clock_.now) && conf_.timing_misbehaves)
        line = regs_.pc_releases() && chips_.released_before_fall() && !conf_.data_stuck_low;  // the old bit
    if (line) s |= lines::DATA;
    if (!target_.clock_high()) s |= lines::TARGET_CLOCK_LOW;
    if (dead_) s = 0;
    log('r', lines::STATUS_REGISTER, s);
    trace(clock_.now);
    return s;
}

void Simulator::advance(std::uint64_t ns)
{
    clock_.now += ns;
    log('t', 0, 0);
    timed_events();
    trace(clock_.now);
}

void Simulator::timed_events()
{
    for (std::uint64_t at = 0; target_.step(clock_.now, regs_.pc_releases(), at);) trace(at);
    if (clock_.now >= user_.signal_at()) user_.send_signal();
    if (clock_.now >= chip_settles_at_) chip_output_settled();
    if (clock_.now >= line_rises_at_) line_rose();
    if (clock_.now >= dies_at_) port_died();
    if (clock_.now >= host_stall_at_) {
        host_stall_at_ = NEVER;
        advance(conf_.host_stall_us * 1000ULL);  // the module and the target go on meanwhile
    }
    update_next_event();
}

void Simulator::port_died()
{
    dies_at_ = NEVER;
    // Its outputs go with it: the module loses the power it took from the
    // data lines. From here on the registers are out of reach.
    if (regs_.data != 0) {
        regs_.data = 0;
        power_changed();
    }
    dead_ = true;
    update_slow();
    trace(clock_.now);
}

namespace {

// A key typed on the run's own terminal counts as well, as on a real port.
// The test is the simulator's own: it is built into the ppdev double too,
// which has no terminal code.
bool key_typed_on_terminal()
{
    if (!::isatty(STDIN_FILENO)) return false;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace

bool Simulator::key_hit()
{
    // What the keyboard test costs on a real machine (isatty and poll).
    constexpr std::uint64_t kKeyTestNs = 1300;
    advance(kKeyTestNs);
    return user_.key(clock_.now, target_) || key_typed_on_terminal();
}

std::uint32_t Simulator::line_levels() const
{
    std::uint32_t v = 0;
    auto set = [&v](Trace::Line line, bool on) {
        if (on) v |= Trace::bit(line);
    };
    set(Trace::SCL, regs_.clock());
    set(Trace::SDA, sda());
    set(Trace::POWER, regs_.powered());
    set(Trace::RESET, regs_.data & lines::RESET);
    set(Trace::WE, regs_.control & lines::CONFIGURATION);
    set(Trace::A2, regs_.data & lines::A2);
    set(Trace::ACK, regs_.data & lines::ACK);
    set(Trace::READY, ready());
    set(Trace::TCLK, target_.clock_high());
    set(Trace::TRST, target_.reset());
    set(Trace::TDATA, regs_.pc_releases());
    return v;
}

// ---- end of run ----

void Simulator::store_programmed_pages()
{
    chips_.take_programmed_pages([this](int socket, const Chip& c, std::uint32_t base) {
        folder_.store_chip_bytes(socket, c.memory().data() + base, PAGE_SIZE, base);
    });
}

void Simulator::store_port_state()
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "data 0x%02X control 0x%02X\n", regs_.data, regs_.control);
    if (!folder_.store("port.state", text, static_cast<std::size_t>(n))) return;
    port_file_exists_ = true;
    saved_ = regs_;
}

bool Simulator::save(std::string& error)
{
    if (chip_reset_pending_) chips_.power_reset(clock_.now);  // left off: the reset comes
    store_programmed_pages();
    if (!port_file_exists_ || regs_.data != saved_.data || regs_.control != saved_.control) store_port_state();
    if (target_.attached()) folder_.store("target.bin", target_.received().data(), target_.received().size());
    folder_.close_chip_files();
    error = folder_.error();
    return error.empty();
}

bool Simulator::close()
{
    if (closed_) return true;
    closed_ = true;
    target_.final_edge(regs_.pc_releases());
    std::string error;
    bool ok = save(error);
    if (!ok) cprf("\r\nSimulator state not saved: %s\r\n", error.c_str());
    if (std::string trace_error; !trace_.close(clock_.now, trace_error)) {
        cprf("\r\n%s\r\n", trace_error.c_str());
        ok = false;
    }
    if (const char* stats = std::getenv("TOLP_SIM_STATS"); stats && std::strcmp(stats, "1") == 0) {
        std::string kinds;
        for (int k = 0; k < kTimingKinds; ++k)
            if (const std::uint64_t n = chips_.violations(static_cast<TimingKind>(k)))
                kinds += " " + std::string(kTimingKindNames[k]) + "=" + std::to_string(n);
        cprf("sim: reads=%llu writes=%llu modelled_s=%.6f page_writes=%llu timing_violations=%llu%s\n",
             static_cast<unsigned long long>(reads_), static_cast<unsigned long long>(writes_),
             static_cast<double>(clock_.now) / 1e9, static_cast<unsigned long long>(chips_.page_writes()),
             static_cast<unsigned long long>(chips_.violations()), kinds.c_str());
    }
    return ok;
}

}  // namespace sim
