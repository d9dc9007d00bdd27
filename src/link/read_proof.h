// R's proof of what it read. A read's bits are sampled at the profile's
// sample time, which rests on what no port can measure: chips that answer
// within their datasheet's tAA on the module's cable, and a rise that the
// chips see as the port does. A chip that turns late (warm, after some
// seconds, on one socket) misreads where the level changes from one bit to
// the next; a chip that sees its own release rise too slowly may take it for
// a STOP and leave the line high to the end of the read. So each kilobyte
// read is proven by reading a few of its bytes again with every bit also
// sampled long after any chip has settled (the clock held low meanwhile):
// the bytes where a late chip would misread most, and the start of a run of
// 0xFF that ends it. A chip that answers late shows there as another level
// at the sample time than settled, a STOP taken as other bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace devlink {

// How long after the clock's fall a proof's second sample comes: over twice
// the slowest datasheet tAA (4.5 us), and short enough that a proof costs a
// few percent of the read.
constexpr std::uint32_t PROOF_SETTLE_NS = 10000;
// The same for data read settled (SETTLED_SAMPLE_NS): five times later, so
// that a chip later even than that reads otherwise here. 100 us is as late
// as the simulator's chips can be made.
constexpr std::uint32_t SETTLED_PROOF_NS = 100000;

// A span of a kilobyte that its proof reads again.
struct ProofSpan {
    std::uint32_t offset, bytes;
    bool operator==(const ProofSpan&) const = default;
};
// The spans of `data` (a kilobyte just read) that its proof reads again: the
// eight bytes with the most changes of level from bit to bit, and the eight
// from the byte before a run of 0xFF that ends the data (none when it is all
// 0xFF, one span when the two meet).
std::vector<ProofSpan> proof_spans(const std::uint8_t* data, std::uint32_t bytes);

enum class Proof { sound, misread, failed };
// Reads the spans of `data`, read from `address`, again with each bit also
// sampled settled (PROOF_SETTLE_NS after the fall; for data read settled
// itself, `settled`, SETTLED_PROOF_NS and the later sample's bytes). sound:
// the same bytes, and (unless `settled`) no bit at the sample time other than
// settled; misread: otherwise; failed: a read of the bus failed.
Proof prove_read(const std::uint8_t* data, std::uint32_t address, std::uint32_t bytes, bool settled);

// The read of `bytes` at `address` with every bit a chip drives taken
// SETTLED_SAMPLE_NS after the clock's fall: slow, but exact for a chip that
// answers late. Returns as tolp_read_long does.
int read_settled(std::uint8_t* buffer, std::uint32_t address, std::uint32_t bytes);

}  // namespace devlink
