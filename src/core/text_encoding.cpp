/*
 * Turns bytes in a named character encoding into UTF-8 text. `decode_text` is the full path: a
 * byte order mark decides first, then the label, which `encoding_for_label` maps to an encoding
 * name, and failing both, UTF-8. `decode_in` picks the decoder for that name: one written here or,
 * through `icu_converters`, one of ICU's. Malformed input raises no error; it shows up as U+FFFD
 * in the result. The state shared between calls is constant: the tables, and a lookup map built on
 * first use.
 */
#include "core/text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace keldmarch_mail {
namespace {

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

// The labels of the Encoding Standard, each with the name of its encoding.
struct Label {
    // The search key: a lower-case label in `labels`, an encoding name in `icu_converters`. Labels
    // must be lower case here, because the lookup folds only the caller's text.
    std::string_view label;
    // What the key stands for: an encoding name in `labels`, the name handed to ICU in
    // `icu_converters`. There it must be a string literal, since its `data()` is passed on as a
    // zero-terminated string.
    std::string_view encoding;
};

// The names on the right must be spelled exactly as `decode_in` and `icu_converters` compare them.
// A name known to neither would be decoded as UTF-8 without notice.
constexpr Label labels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter behind each encoding that is not decoded here (ICU's data
// as Debian ships it has no ISO-8859-16, which is decoded here as well). Big5 is
// the Standard's Big5-HKSCS, EUC-KR its windows-949 and Shift_JIS its
// windows-31j; ISO-8859-8-I decodes as ISO-8859-8.
constexpr Label icu_converters[] = {
    {"IBM866", "IBM866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "GBK"},
    {"gb18030", "GB18030"},
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
};

// The vertical tab is not in this set, so a label with one at its end is not recognized.
bool ascii_white(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Appends one code point as one to four bytes: 0x20AC gives E2 82 AC. It does not check for
// surrogates or values past U+10FFFF, so callers must not pass them; `decode_utf16` filters
// surrogates out before it calls.
void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The number of leading bytes of `text` below 0x80, eight at a time.
std::size_t ascii_prefix(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        // Copied with memcpy because the text may start at any address, where reading it through a
        // wider pointer would be undefined.
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // The mask picks the top bit of each of the eight bytes, so byte order does not matter. On
        // a hit `i` stays at the start of the word, and the byte loop below finds the exact place.
        if (word & 0x8080808080808080ull) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

// The Standard's UTF-8 decoder: each maximal part of a malformed sequence
// becomes one U+FFFD. Well-formed runs are copied whole.
std::string decode_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t run = 0;  // start of the well-formed bytes not yet copied
    std::size_t i = 0;
    while (i < in.size()) {
        // The ASCII bytes are only stepped over here; they stay in the pending run and are copied
        // with it later.
        i += ascii_prefix(in.substr(i));
        if (i == in.size()) break;
        const auto b0 = static_cast<unsigned char>(in[i]);
        // Continuation bytes the lead byte asks for. Zero marks a byte that cannot start a
        // sequence, such as 0x80 or 0xC0, which is then replaced on its own.
        std::size_t needed = 0;
        // The range allowed for the next byte. Narrowing it for the second byte alone rules out
        // bad code points early, without computing any.
        unsigned char lower = 0x80, upper = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            needed = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            // Below A0 the sequence would be an overlong form of a character that fits in two
            // bytes.
            if (b0 == 0xE0) lower = 0xA0;
            // Above 9F it would be a surrogate, U+D800 to U+DFFF.
            if (b0 == 0xED) upper = 0x9F;
            needed = 2;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            // The same for four bytes: below 90 is overlong, and after F4 anything above 8F would
            // pass U+10FFFF.
            if (b0 == 0xF0) lower = 0x90;
            if (b0 == 0xF4) upper = 0x8F;
            needed = 3;
        }
        // Counts the bytes accepted so far, the lead byte included. On a break it is the length of
        // the malformed part, and at least 1, so the outer loop always advances.
        std::size_t k = 1;
        if (needed) {
            for (; k <= needed; ++k) {
                // The text ends within a sequence: what is there becomes a single U+FFFD.
                if (i + k == in.size()) break;
                const auto b = static_cast<unsigned char>(in[i + k]);
                if (b < lower || b > upper) break;
                // The narrowed range holds for the second byte only; later ones may be anything
                // from 80 to BF.
                lower = 0x80, upper = 0xBF;
            }
            if (k > needed) {
                // Well formed: move on but leave `run` alone, so the characters are copied in one
                // piece with their neighbours.
                i += needed + 1;
                continue;
            }
        }
        // The bytes read so far are one malformed sequence; the byte that
        // ended it starts the next one.
        out.append(in.substr(run, i - run));
        out.append(replacement_utf8);
        // E2 82 41 stops with k = 2: one U+FFFD for E2 82, and 41 is read again as the letter A.
        // ED A0 80 stops with k = 1 each time and gives three.
        i += k;
        run = i;
    }
    out.append(in.substr(run));
    return out;
}

// The Standard's UTF-16 decoder: a lone surrogate, and an odd last byte,
// become U+FFFD.
std::string decode_utf16(std::string_view in, bool big_endian) {
    std::string out;
    out.reserve(in.size());
    // Reads the two bytes at `at` as one unit. The caller must make sure that `at + 1` is still
    // inside the input.
    const auto unit = [&](std::size_t at) -> char16_t {
        const auto a = static_cast<unsigned char>(in[at]);
        const auto b = static_cast<unsigned char>(in[at + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    std::size_t i = 0;
    // Runs while a whole unit is left, which keeps `unit(i)` in bounds.
    for (; i + 2 <= in.size(); i += 2) {
        const char16_t u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) {
            put_utf8(out, u);
        } else if (u <= 0xDBFF && i + 4 <= in.size() && unit(i + 2) >= 0xDC00 &&
                   unit(i + 2) <= 0xDFFF) {
            // A surrogate pair carries ten bits in each half: D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            put_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
            // Skips the low half; the loop's own step skips the high one.
            i += 2;
        } else {
            // Only the lone unit is replaced. The unit after it is read afresh, so an ordinary
            // character behind a stray high surrogate is kept.
            out.append(replacement_utf8);
        }
    }
    // True only when a single byte is left over.
    if (i < in.size()) out.append(replacement_utf8);
    return out;
}

// windows-1252 as the Standard's index has it: the bytes 0x80 to 0x9F that
// Windows leaves unassigned map to the C1 control of the same value.
constexpr char16_t windows_1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// ISO-8859-16 from 0xA0 on; below, each byte is the code point of its value.
constexpr char16_t iso_8859_16_high[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// A single-byte encoding whose bytes from `first` on, as many as `high`
// holds, come from `high`; every other byte is the code point of its value.
template <std::size_t N>
std::string decode_single_byte(std::string_view in, unsigned char first,
                               const char16_t (&high)[N]) {
    std::string out;
    // Room for some growth, as a byte from 0x80 on takes two or three bytes in UTF-8. This is only
    // a first guess; the string grows if needed.
    out.reserve(in.size() + in.size() / 2);
    std::size_t i = 0;
    while (i < in.size()) {
        // Copies the ASCII stretch as it stands, which holds only because both tables used here
        // start at 0x80 or later.
        const std::size_t run = ascii_prefix(in.substr(i));
        out.append(in.substr(i, run));
        i += run;
        if (i == in.size()) break;
        const auto b = static_cast<unsigned char>(in[i++]);
        // With `first` 0x80 and 32 entries, byte 0x80 takes high[0] = 0x20AC, while 0xA0 has
        // offset 32, past the table, and stays U+00A0.
        put_utf8(out, b >= first && std::size_t(b - first) < N ? char32_t(high[b - first])
                                                               : char32_t(b));
    }
    return out;
}

std::string decode_user_defined(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 on land in the private use area: 0x80 becomes U+F780 and 0xFF becomes
        // U+F7FF.
        put_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
    }
    return out;
}

// Every unmapped or malformed sequence becomes U+FFFD (ICU's own substitute
// is U+001A for some single-byte converters).
void substitute(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                UConverterCallbackReason reason, UErrorCode* error) {
    // Relies on the order of ICU's enumeration, where unassigned, illegal and irregular input come
    // first.
    if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to write
    *error = U_ZERO_ERROR;
    // Written as a UTF-16 unit, since this step of the conversion produces UTF-16.
    const UChar fffd = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &fffd, 1, 0, error);
}

// Lets `unique_ptr` close the converter on each way out of `decode_icu`.
struct CloseConverter {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Converts in two steps, first to UTF-16 with ICU's converter and then to UTF-8. A converter is
// opened for each call, so calls share no conversion state.
std::string decode_icu(std::string_view in, const char* converter_name) {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UConverter, CloseConverter> converter(ucnv_open(converter_name, &error));
    if (U_FAILURE(error) || !converter) {
        // Every converter of the table ships with ICU; should one be missing,
        // the text still arrives, as the Standard's replacement decoder would
        // give it.
        return in.empty() ? std::string() : std::string(replacement_utf8);
    }
    // Must be set before the conversion starts, or ICU's default substitution would apply.
    ucnv_setToUCallBack(converter.get(), substitute, nullptr, nullptr, nullptr, &error);

    // A starting size that the loop doubles when it falls short; the extra 16 keep the buffer from
    // being empty.
    std::vector<UChar> units(in.size() + 16);
    UChar* target = units.data();
    const char* source = in.data();
    for (;;) {
        // ICU functions return at once when the error passed in is already a failure, so the
        // overflow of the last round has to be cleared.
        error = U_ZERO_ERROR;
        // Moves `target` and `source` forward, so the next round goes on where this one stopped.
        // The `true` says that no input follows, so a sequence cut off at the end is reported to
        // the callback and not held back.
        ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source,
                       in.data() + in.size(), nullptr, true, &error);
        if (error != U_BUFFER_OVERFLOW_ERROR) break;
        // Resizing may move the buffer and leave `target` dangling, so the position is kept as a
        // count and turned back into a pointer afterwards.
        const std::size_t used = static_cast<std::size_t>(target - units.data());
        units.resize(units.size() * 2);
        target = units.data() + used;
    }
    const auto length = static_cast<int32_t>(target - units.data());

    // At most three bytes of UTF-8 for each UTF-16 unit.
    std::string out(static_cast<std::size_t>(length) * 3, '\0');
    int32_t written = 0;
    error = U_ZERO_ERROR;
    // Unpaired surrogates in the UTF-16 text become U+FFFD too, so the result is valid UTF-8.
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length,
                       0xFFFD, nullptr, &error);
    // Cuts the buffer to the bytes written. U_SUCCESS also accepts warnings, such as the one for a
    // result that leaves no room for a terminating zero. A failure gives an empty text.
    out.resize(U_SUCCESS(error) ? static_cast<std::size_t>(written) : 0);
    return out;
}

// Null when the encoding has no entry; `decode_in` then uses UTF-8. The pointer refers to a string
// literal and stays valid.
const char* icu_converter(std::string_view encoding) {
    for (const auto& entry : icu_converters)
        if (entry.label == encoding) return entry.encoding.data();
    return nullptr;
}

}  // namespace

// Looks a label up without regard to ASCII case or surrounding white space: " Latin1 " becomes
// "latin1" and gives "windows-1252". The result views static text, so it may outlive `label`.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    while (!label.empty() && ascii_white(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_white(label.back())) label.remove_suffix(1);
    // The labels in the table are all shorter than this limit, so longer input is turned away
    // before it is copied.
    if (label.empty() || label.size() > 32) return std::nullopt;
    std::string key(label);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Built once, on the first call that gets this far; the language makes that safe when several
    // threads arrive together. The views in it point at string literals.
    static const std::unordered_map<std::string_view, std::string_view> table = [] {
        std::unordered_map<std::string_view, std::string_view> map;
        for (const auto& entry : labels) map.emplace(entry.label, entry.encoding);
        return map;
    }();
    if (auto it = table.find(key); it != table.end()) return it->second;
    return std::nullopt;
}

// Expects an encoding name as `encoding_for_label` gives it, compared with case, and not a raw
// label. It does not look for a byte order mark; `decode_text` does that.
std::string decode_in(std::string_view bytes, std::string_view encoding) {
    if (encoding == "UTF-8") return decode_utf8(bytes);
    if (encoding == "windows-1252") return decode_single_byte(bytes, 0x80, windows_1252_high);
    if (encoding == "ISO-8859-16") return decode_single_byte(bytes, 0xA0, iso_8859_16_high);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    if (encoding == "x-user-defined") return decode_user_defined(bytes);
    // The bytes are not decoded at all: any input, however long, becomes a single U+FFFD, and
    // empty input stays empty.
    if (encoding == "replacement")
        return bytes.empty() ? std::string() : std::string(replacement_utf8);
    // Asked after the names above, which have decoders of their own and no entry in the ICU table.
    if (const char* converter = icu_converter(encoding)) return decode_icu(bytes, converter);
    return decode_utf8(bytes);
}

// A byte order mark overrides the label and is left out of the text: FF FE 41 00 gives "A" even
// when the label says latin1.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> label) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    const auto encoding = label ? encoding_for_label(*label) : std::nullopt;
    // A missing label and an unknown one end the same way, as UTF-8.
    return decode_in(bytes, encoding.value_or("UTF-8"));
}

}  // namespace keldmarch_mail
