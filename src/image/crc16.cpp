#include "image/crc16.h"

#include <array>

namespace {

constexpr std::array<std::uint16_t, 256> make_crctable()
{
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        t[i] = static_cast<std::uint16_t>(crc & 0xFFFF);
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = make_crctable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[255] == 0x1EF0);

// Slicing by eight: kSlices[k][v] is the CRC, from 0, of the byte v followed by
// k zero bytes, so that eight bytes take eight independent look-ups.
using CrcSlices = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr CrcSlices make_slices()
{
    CrcSlices t{};
    t[0] = kCrcTable;
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned v = 0; v < 256; ++v) {
            const unsigned prev = t[k - 1][v];
            t[k][v] = static_cast<std::uint16_t>(((prev << 8) ^ kCrcTable[prev >> 8]) & 0xFFFF);
        }
    return t;
}
constexpr CrcSlices kSlices = make_slices();

}  // namespace

const std::uint16_t crctable[256] = {
#define R(i) kCrcTable[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

std::uint16_t calculate_crc_by_table(std::uint16_t crc, const std::uint8_t* p, std::size_t n)
{
    for (; n >= 8; n -= 8, p += 8) {
        crc = static_cast<std::uint16_t>(kSlices[7][p[0] ^ (crc >> 8)] ^ kSlices[6][p[1] ^ (crc & 0xFF)] ^
                                         kSlices[5][p[2]] ^ kSlices[4][p[3]] ^ kSlices[3][p[4]] ^ kSlices[2][p[5]] ^
                                         kSlices[1][p[6]] ^ kSlices[0][p[7]]);
    }
    for (; n > 0; --n, ++p) crc = calculate_crc(crc, *p);
    return crc;
}

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// x^k mod G(x), G = x^16 + x^12 + x^5 + 1.
constexpr std::uint64_t x_power_mod(unsigned k)
{
    std::uint32_t v = 1;
    for (unsigned i = 0; i < k; ++i) {
        v <<= 1;
        if (v & 0x10000) v ^= 0x11021;
    }
    return v;
}

// Folding with carry-less multiplication. The data is taken as one long
// polynomial, first byte highest; a 128-bit remainder R stands for everything
// folded so far (congruent to it mod G). A block of 16 bytes further on means
// R * x^128 + B, and R * x^128 = R_hi * x^192 + R_lo * x^128, whose residues
// mod G are two 64 x 16 bit products: the fold keeps R at 128 bits. Four
// remainders 64 bytes apart keep four multipliers busy; they are folded into
// one at the end, and the last 16 bytes of it (and the tail) go through the
// table. The starting CRC is XORed into the first two bytes, as the table
// algorithm takes it.
#define TOLP_FOLDING __attribute__((target("pclmul,ssse3")))

// 16 bytes, the first one highest.
TOLP_FOLDING inline __m128i load_block(const std::uint8_t* at)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
}

// r_hi * by_hi + r_lo * by_lo.
TOLP_FOLDING inline __m128i fold(__m128i r, __m128i by)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(r, by, 0x11), _mm_clmulepi64_si128(r, by, 0x00));
}

TOLP_FOLDING std::uint16_t crc_by_folding(std::uint16_t crc, const std::uint8_t* p, std::size_t n)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    constexpr long long k192 = x_power_mod(192), k128 = x_power_mod(128), k576 = x_power_mod(576),
                        k512 = x_power_mod(512);
    const __m128i by_128 = _mm_set_epi64x(k192, k128);
    const __m128i by_512 = _mm_set_epi64x(k576, k512);
    auto load = load_block;
    __m128i r[4];
    for (int i = 0; i < 4; ++i) r[i] = load(p + 16 * i);
    r[0] = _mm_xor_si128(r[0], _mm_set_epi64x(static_cast<long long>(static_cast<std::uint64_t>(crc) << 48), 0));
    p += 64;
    n -= 64;
    for (; n >= 64; n -= 64, p += 64)
        for (int i = 0; i < 4; ++i) r[i] = _mm_xor_si128(fold(r[i], by_512), load(p + 16 * i));
    __m128i all = r[0];
    for (int i = 1; i < 4; ++i) all = _mm_xor_si128(fold(all, by_128), r[i]);
    for (; n >= 16; n -= 16, p += 16) all = _mm_xor_si128(fold(all, by_128), load(p));
    alignas(16) std::uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(all, reverse));
    return calculate_crc_by_table(calculate_crc_by_table(0, last, 16), p, n);
}

