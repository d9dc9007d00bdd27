// The direct I/O double: tolp whose direct I/O backend runs on a model of a
// PC's I/O space, with the module simulator behind the port's registers. A
// test runs the backend's whole path through it (the base's plan, the
// permission, the exclusion, the start test, the ECR's mode, every register
// access) with no privilege and no real port.
//
//   TOLP_PORT=0x378               the base, as for tolp
//   TOLP_DIRECT_DOUBLE_SIM=DIR    the simulator's state folder
//   TOLP_DIRECT_DOUBLE_ROOT=DIR/  the machine's root: DIR/proc/ioports is its
//                                 I/O map, DIR/run/lock where the lock goes
//   TOLP_DIRECT_DOUBLE_ECR=none   a card with no ECP registers (they read
//                                 0xFF); unset, the port has an ECR
//   TOLP_DIRECT_DOUBLE_CONTROL=0xNN  the control bits that read back as
//                                 written (the others read 0); unset, all
//   TOLP_DIRECT_DOUBLE_OPEN_COLLECTOR=1  the control outputs are open
//                                 collector: bit 1 (nAutoFeed, the module's
//                                 data line) also reads set while the pin is
//                                 low, held so by the module
//
// The model's rules, those of a legacy port with an ECP control register:
// an access outside the ranges permitted (ioperm) ends the process, as the
// processor's fault does; the ECR starts in ECP mode, where the data
// register does not drive the pins, so that a run that did not select the
// byte mode drives nothing; the status register takes no write.
#include "cli/commands.h"
#include "cli/settings.h"
#include "platform/direct_io.h"
#include "sim/simulator.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

class SimulatedIoSpace final : public platform::IoSpace {
public:
    SimulatedIoSpace(std::string sim_folder, unsigned base, bool has_ecr, std::uint8_t control_mask,
                     bool open_collector)
        : sim_folder_(std::move(sim_folder)), base_(base), has_ecr_(has_ecr), control_mask_(control_mask),
          open_collector_(open_collector)
    {}
    ~SimulatedIoSpace() override
    {
        if (sim_ && !sim_->close()) std::fprintf(stderr, "direct I/O double: the simulator's state was not saved\n");
    }

    int permit(unsigned from, unsigned count, bool on) override
    {
        for (unsigned a = from; a < from + count; ++a) {
            if (a >= kSpace) return -1;
            permitted_[a] = on;
        }
        return 0;
    }
    std::uint8_t in(unsigned short address) override
    {
        check(address);
        switch (address - base_) {
        case 0: return module().read_data();
        case 1: return module().read_status();
        case 2: {
            std::uint8_t c = static_cast<std::uint8_t>(module().read_control() & control_mask_);
            if (open_collector_ && !(module().read_status() & 0x20)) c |= 0x02;  // PaperOut: the data line
            return c;
        }
        case 0x402: return has_ecr_ ? ecr_ : 0xFF;
        default: return 0xFF;
        }
    }
    void out(std::uint8_t value, unsigned short address) override
    {
        check(address);
        switch (address - base_) {
        case 0:
            if (byte_mode()) module().write_data(value);
            return;
        case 2: module().write_control(value); return;
        case 0x402: ecr_ = value; return;
        default: return;
        }
    }

    std::uint64_t clock_ns() override { return module().clock_ns(); }
    void hold_until_ns(std::uint64_t t) override { module().hold_until_ns(t); }
    void wait_ms(unsigned ms) override { module().wait_ms(ms); }
    void wait_us(unsigned us) override { module().wait_us(us); }
    bool key_hit() override { return module().key_hit(); }

private:
    static constexpr unsigned kSpace = 0x10000;
    // The module behind the port, opened at the first access: a run refused
    // before it leaves the simulator's folder untouched.
    sim::Simulator& module()
    {
        if (!sim_) {
            std::string error;
            sim_ = sim::Simulator::open(sim_folder_, error);
            if (!sim_) {
                std::fprintf(stderr, "direct I/O double: %s\n", error.c_str());
                std::exit(125);
            }
        }
        return *sim_;
    }
    void check(unsigned short address) const
    {
        if (permitted_[address]) return;
        std::fprintf(stderr, "direct I/O double: access to 0x%X without its permission\n", address);
        std::abort();
    }
    // SPP (mode 0) or PS/2 (mode 1): the data register drives the pins.
    bool byte_mode() const { return !has_ecr_ || (ecr_ >> 5) <= 1; }

    std::string sim_folder_;
    std::unique_ptr<sim::Simulator> sim_;
    unsigned base_;
    bool has_ecr_;
    std::uint8_t control_mask_;
    bool open_collector_;
    std::uint8_t ecr_ = 0x75;  // ECP mode, FIFO empty
    std::vector<bool> permitted_ = std::vector<bool>(kSpace, false);
};

std::string setting(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::unique_ptr<platform::Port> open_double(std::string& error)
{
    cli::PortChoice choice;
    if (!cli::parse_port_setting(cli::from_environment, choice, error)) return nullptr;
    if (choice.kind != cli::PortChoice::Kind::direct_io) {
        error = "The direct I/O double runs only a direct I/O base (TOLP_PORT=0x378).";
        return nullptr;
    }
    const std::string root = setting("TOLP_DIRECT_DOUBLE_ROOT");
    const std::string mask = setting("TOLP_DIRECT_DOUBLE_CONTROL");
    auto io = std::make_unique<SimulatedIoSpace>(
        setting("TOLP_DIRECT_DOUBLE_SIM"), choice.base, setting("TOLP_DIRECT_DOUBLE_ECR") != "none",
        static_cast<std::uint8_t>(mask.empty() ? 0xFF : std::stoul(mask, nullptr, 16)),
        setting("TOLP_DIRECT_DOUBLE_OPEN_COLLECTOR") == "1");
    return platform::open_direct_io_on(std::move(io), choice.base, root, root + "run/lock", error);
}

}  // namespace

int main(int argc, char** argv) { return cli::run(argc, argv, open_double); }
