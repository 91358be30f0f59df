#pragma once
// Finding the end of a plain run inside a JSON string, for the parser and
// the writer.
//
// A string is read (and written) as runs of bytes that need no work,
// separated by the bytes that do: '"', '\\' and control characters, and for
// the parser also bytes >= 0x80 (checked as UTF-8; the writer keeps UTF-8 as
// it is). The scans skip a run sixteen bytes at a time and return the first
// such byte, or `end`:
//
//     json_scan::find_string_stop(p, end)   // the parser's stops
//     json_scan::find_escape(p, end)        // the writer's: no stop at >= 0x80
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keldmarch_mail::json_scan {

// `NonAscii`: whether bytes >= 0x80 stop a run.
template <bool NonAscii>
[[nodiscard]] constexpr bool is_stop(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || (NonAscii && c >= 0x80);
}

template <bool NonAscii>
[[nodiscard]] inline const char* find_stop_bytewise(const char* p, const char* end) {
    while (p != end && !is_stop<NonAscii>(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Eight bytes at a time in a 64-bit word. Each test sets the high bit of a
// byte that matches; a borrow can only mark bytes above a true match, so the
// lowest marked byte is exact.
template <bool NonAscii>
[[nodiscard]] inline const char* find_stop_portable(const char* p, const char* end) {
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
            const std::uint64_t hits = NonAscii ? low | (w & highs) : low;
            if (hits != 0) return p + std::countr_zero(hits) / 8;
            p += 8;
        }
    }
    return find_stop_bytewise<NonAscii>(p, end);
}

#if defined(__SSE2__)
// The bytes of the sixteen at `p` that stop a run, as a bit mask.
template <bool NonAscii>
[[nodiscard]] inline unsigned stops_sse2(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    __m128i low;
    if constexpr (NonAscii) {
        // Signed compare: bytes >= 0x80 are negative, so "< 0x20" also takes them.
        low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    } else {
        // v <= 0x1f unsigned exactly where min(v, 0x1f) == v.
        const __m128i highest_control = _mm_set1_epi8(0x1f);
        low = _mm_cmpeq_epi8(_mm_min_epu8(v, highest_control), v);
    }
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(special, low)));
}

// Sixteen bytes, then sixty-four per step (four independent blocks, one
// branch) while they last, then sixteen, then the portable scan for the tail.
template <bool NonAscii>
[[nodiscard]] inline const char* find_stop_sse2(const char* p, const char* end) {
    // Most strings are short: look at the first block alone before the loop.
    if (end - p >= 16) {
        const unsigned stops = stops_sse2<NonAscii>(p);
        if (stops != 0) return p + std::countr_zero(stops);
        p += 16;
    }
    while (end - p >= 64) {
        const std::uint64_t stops = std::uint64_t{stops_sse2<NonAscii>(p)} |
                                    std::uint64_t{stops_sse2<NonAscii>(p + 16)} << 16 |
                                    std::uint64_t{stops_sse2<NonAscii>(p + 32)} << 32 |
                                    std::uint64_t{stops_sse2<NonAscii>(p + 48)} << 48;
        if (stops != 0) return p + std::countr_zero(stops);
        p += 64;
    }
    while (end - p >= 16) {
        const unsigned stops = stops_sse2<NonAscii>(p);
        if (stops != 0) return p + std::countr_zero(stops);
        p += 16;
    }
    return find_stop_portable<NonAscii>(p, end);
}
#endif

template <bool NonAscii>
[[nodiscard]] inline const char* find_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    return find_stop_sse2<NonAscii>(p, end);
#else
    return find_stop_portable<NonAscii>(p, end);
#endif
}

// The parser's stops.
[[nodiscard]] inline const char* find_string_stop_bytewise(const char* p, const char* end) {
    return find_stop_bytewise<true>(p, end);
}
[[nodiscard]] inline const char* find_string_stop_portable(const char* p, const char* end) {
    return find_stop_portable<true>(p, end);
}
[[nodiscard]] inline const char* find_string_stop(const char* p, const char* end) {
    return find_stop<true>(p, end);
}

// The writer's stops: the bytes that need an escape.
[[nodiscard]] inline const char* find_escape(const char* p, const char* end) {
    return find_stop<false>(p, end);
}

}  // namespace keldmarch_mail::json_scan
