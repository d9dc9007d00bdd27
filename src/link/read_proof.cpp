#include "link/read_proof.h"

#include "link/bus_state.h"
#include "link/memory.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr std::uint32_t kSpanBytes = 8;

// The changes of level between bit `i` of the stream and the bit before it,
// MSB first as the bus sends them, from byte `from` for `n` bytes.
unsigned level_changes(const std::uint8_t* data, std::uint32_t from, std::uint32_t n)
{
    unsigned changes = 0;
    for (std::uint32_t i = from; i < from + n; ++i) {
        const unsigned byte = data[i];
        const unsigned before = i == 0 ? byte >> 7 : data[i - 1] & 1;  // the bit sent before this byte's MSB
        changes += static_cast<unsigned>(std::popcount((byte ^ ((byte >> 1) | (before << 7))) & 0xFF));
    }
    return changes;
}

// Sets the bus's sampling for a proof or a settled read, and restores it as
// it was (the probe's check may be on) when it ends.
class Sampling {
public:
    Sampling(bool settled_result, std::uint32_t settle_ns) : b_(devlink::bus()), was_(b_)
    {
        b_.checking_samples = true;
        b_.read_settled = settled_result;
        b_.settle_ns = settle_ns;
        b_.late_samples = 0;
    }
    ~Sampling()
    {
        b_.checking_samples = was_.checking_samples;
        b_.read_settled = was_.read_settled;
        b_.settle_ns = was_.settle_ns;
        b_.late_samples = was_.late_samples;
    }
    Sampling(const Sampling&) = delete;
    Sampling& operator=(const Sampling&) = delete;
    std::uint32_t late() const { return b_.late_samples; }

private:
    devlink::BusState& b_;
    const devlink::BusState was_;
};

}  // namespace

std::vector<devlink::ProofSpan> devlink::proof_spans(const std::uint8_t* data, std::uint32_t bytes)
{
    std::vector<ProofSpan> spans;
    if (bytes == 0) return spans;
    const std::uint32_t n = std::min(kSpanBytes, bytes);
    // The window with the most changes of level, the first of equals.
    std::uint32_t best = 0;
    unsigned most = level_changes(data, 0, n);
    for (std::uint32_t at = 1; at + n <= bytes; ++at) {
        const unsigned changes = level_changes(data, at, n);
        if (changes > most) {
            most = changes;
            best = at;
        }
    }
    spans.push_back({best, n});
    // A run of 0xFF that ends the data: the bytes from the one before it.
    std::uint32_t run = bytes;
    while (run > 0 && data[run - 1] == 0xFF) --run;
    if (run == bytes || run == 0) return spans;
    const std::uint32_t from = std::min(run - 1, bytes - n);
    if (from + n <= best || from >= best + n) {
        spans.push_back({from, n});
    } else {  // the two overlap: one span over both
        const std::uint32_t start = std::min(best, from);
        spans.front() = {start, std::max(best, from) + n - start};
    }
    return spans;
}

devlink::Proof devlink::prove_read(const std::uint8_t* data, std::uint32_t address, std::uint32_t bytes, bool settled)
{
    std::uint8_t again[1024];
    for (const ProofSpan& span : proof_spans(data, bytes)) {
        const std::uint32_t n = std::min<std::uint32_t>(span.bytes, sizeof again);
        Sampling sampling(settled, settled ? SETTLED_PROOF_NS : PROOF_SETTLE_NS);
        if (!tolp_read_long(again, address + span.offset, n)) return Proof::failed;
        if (std::memcmp(again, data + span.offset, n) != 0 || (!settled && sampling.late() != 0)) return Proof::misread;
    }
    return Proof::sound;
}

int devlink::read_settled(std::uint8_t* buffer, std::uint32_t address, std::uint32_t bytes)
{
    Sampling sampling(true, SETTLED_SAMPLE_NS);
    return tolp_read_long(buffer, address, bytes);
}
