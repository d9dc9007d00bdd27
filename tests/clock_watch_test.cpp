// The proof that P's looks at the target's clock saw every edge, on looks
// made up here: a steady clock sampled by passes of a given length, with
// stalls, late bits and clocks too fast for the looks.
#include "backside/clock_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using backside::ClockWatch;
using Verdict = ClockWatch::Verdict;

namespace {

// A target's clock of half period `half` (ns), starting low at `phase`, looked
// at by passes of `pass` ns, each look an access of `access` ns sampled in its
// middle; after a fall the bit's write takes `bit` ns more. `stall_at` (a
// time) holds the PC for `stall` ns once, between two looks; the first bit
// after `late_bit_at` is held `late_bit` ns more, between its look and its
// write. The clock stops after `levels`.
struct Looks {
    std::uint64_t half = 8000, phase = 300, pass = 1000, access = 1000, bit = 2000;
    std::uint64_t stall_at = 0, stall = 0, late_bit_at = 0, late_bit = 0, levels = 200;

    Verdict run(ClockWatch& w, std::uint64_t until) const
    {
        std::uint64_t t = 1000;
        bool stalled = false, held_bit = false;
        int last = 0;
        while (t < until) {
            const std::uint64_t lo = t, hi = t + access, sample = t + access / 2;
            const std::uint64_t n = sample < phase ? 0 : (sample - phase) / half;
            const int level = static_cast<int>((n < levels ? n : levels) % 2);
            const bool edge = level != last;
            w.look(lo, hi, edge);
            t = hi + (pass - access);
            if (edge && level == 0) {
                std::uint64_t delay = bit;
                if (late_bit && !held_bit && t >= late_bit_at) {
                    held_bit = true;
                    delay += late_bit;
                }
                w.bit_written(hi + delay);
                t += delay;
            }
            last = level;
            if (stall && !stalled && t >= stall_at) {
                stalled = true;
                t += stall;
            }
            if (w.verdict(false) != Verdict::sound) break;
        }
        return w.verdict(true);
    }
};

// Looks made up one by one, for the limits: instant looks (lo = hi) every
// 1000 ns of a clock whose edges are seen at E(j) = 9000 + 8000 j, j = 0 to
// 41. From its first and latest edge the watch then bounds H, over 41
// levels, to low = (E(41) - 1000 - E(0)) / 41 = 7975 (of 7975.6) and high =
// ceil((E(41) + 1000 - E(0)) / 41) = 8025 (of 8024.4), so that a rounding
// the other way shows. `change` replaces the looks in (from, to] with its
// own (lo, hi, edge), and may add a bit written after one of them.
struct MadeUpLook {
    std::uint64_t lo, hi;
    bool edge;
    std::uint64_t bit_at = 0;  // a bit written then, after this look
};
constexpr std::uint64_t kLow = 7975, kHigh = 8025;
std::uint64_t edge_seen(int j) { return 9000 + 8000 * static_cast<std::uint64_t>(j); }

Verdict run_made_up(std::uint64_t from, std::uint64_t to, const std::vector<MadeUpLook>& change, bool final = true,
                    int edges = 42)
{
    ClockWatch w;
    const std::uint64_t last = edge_seen(edges - 1);
    bool changed = false;
    for (std::uint64_t t = 1000; t <= last; t += 1000) {
        if (t > from && t <= to) {
            if (!changed)
                for (const MadeUpLook& l : change) {
                    w.look(l.lo, l.hi, l.edge);
                    if (l.bit_at) w.bit_written(l.bit_at);
                }
            changed = true;
            continue;
        }
        w.look(t, t, t >= 9000 && (t - 9000) % 8000 == 0);
    }
    return w.verdict(final);
}
}  // namespace

TEST(ClockWatch, ASteadyClockIsSoundAndItsHalfPeriodBounded)
{
    for (std::uint64_t half : {7000u, 8000u, 12345u, 50000u}) {
        ClockWatch w;
        Looks l;
        l.half = half;
        EXPECT_EQ(l.run(w, 200 * half), Verdict::sound) << half;
        EXPECT_LE(w.half_low_ns(), half) << half;
        EXPECT_GE(w.half_high_ns(), half) << half;
        EXPECT_LT(w.half_high_ns() - w.half_low_ns(), 200u) << half;
    }
}

TEST(ClockWatch, AStallOfAThirdOfAHalfIsSound)
{
    ClockWatch w;
    Looks l;
    l.stall_at = 100000;
    l.stall = l.half / 3;
    EXPECT_EQ(l.run(w, 3000000), Verdict::sound);
}

// Two edges inside one gap leave the level as it was: the stall must show.
TEST(ClockWatch, AStallThatHidesTwoEdgesIsFound)
{
    for (std::uint64_t at = 100000; at < 116000; at += 700) {
        ClockWatch w;
        Looks l;
        l.stall_at = at;
        l.stall = 2 * l.half + 10000;
        EXPECT_EQ(l.run(w, 3000000), Verdict::edges_missed) << at;
        EXPECT_GE(w.longest_gap_ns(), l.stall) << at;
    }
}

