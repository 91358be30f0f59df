/*
 * Turns HTML into plain text in two passes: html_to_plain_text walks the input once with a single
 * index and appends to an output string, and finish then tidies that string line by line. Tags
 * leave line breaks, a tab or a bullet, and push_newline and ends_in_blank look at the end of the
 * output so far to keep these from piling up. Entities go through entity and utf8. The trims work
 * on decoded code points but return views into the caller's bytes, so those bytes must outlive the
 * result.
 */
#pragma once
// A plain, slow model of the HTML-to-text conversion, written straight from
// its rules with none of the converter's shortcuts (no byte classes, no
// copied runs, white space found by decoding code points). The fuzz target
// checks that the converter and the model always agree.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// The code points with the Unicode White_Space property. U+200B and U+FEFF are not among them, so
// a line holding only one of these counts as text in finish.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code points of `s`; a byte that starts no well-formed sequence
// stands for itself as the (non-white-space) value 0xFFFFFFFF.
struct Char {
    char32_t cp;
    // Half-open byte range in the decoded view. Neighbouring entries touch, so together they cover
    // the input without gaps and a trim can cut at any begin.
    std::size_t begin, end;
};

inline std::vector<Char> decode(std::string_view s) {
    std::vector<Char> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 only values
        // past U+10FFFF. They get length 0, as does a continuation byte standing where a sequence
        // should start.
        std::size_t len = b < 0x80                 ? 1
                          : b >= 0xC2 && b <= 0xDF ? 2
                          : b >= 0xE0 && b <= 0xEF ? 3
                          : b >= 0xF0 && b <= 0xF4 ? 4
                                                   : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The length is checked before the loop reads ahead, so a sequence cut off by the end of
        // the input is malformed and is not read past the end.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Well-placed continuation bytes are not enough: E0 80 80 would give 0 in three bytes, ED
        // A0 80 a surrogate, and F4 90 80 80 a value past U+10FFFF.
        if (ok && ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
                   (cp >= 0xD800 && cp <= 0xDFFF))) {
            ok = false;
        }
        if (!ok) {
            // Only one byte is given up, so decoding picks up again at the next one: E2 82 41
            // gives two malformed entries and then 'A'.
            out.push_back({0xFFFFFFFF, i, i + 1});
            ++i;
        } else {
            out.push_back({cp, i, i + len});
            i += len;
        }
    }
    return out;
}

inline std::string_view trim_end(std::string_view s) {
    const auto chars = decode(s);
    std::size_t end = s.size();
    for (auto it = chars.rbegin(); it != chars.rend() && is_white_space(it->cp); ++it)
        end = it->begin;
    return s.substr(0, end);
}

inline std::string_view trim(std::string_view s) {
    const auto chars = decode(s);
    // Starts at the end, so input that is empty or all white space gives an empty view.
    std::size_t begin = s.size();
    for (const auto& c : chars) {
        if (!is_white_space(c.cp)) {
            begin = c.begin;
            break;
        }
    }
    return trim_end(s.substr(begin));
}

// Expects a code point that is no surrogate and at most 0x10FFFF, which entity has checked.
// Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
inline std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// The text an entity name gives, if it is one.
inline std::optional<std::string> entity(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> named = {
        {"lt", "<"},         {"LT", "<"},        {"gt", ">"},        {"GT", ">"},
        {"amp", "&"},        {"AMP", "&"},       {"quot", "\""},     {"QUOT", "\""},
        {"apos", "'"},       {"#39", "'"},       {"#039", "'"},      {"nbsp", " "},
        {"NBSP", " "},       {"bull", "\u2022"}, {"copy", "\u00A9"}, {"ndash", "\u2013"},
        {"mdash", "\u2014"},
    };
    if (auto it = named.find(name); it != named.end()) return it->second;
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    std::string_view rest = name.substr(1);
    int base = 10;
    if (rest[0] == 'x' || rest[0] == 'X') {
        base = 16;
        rest = rest.substr(1);
    }
    // One plus sign is accepted after the '#' or the 'x', so "#+65" and "#x+41" both give "A".
    // "#x" and "#+" have no digits left and are no entity.
    if (!rest.empty() && rest[0] == '+') rest = rest.substr(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : rest) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Checked after each digit, so the value is below 2^32 before the next multiplication and
        // the 64-bit sum cannot overflow, however long the name.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    if (value == 0x0A) return std::string("\n");
    // An empty string differs from nullopt: the caller drops the whole entity, whereas after
    // nullopt it keeps the '&' as text. So "&#9;" and "&#13;" vanish, and of the control
    // characters only the line feed survives.
    if (value < 0x20 || (value >= 0x7F && value <= 0x9F)) return std::string();
    return utf8(static_cast<char32_t>(value));
}

// `count` is the number of newlines the text should end in, not the number to add: "a\n" with 2
// gains one, "a\n\n" with 1 gains none. Text that is empty, or only spaces and tabs, gets none, so
// tags cannot open the output with blank lines.
inline void push_newline(std::string& text, std::size_t count) {
    if (text.empty()) return;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (text.empty()) return;
    std::size_t have = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '\n'; ++it) ++have;
    while (have < count) {
        text += '\n';
        ++have;
    }
}