// The same fold four blocks at a time, on processors with 512-bit carry-less
// multiplication (VPCLMULQDQ with AVX-512): a register holds four remainders
// 16 bytes apart, and four registers, 64 bytes apart, fold 256 bytes a step.
// At the end they are folded into one register and its four lanes into the
// narrow path's single remainder.
#define TOLP_WIDE_FOLDING __attribute__((target("vpclmulqdq,avx512f,avx512bw,pclmul,ssse3")))

// 64 bytes: four blocks of 16, each with its first byte highest.
TOLP_WIDE_FOLDING inline __m512i load_wide(const std::uint8_t* at)
{
    const __m512i reverse = _mm512_broadcast_i32x4(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    return _mm512_shuffle_epi8(_mm512_loadu_si512(at), reverse);
}

// fold(r, by) ^ add, lane by lane.
TOLP_WIDE_FOLDING inline __m512i fold_wide(__m512i r, __m512i by, __m512i add)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(r, by, 0x11), _mm512_clmulepi64_epi128(r, by, 0x00), add,
                                     0x96);
}

TOLP_WIDE_FOLDING std::uint16_t crc_by_wide_folding(std::uint16_t crc, const std::uint8_t* p, std::size_t n)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    constexpr long long k192 = x_power_mod(192), k128 = x_power_mod(128), k576 = x_power_mod(576),
                        k512 = x_power_mod(512), k2112 = x_power_mod(2112), k2048 = x_power_mod(2048);
    const __m128i by_128 = _mm_set_epi64x(k192, k128);
    const __m512i by_512 = _mm512_broadcast_i32x4(_mm_set_epi64x(k576, k512));
    const __m512i by_2048 = _mm512_broadcast_i32x4(_mm_set_epi64x(k2112, k2048));
    __m512i r[4];
    for (int i = 0; i < 4; ++i) r[i] = load_wide(p + 64 * i);
    r[0] = _mm512_xor_si512(
        r[0], _mm512_zextsi128_si512(_mm_set_epi64x(static_cast<long long>(static_cast<std::uint64_t>(crc) << 48), 0)));
    p += 256;
    n -= 256;
    for (; n >= 256; n -= 256, p += 256)
        for (int i = 0; i < 4; ++i) r[i] = fold_wide(r[i], by_2048, load_wide(p + 64 * i));
    __m512i wide = r[0];
    for (int i = 1; i < 4; ++i) wide = fold_wide(wide, by_512, r[i]);
    for (; n >= 64; n -= 64, p += 64) wide = fold_wide(wide, by_512, load_wide(p));
    __m128i all = _mm512_castsi512_si128(wide);
    all = _mm_xor_si128(fold(all, by_128), _mm512_extracti32x4_epi32(wide, 1));
    all = _mm_xor_si128(fold(all, by_128), _mm512_extracti32x4_epi32(wide, 2));
    all = _mm_xor_si128(fold(all, by_128), _mm512_extracti32x4_epi32(wide, 3));
    for (; n >= 16; n -= 16, p += 16) all = _mm_xor_si128(fold(all, by_128), load_block(p));
    alignas(16) std::uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(all, reverse));
    return calculate_crc_by_table(calculate_crc_by_table(0, last, 16), p, n);
}

bool can_fold()
{
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return yes;
}

bool can_fold_wide()
{
    static const bool yes = can_fold() && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw");
    return yes;
}

}  // namespace
#endif

bool image::crc_path_available(CrcPath path)
{
    switch (path) {
    case CrcPath::table: return true;
#if defined(__x86_64__)
    case CrcPath::folding: return can_fold();
    case CrcPath::wide_folding: return can_fold_wide();
#else
    case CrcPath::folding:
    case CrcPath::wide_folding: return false;
#endif
    }
    return false;
}

std::uint16_t image::calculate_crc_by(CrcPath path, std::uint16_t crc, const std::uint8_t* p, std::size_t n)
{
#if defined(__x86_64__)
    if (path == CrcPath::wide_folding && n >= 256) return crc_by_wide_folding(crc, p, n);
    if (path == CrcPath::folding && n >= 128) return crc_by_folding(crc, p, n);
#endif
    return calculate_crc_by_table(crc, p, n);
}

std::uint16_t calculate_crc(std::uint16_t crc, const std::uint8_t* p, std::size_t n)
{
#if defined(__x86_64__)
    if (n >= 512 && can_fold_wide()) return crc_by_wide_folding(crc, p, n);
    if (n >= 128 && can_fold()) return crc_by_folding(crc, p, n);
#endif
    return calculate_crc_by_table(crc, p, n);
}
