// The proof that P's looks at the target's clock saw every edge, on looks
// made up here: a steady clock sampled by passes of a given length, with
// stalls, late bits and clocks too fast for the looks.
#include "backside/clock_watch.h"

#include <gtest/gtest.h>

#include <cstdint>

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