// Empty output does not count as blank, so white space at the very start of the input still gives
// one space, and a first table cell a tab.
inline bool ends_in_blank(const std::string& out) {
    return !out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t');
}

inline std::string finish(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = out.find('\n', start);
        lines.emplace_back(
            out.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    std::vector<std::string> kept;
    bool previous_kept_text = false;
    for (const auto& line : lines) {
        // Only the end of a line is trimmed; a leading space or tab stays in the result.
        const std::string trimmed(trim_end(line));
        if (!trim(trimmed).empty()) {
            kept.push_back(trimmed);
            previous_kept_text = true;
        } else {
            // One blank line is kept after a line of text and the rest of the run is dropped:
            // "a\n\n\nb" becomes "a\n\nb". The flag starts false, so leading blank lines vanish
            // too.
            if (previous_kept_text) kept.emplace_back();
            previous_kept_text = false;
        }
    }
    while (!kept.empty() && kept.back().empty()) kept.pop_back();
    std::string result;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k) result += '\n';
        result += kept[k];
    }
    return result;
}

inline std::string html_to_plain_text(std::string_view in) {
    std::string out;
    // While this is not empty, input is dropped until these bytes turn up. It is held in lower
    // case because only the input side is folded in the comparison.
    std::string skip_until;
    std::size_t i = 0;
    while (i < in.size()) {
        if (!skip_until.empty()) {
            // The end tag can no longer fit, so the rest of an unclosed element is dropped.
            // "</script >" does not close one, since the match is exact apart from case.
            if (in.size() - i < skip_until.size()) break;
            bool match = true;
            for (std::size_t k = 0; k < skip_until.size(); ++k) {
                char c = in[i + k];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                match = match && c == skip_until[k];
            }
            if (match) {
                i += skip_until.size();
                skip_until.clear();
            } else {
                ++i;
            }
            continue;
        }
        const char c = in[i];
        if (c == '&') {
            std::size_t semi = std::string_view::npos;
            // The semicolon may stand at most 11 bytes after the '&', so a name has up to 10
            // bytes. Without one in reach only the '&' is copied, and what follows is read as
            // ordinary input.
            for (std::size_t k = 1; k <= 11 && i + k < in.size(); ++k) {
                if (in[i + k] == ';') {
                    semi = i + k;
                    break;
                }
            }
            if (semi != std::string_view::npos) {
                if (auto text = entity(in.substr(i + 1, semi - i - 1))) {
                    out += *text;
                    i = semi + 1;
                    continue;
                }
            }
            out += '&';
            ++i;
            continue;
        }
        if (c == '<') {
            // Tested before the general tag case, where a '>' inside the comment would end it. The
            // search starts after the four opening bytes, so "<!-->" does not close itself.
            if (in.substr(i).starts_with("<!--")) {
                const std::size_t end = in.find("-->", i + 4);
                if (end == std::string_view::npos) break;
                i = end + 3;
                continue;
            }
            const std::size_t gt = in.find('>', i + 1);
            if (gt == std::string_view::npos) break;
            std::string_view tag = trim(in.substr(i + 1, gt - i - 1));
            const bool closing = tag.starts_with('/');
            while (tag.starts_with('/')) tag.remove_prefix(1);
            // Trimmed a second time because white space may follow the slash: "< / p >" becomes "/
            // p", then " p", then "p". A slash at the end, as in "<br/>", does not make a closing
            // tag.
            tag = trim(tag);
            std::string name(tag.substr(0, tag.find_first_of("\t\n\f\r /")));
            for (char& ch : name) {
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            }
            i = gt + 1;
            const bool block =
                name == "p" || name == "div" || name == "pre" || name == "table" ||
                name == "section" || name == "article" || name == "blockquote" ||
                (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6');
            if (block) {
                push_newline(out, 2);
            } else if (name == "tr") {
                push_newline(out, closing ? 1 : 2);
            } else if (name == "li") {
                push_newline(out, 1);
                if (!closing) out += "\u2022 ";
            } else if (name == "ul" || name == "ol") {
                if (closing) push_newline(out, 2);
            } else if (name == "header" || name == "footer") {
                if (!closing) push_newline(out, 2);
            } else if (name == "br" || name == "hr") {
                if (!closing) push_newline(out, 1);
            } else if (name == "td" || name == "th") {
                // After a row tag the output ends in a newline, so the first cell of a later row
                // gets no tab and the following cells are set apart by one.
                if (!closing && !ends_in_blank(out)) out += '\t';
            } else if ((name == "head" || name == "style" || name == "script") && !closing) {
                skip_until = "</" + name + ">";
            }
            continue;
        }
        const auto b = static_cast<unsigned char>(c);
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            if (!ends_in_blank(out)) out += ' ';
            ++i;
        } else if (b < 0x20 || b == 0x7F) {
            ++i;
        } else if (b == 0xC2 && i + 1 < in.size() &&
                   static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
            // C2 80 to C2 9F encode the control characters U+0080 to U+009F. Both bytes must go
            // together, or a stray continuation byte would be left in the output.
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return finish(out);
}

}  // namespace model
