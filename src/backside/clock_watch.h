// What P's looks at the target's clock prove about it. A look reads the
// clock line inside one port access, timed on the port's clock just before
// (lo) and just after (hi) it; an edge seen at look k therefore happened in
// (lo of look k-1, hi of look k]. The target's clock is taken to be steady
// within a run (a configuration clock is), with half period H.
//
// The looks prove that no edge went unseen, and that every data bit was on
// the line before the target sampled it, when:
//   - H is bounded from the long baseline: with N levels between the first
//     and the latest edge seen, H lies in ((lo before the latest edge's look
//     - hi of the first) / N, (hi of the latest - lo before the first) / N);
//   - no level seen lasted surely longer than H's upper bound (two edges
//     lost inside one gap make a level about three halves long);
//   - at a look with no edge, the time since the look before the latest edge
//     is at most 2 H (so no second edge can have come: an even number of
//     changes would look like none), and at a look with an edge at most 3 H;
//   - after a fall, the bit's write returned within H of the look before the
//     one that saw the fall;
//   - H is longer than the shortest pass that follows a fall (the busiest
//     pass): a clock as fast as the looks aliases into a slow-looking one.
// It keeps running extremes only (constant memory) and decides once it has
// seen MIN_LEVELS levels, or at the end of the run with what it saw.
#pragma once

#include <cstdint>

namespace backside {

class ClockWatch {
public:
    enum class Verdict {
        sound,          // every check holds (or too few edges to tell: nothing to check)
        edges_missed,   // a gap or a level too long: edges may have gone unseen
        bit_late,       // a data bit came after the target may have sampled it
        clock_too_fast  // the clock changes as fast as the looks come
    };
    static constexpr std::uint64_t MIN_LEVELS = 32;

    // A look at the clock; `edge` when its level differs from the last look's.
    void look(std::uint64_t lo, std::uint64_t hi, bool edge);
    // The data bit for the fall seen at the latest look is on the line; its
    // write returned at `t`.
    void bit_written(std::uint64_t t);
    // The target's reset: its clock rests, and what is seen after it is
    // measured afresh (the extremes found so far are kept).
    void restart();

    // The verdict on what was seen so far; `final` at the end of the run,
    // else it stays sound until MIN_LEVELS levels were seen.
    Verdict verdict(bool final) const;
    // Its figures, for the message: the half period's bounds, the longest
    // time between two looks, the latest bit, the busiest pass.
    std::uint64_t half_low_ns() const;
    std::uint64_t half_high_ns() const;
    std::uint64_t longest_gap_ns() const { return longest_gap_; }
    std::uint64_t latest_bit_ns() const { return latest_bit_; }
    std::uint64_t busiest_pass_ns() const { return busiest_pass_; }

private:
    static constexpr std::uint64_t NONE = UINT64_MAX;
    // At the end of a run, fewer levels than this leave H too loosely bound
    // to prove anything: the looks are then taken as they are.
    static constexpr std::uint64_t MIN_FINAL_LEVELS = 4;

    struct Baseline {
        std::uint64_t span_low = 0, span_high = 0;  // what N halves surely lasted at least, at most
        std::uint64_t levels = 0;                   // N
    };
    Baseline baseline() const;

    // This stretch of clocking (since the start or the last reset).
    std::uint64_t last_lo_ = NONE, last_hi_ = NONE;  // the latest look
    std::uint64_t before_lo_ = NONE;                 // lo of the look before the latest
    std::uint64_t edge_hi_ = NONE;                   // hi of the latest edge's look
    std::uint64_t edge_before_lo_ = NONE;            // lo of the look before that one
    bool last_look_had_edge_ = false;
    bool bit_in_last_pass_ = false;
    std::uint64_t first_hi_ = NONE, first_before_lo_ = NONE;
    std::uint64_t levels_ = 0;
    Baseline kept_;  // the longest stretch before a reset

    // The extremes, in nanoseconds.
    std::uint64_t longest_level_ = 0;     // the largest L: a level that surely lasted this long
    std::uint64_t gap_without_edge_ = 0;  // the largest (hi - lo before the latest edge) at a look with no edge
    std::uint64_t gap_with_edge_ = 0;     // the same at a look with an edge
    std::uint64_t latest_bit_ = 0;        // the largest (bit written - lo before the fall's look)
    std::uint64_t busiest_pass_ = NONE;   // the smallest (hi - lo of the look before) after a bit's pass
    std::uint64_t longest_gap_ = 0;       // the largest (hi - lo of the look before)
};

}  // namespace backside
