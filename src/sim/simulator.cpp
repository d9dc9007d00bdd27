#include "sim/simulator.h"

#include "base/console.h"
#include "base/switch_words.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

// Takes a text such as "data 0x40 control 0x0C" and leaves regs alone unless it fits. The 2 in %2x
// keeps a value within a byte: of "data 0x123" it reads 0x12, and the 3 left over then fails to
// match " control".
bool parse_port_state(const std::vector<std::uint8_t>& bytes, Registers& regs)
{
    const std::string text(bytes.begin(), bytes.end());
    unsigned d = 0, c = 0;
    char tail = 0;
    // The tail catches whatever but white space follows the second number: a final newline still
    // gives 2 fields, a further word gives 3 and is refused.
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
    s->dies_at_ = s->conf_.dies_at_ns;
    if (s->conf_.host_stall_at_ms != NEVER) s->host_stall_at_ = s->conf_.host_stall_at_ms * 1000000ULL;
    s->update_path();
    s->update_next_event();
    s->closed_ = false;  // from here on the state is the run's, and saved at its end
    return s;
}

bool Simulator::load_settings(std::string& error)
{
    std::vector<std::uint8_t> bytes;
    bool exists = false;
    if (!folder_.read(kModuleConf, 1 << 20, bytes, exists, error)) return false;
    if (exists &&
        !parse_module_conf(std::string(bytes.begin(), bytes.end()), folder_.path(kModuleConf), conf_, error)) {
        error = "Simulator settings: " + error;
        return false;
    }
    target_ = Target(conf_);
    user_ = SimulatedUser(conf_);
    chips_.configure(conf_);
    line_.configure(conf_);
    return true;
}

bool Simulator::load_chips(std::string& error)
{
    std::uint32_t linear = 0;
    for (int socket = 0; socket < 2; ++socket) {
        const std::uint32_t size = conf_.socket_bytes[socket];
        if (size == 0) continue;
        std::vector<std::uint8_t> bytes;
        bool exists = false;
        if (!folder_.read(chip_file_name(socket), size, bytes, exists, error)) return false;
        if (!exists) {
            bytes.assign(size, conf_.blank);
            chip_file_new_[socket] = true;
        } else if (bytes.size() != size) {
            error = folder_.path(chip_file_name(socket)) + " holds " + std::to_string(bytes.size()) +
                    " bytes, its chip holds " + std::to_string(size) + ": refusing a torn chip file.";
            return false;
        }
        chips_.insert(socket, std::move(bytes), conf_, linear);
        linear += size;
    }
    return true;
}

bool Simulator::load_port_state(std::string& error)
{
    std::vector<std::uint8_t> bytes;
    bool exists = false;
    if (!folder_.read(kPortState, 4096, bytes, exists, error)) return false;
    if (exists) {
        if (!parse_port_state(bytes, regs_)) {
            error = folder_.path(kPortState) + " is not a port state ('data 0xNN control 0xNN').";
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
    // Unset and empty both mean no trace, which counts as success. The first levels are those
    // load_port_state() left.
    return !path || !*path || trace_.open(path, line_levels(), error);
}

Simulator::~Simulator() { close(); }

// Runs the events without asking next_event first, unlike pass_time(). The wait is logged with the
// time of its end, ahead of the events it brings.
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
    if (clock_.now >= line_.settle_due()) chip_output_settled();
    if (clock_.now >= line_.rise_due()) line_rose();
    if (clock_.now >= dies_at_) {
        // At its own moment, not the end of the wait that passed it: a page
        // in its write cycle then is torn.
        const std::uint64_t now = clock_.now;
        clock_.now = dies_at_;
        port_died();
        clock_.now = std::max(now, clock_.now);
    }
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
    update_path();
    trace(clock_.now);
}

namespace {

// A key typed on the run's own terminal counts as well, as on a real port.
// The test is the simulator's own: it is built into the ppdev double too,
// which has no terminal code.
bool key_typed_on_terminal()
{
    // Input from a file would look like a typed key at once, so only a terminal counts.
    if (!::isatty(STDIN_FILENO)) return false;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    // With a timeout of 0 poll() only looks, and the key stays unread.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace

bool Simulator::key_hit()
{
    // What the keyboard test costs on a real machine (isatty and poll).
    constexpr std::uint64_t kKeyTestNs = 1300;
    // Charged before the test, so a loop that does nothing but ask for a key still moves virtual
    // time on to the events due later.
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
    set(Trace::SDA, sda<false>());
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
    // base counts from the start of the chip, so it is both the place in its memory and the offset
    // in that socket's file.
    chips_.take_programmed_pages([this](int socket, const Chip& c, std::uint32_t base) {
        folder_.store_chip_bytes(socket, c.memory().data() + base, PAGE_SIZE, base);
    });
}

void Simulator::store_port_state()
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "data 0x%02X control 0x%02X\n", regs_.data, regs_.control);
    if (!folder_.store(kPortState, text, static_cast<std::size_t>(n))) return;
    port_file_exists_ = true;
    saved_ = regs_;
}

bool Simulator::save(std::string& error)
{
    if (chip_reset_pending_) chips_.power_reset(clock_.now);  // left off: the reset comes
    store_programmed_pages();
    if (!port_file_exists_ || regs_.data != saved_.data || regs_.control != saved_.control) store_port_state();
    if (target_.attached()) folder_.store(kTargetFile, target_.received().data(), target_.received().size());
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
    if (bool stats = false; base::parse_switch(std::getenv("TOLP_SIM_STATS"), stats) && stats) {
        std::string kinds;
        for (int k = 0; k < kTimingKinds; ++k)
            if (const std::uint64_t n = chips_.violations(static_cast<TimingKind>(k)))
                kinds += " " + std::string(kTimingKindNames[k]) + "=" + std::to_string(n);
        // The modelled time to the nanosecond, as the virtual clock holds it.
        cprf("sim: reads=%llu writes=%llu modelled_s=%llu.%09llu page_writes=%llu timing_violations=%llu%s\n",
             static_cast<unsigned long long>(reads_), static_cast<unsigned long long>(writes_),
             static_cast<unsigned long long>(clock_.now / 1000000000ULL),
             static_cast<unsigned long long>(clock_.now % 1000000000ULL),
             static_cast<unsigned long long>(chips_.page_writes()),
             static_cast<unsigned long long>(chips_.violations()), kinds.c_str());
    }
    return ok;
}

}  // namespace sim
