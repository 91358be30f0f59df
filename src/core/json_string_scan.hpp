#pragma once
// Finding the end of the plain run inside a JSON string.
//
// A string is read as runs of bytes that need no work, separated by the bytes
// that do: '"' (the end), '\\' (an escape), control characters (refused) and
// bytes >= 0x80 (checked as UTF-8). `find_string_stop` skips a run sixteen
// bytes at a time and returns the first such byte, or `end`.
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keldmarch_mail::json_scan {

[[nodiscard]] constexpr bool is_string_stop(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

[[nodiscard]] inline const char* find_string_stop_bytewise(const char* p, const char* end) {
    while (p != end && !is_string_stop(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Eight bytes at a time in a 64-bit word. Each test sets the high bit of a
// byte that matches; a borrow can only mark bytes above a true match, so the
// lowest marked byte is exact.
[[nodiscard]] inline const char* find_string_stop_portable(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            const std::uint64_t quote = w ^ (ones * '"');
            const std::uint64_t backslash = w ^ (ones * '\\');
            const std::uint64_t low =
                ((w - ones * 0x20) | (quote - ones) | (backslash - ones)) & ~w & highs;
            const std::uint64_t hits = low | (w & highs);
            if (hits != 0) return p + std::countr_zero(hits) / 8;
            p += 8;
        }
    }
    return find_string_stop_bytewise(p, end);
}

#if defined(__SSE2__)
// The bytes of the sixteen at `p` that stop a run, as a bit mask.
[[nodiscard]] inline unsigned string_stops_sse2(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so "< 0x20" also takes them.
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

// Sixteen bytes, then sixty-four per step (four independent blocks, one
// branch) while they last, then sixteen, then the portable scan for the tail.
[[nodiscard]] inline const char* find_string_stop_sse2(const char* p, const char* end) {
    // Most strings are short: look at the first block alone before the loop.
    if (end - p >= 16) {
        const unsigned stops = string_stops_sse2(p);
        if (stops != 0) return p + std::countr_zero(stops);
        p += 16;
    }
    while (end - p >= 64) {
        const std::uint64_t stops = std::uint64_t{string_stops_sse2(p)} |
                                    std::uint64_t{string_stops_sse2(p + 16)} << 16 |
                                    std::uint64_t{string_stops_sse2(p + 32)} << 32 |
                                    std::uint64_t{string_stops_sse2(p + 48)} << 48;
        if (stops != 0) return p + std::countr_zero(stops);
        p += 64;
    }
    while (end - p >= 16) {
        const unsigned stops = string_stops_sse2(p);
        if (stops != 0) return p + std::countr_zero(stops);
        p += 16;
    }
    return find_string_stop_portable(p, end);
}
#endif

[[nodiscard]] inline const char* find_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    return find_string_stop_sse2(p, end);
#else
    return find_string_stop_portable(p, end);
#endif
}

}  // namespace keldmarch_mail::json_scan