TEST(ClockWatch, ABitWrittenAfterTheNextRiseIsLate)
{
    ClockWatch w;
    Looks l;
    l.late_bit_at = 200000;         // once, between the fall's look and the bit
    l.late_bit = l.half / 2 + 500;  // the bit may land after the next rise; no look is late
    EXPECT_EQ(l.run(w, 3000000), Verdict::bit_late);
    EXPECT_GT(w.latest_bit_ns(), w.half_low_ns());
}

// A clock that changes at every look (or faster) cannot be told from a slow
// one: its half period is no longer than the busiest pass.
TEST(ClockWatch, AClockAsFastAsTheLooksIsRefused)
{
    for (std::uint64_t half : {1000u, 2000u, 3000u}) {
        ClockWatch w;
        Looks l;
        l.half = half;
        l.bit = 2000;
        EXPECT_EQ(l.run(w, 1000000), Verdict::clock_too_fast) << half;
    }
}

// A target that stops clocking hides nothing, however long the PC goes on
// looking; too few levels prove nothing either way.
TEST(ClockWatch, AStoppedClockAndAFewLevelsAreNoAlarm)
{
    {
        ClockWatch w;
        Looks l;
        l.levels = 100;
        EXPECT_EQ(l.run(w, 100000000), Verdict::sound);
    }
    {
        ClockWatch w;
        Looks l;
        l.levels = 3;
        l.stall_at = 12000;
        l.stall = 5 * l.half;
        EXPECT_EQ(l.run(w, 1000000), Verdict::sound);
    }
}

// A reset starts the measurement again; what came before still counts.
TEST(ClockWatch, AResetKeepsTheLongestBaseline)
{
    ClockWatch w;
    Looks l;
    EXPECT_EQ(l.run(w, 1000000), Verdict::sound);
    const std::uint64_t low = w.half_low_ns();
    w.restart();
    Looks short_run;
    short_run.levels = 10;
    EXPECT_EQ(short_run.run(w, 200000), Verdict::sound);
    EXPECT_EQ(w.half_low_ns(), low);
}

// Each check flips at the nanosecond of its limit, on a clock whose bounds
// are known (low 7975 ns, high 8025 ns): at the limit sound, one past it not.
TEST(ClockWatch, EachCheckFlipsAtItsLimit)
{
    ASSERT_EQ(run_made_up(0, 0, {}), Verdict::sound);
    const std::uint64_t e = edge_seen(20);  // an edge in the middle
    for (const std::uint64_t past : {0u, 1u}) {
        const Verdict expect_gap = past ? Verdict::edges_missed : Verdict::sound;
        // The time without an edge seen, from the look before the edge at e
        // to the look before the next one: at most 2 low. One long look (a
        // stall inside its access) ends there; the next edge is seen after it.
        const std::uint64_t gap_end = e - 1000 + 2 * kLow + past;
        EXPECT_EQ(run_made_up(e, gap_end + 1000, {{e + 6000, gap_end, false}, {gap_end + 1000, gap_end + 1000, true}}),
                  expect_gap)
            << "gap " << past;
        // A level seen: from the edge's look to the lo of the look before the
        // next edge, less than high.
        const std::uint64_t level_end = e + kHigh - 1 + past;
        EXPECT_EQ(run_made_up(e, level_end + 1000,
                              {{level_end, level_end, false}, {level_end + 1000, level_end + 1000, true}}),
                  past ? Verdict::edges_missed : Verdict::sound)
            << "level " << past;
        // A bit written after a fall's look: within low of the look before it.
        const std::uint64_t bit = e - 1000 + kLow + past;
        EXPECT_EQ(run_made_up(e - 1, e, {{e, e, true, bit}}), past ? Verdict::bit_late : Verdict::sound)
            << "bit " << past;
        // The busiest pass (from a look after which a bit was written to the
        // next look's hi) shorter than low; as long as it is, the clock may be
        // as fast as the looks.
        const std::uint64_t next = e + kLow - 1 + past;
        EXPECT_EQ(run_made_up(e - 1, next, {{e, e, true, e + 10}, {next, next, false}}),
                  past ? Verdict::clock_too_fast : Verdict::sound)
            << "pass " << past;
    }
    // Before the end, fewer than MIN_LEVELS levels give no verdict; at the end
    // MIN_FINAL_LEVELS are enough.
    const std::uint64_t early = edge_seen(2);
    const std::vector<MadeUpLook> late_bit = {{early, early, true, early + 9000}};
    EXPECT_EQ(run_made_up(early - 1, early, late_bit, false, 5), Verdict::sound);
    EXPECT_EQ(run_made_up(early - 1, early, late_bit, true, 5), Verdict::bit_late);
    EXPECT_EQ(run_made_up(early - 1, early, late_bit, true, 4), Verdict::sound);  // 3 levels
}
