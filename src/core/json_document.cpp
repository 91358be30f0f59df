/*
 * Turns JSON text into a Boost.JSON value in one forward pass, without recursion.
 * `parse_json_document` picks a workspace, points its value stack at the caller's storage and lets
 * a `Parser` run over the text. Scalars and keys are pushed as they are read, and a closing
 * bracket folds the last pushed values into one array or object. Parser and workspace share the
 * stack, the open frames and the scratch text, so a workspace serves one parse at a time. A
 * failure records a message and travels up as false or nullptr; success leaves exactly one value
 * on the stack.
 */
#include "core/json_document.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/json_string_scan.hpp"

namespace keldmarch_mail {
namespace {

namespace json = boost::json;

// Messages must be string literals or live as long: the parser keeps just the pointer.
constexpr const char* incomplete = "incomplete JSON";
constexpr const char* syntax = "syntax error";

// JSON's own four characters; std::isspace would also take vertical tab and form feed.
[[nodiscard]] constexpr bool is_white_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

[[nodiscard]] constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value of four hex digits at `p`, or -1.
[[nodiscard]] long hex4(const char* p) {
    // The caller guarantees four readable bytes. "00e9" gives 14 * 16 + 9 = 233.
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if ((c | 32) >= 'a' && (c | 32) <= 'f') {
            // Setting bit 32 folds 'A'..'F' onto 'a'..'f', so both cases share one subtraction.
            digit = (c | 32) - 'a' + 10;
        } else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The length of the well-formed UTF-8 sequence at `p` (whose first byte is
// >= 0x80), or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] std::size_t utf8_sequence(const char* at, const char* end) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests.
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    const unsigned c = p[0];
    std::size_t length;
    unsigned second_low = 0x80;
    unsigned second_high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so
    // all of these end in the final branch.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would encode less than U+0800 (overlong); after 0xED
        // one above 0x9F would encode a surrogate.
        if (c == 0xE0) second_low = 0xA0;
        if (c == 0xED) second_high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        if (c == 0xF0) second_low = 0x90;
        if (c == 0xF4) second_high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads of p[1] and beyond. A sequence cut off by the end of the text
    // therefore counts as invalid UTF-8, not as incomplete JSON.
    if (static_cast<std::size_t>(end - at) < length) return 0;
    if (p[1] < second_low || p[1] > second_high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return length;
}

// `cp` must be a scalar value up to U+10FFFF; `read_escape` has ruled out lone surrogates before
// it calls. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)),
                              static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, sizeof bytes);
    } else if (cp < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, sizeof bytes);
    } else {
        const char bytes[] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, sizeof bytes);
    }
}

// Boost.JSON refuses a number whose exponent, moved by the digits that its
// mantissa dropped (left of the point) or took in (right of it), leaves the
// range of int. This repeats its bookkeeping, including the shortcut it takes
// when at least 33 bytes follow the sign, so that the same numbers are refused.
[[nodiscard]] bool exponent_leaves_int(bool negative, std::string_view whole,
                                       std::string_view fraction, bool exponent_negative,
                                       long long exponent, bool shortcut) {
    // The limit and its last digit are 2^63 (negative) or 2^64 - 1 (positive) split before the
    // final digit, so the test in the loop runs before the multiplication could overflow.
    const std::uint64_t limit = negative ? 922337203685477580u : 1844674407370955161u;
    const char limit_digit = negative ? '8' : '5';
    std::uint64_t mantissa = 0;
    long long bias = 0;
    bool dropped = false;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const char c = whole[i];
        if (mantissa > limit || (mantissa == limit && c > limit_digit)) {
            // This digit and those after it in the whole part are dropped, each raising the power
            // of ten by one. Of 25 ones in a positive number, 20 are taken and the bias becomes 5.
            bias = static_cast<long long>(whole.size() - i);
            dropped = true;
            break;
        }
        mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
    }
    if (!dropped && !fraction.empty()) {
        std::size_t i = 0;
        // A whole part of "0" adds no significant digit. `whole` is never empty here, since
        // `scan_number` demands a digit.
        const std::size_t whole_digits = whole[0] == '0' ? 0 : whole.size();
        // The shortcut takes up to 16 fraction digits as a block, without testing the mantissa
        // between them; the loop below goes on from where it stopped.
        if (shortcut && whole_digits < 16) {
            const std::size_t taken = std::min<std::size_t>(fraction.size(), 16);
            if (whole_digits + taken < 19) {
                for (; i < taken; ++i)
                    mantissa = mantissa * 10 + static_cast<unsigned>(fraction[i] - '0');
                bias -= static_cast<long long>(taken);
            }
        }
        // Further fraction digits are taken while the mantissa is at most 2^53 - 1; each one
        // lowers the power of ten by one, zeros included.
        for (; i < fraction.size() && mantissa <= 9007199254740991u; ++i) {
            --bias;
            mantissa = mantissa * 10 + static_cast<unsigned>(fraction[i] - '0');
        }
    }
    // `exponent` is at most INT_MAX, and the sums are done in long long, so neither side
    // overflows. With exponent -2147483647 the lower bound is -1: "0.5" (bias -1) passes, "0.05"
    // (bias -2) is refused.
    return exponent_negative ? bias < INT_MIN + exponent : bias > INT_MAX - exponent;
}

// An array or object being read: how many values (members) it has so far.
struct Frame {
    std::size_t count;
    bool object;
};

// What a parse needs besides the input: the stack of pending values (which
// becomes the tree), the open containers and the text of an escaped string.
// Each thread keeps one, so that their buffers are allocated once and not
// for every document.
struct Workspace {
    // The default storage given here serves the stack's own buffer; the storage for the finished
    // tree is set by `reset` at the start of each parse.
    json::value_stack stack{json::storage_ptr(), nullptr, 0};
    std::vector<Frame> frames;
    std::string scratch;
    // Set for the duration of a parse, so that a nested call on the same thread can tell that the
    // buffers are taken.
    bool in_use = false;
};

// Good for one `run`: neither the position nor the error is rewound. It owns nothing, so the text
// and the workspace must outlive it.
class Parser {
  public:
    Parser(std::string_view text, Workspace& workspace)
        : p_(text.data()),
          end_(text.data() + text.size()),
          stack_(workspace.stack),
          frames_(workspace.frames),
          scratch_(workspace.scratch) {}

    [[nodiscard]] bool run();
    // Null unless `fail` was called; an exception out of `run` leaves it null.
    [[nodiscard]] const char* error() const { return error_; }

  private:
    // Returns false so that a caller can record the message and give up in one statement.
    bool fail(const char* what) {
        error_ = what;
        return false;
    }
    void skip_white_space() {
        while (p_ != end_ && is_white_space(*p_)) ++p_;
    }
    [[nodiscard]] bool read_key();
    [[nodiscard]] bool read_string(std::string_view& out);
    [[nodiscard]] const char* read_escape(const char* p);
    [[nodiscard]] bool read_literal(std::string_view word);
    // The text of a number, taken apart by `scan_number`.
    struct NumberText {
        // The views below and this pointer refer to the input, so nothing is copied.
        const char* start = nullptr;  // the sign or first digit
        bool negative = false;
        std::string_view whole;     // the digits before any '.'
        std::string_view fraction;  // the digits after '.', empty without one
        bool integer = true;        // neither fraction nor exponent
        bool has_exponent = false;
        bool exponent_negative = false;
        long long exponent = 0;
    };
    [[nodiscard]] bool read_number();
    [[nodiscard]] bool scan_number(NumberText& number);
    // Pushes an integer that fits int64 or uint64; false (nothing pushed) when not.
    [[nodiscard]] bool push_integer(const NumberText& number);
    [[nodiscard]] bool push_double(const NumberText& number);
    [[nodiscard]] bool close(const Frame& frame);

    // The next unread byte. The string and number readers work on a local copy and store it back
    // once the whole token is accepted.
    const char* p_;
    const char* const end_;
    json::value_stack& stack_;
    std::vector<Frame>& frames_;
    // The decoded text of the current string once it has met an escape.
    std::string& scratch_;
    const char* error_ = nullptr;
};

// The outer loop reads the start of a value, the inner one deals with what follows a finished
// value. For `[1,{"a":2}]` the stack gets 1, then key "a" and 2; '}' folds one member into an
// object, which counts as the array's second value, and ']' folds two values. Open containers live
// in `frames_`, so nesting costs heap memory and not call stack.
bool Parser::run() {
    for (;;) {
        // A value starts here.
        skip_white_space();
        if (p_ == end_) return fail(incomplete);
        switch (*p_) {
            case '{':
            case '[': {
                // Tested before the look for an empty container, so with 1024 open an empty one is
                // refused too.
                if (frames_.size() == json_document_max_depth) return fail("too deep");
                const bool object = *p_ == '{';
                ++p_;
                skip_white_space();
                if (p_ == end_) return fail(incomplete);
                // Empty containers end here and nowhere else: after a comma a value or key is
                // required, which makes `[1,]` and `{"a":1,}` syntax errors.
                if (*p_ == (object ? '}' : ']')) {
                    ++p_;
                    if (object) {
                        stack_.push_object(0);
                    } else {
                        stack_.push_array(0);
                    }
                    break;
                }
                // From here the container is open; its first value is read by the next turn of the
                // outer loop, after its key when it is an object.
                frames_.push_back({0, object});
                if (object && !read_key()) return false;
                continue;
            }
            case '"': {
                std::string_view text;
                if (!read_string(text)) return false;
                stack_.push_string(text);
                break;
            }
            case 't':
                if (!read_literal("true")) return false;
                stack_.push_bool(true);
                break;
            case 'f':
                if (!read_literal("false")) return false;
                stack_.push_bool(false);
                break;
            case 'n':
                if (!read_literal("null")) return false;
                stack_.push_null();
                break;
            default:
                if (*p_ != '-' && !is_digit(*p_)) return fail(syntax);
                if (!read_number()) return false;
                break;
        }
        // A value ended: go on in its container, closing those that end here.
        for (;;) {
            // The outermost value is complete, so anything but white space up to the end is an
            // error.
            if (frames_.empty()) {
                skip_white_space();
                return p_ == end_ || fail("extra data");
            }
            Frame& top = frames_.back();
            // Counted as soon as the value ends, before the separator is known, so the count is
            // right when the container closes.
            ++top.count;
            skip_white_space();
            if (p_ == end_) return fail(incomplete);
            if (*p_ == ',') {
                ++p_;
                if (top.object && !read_key()) return false;
                break;
            }
            if (*p_ != (top.object ? '}' : ']')) return fail(syntax);
            ++p_;
            // `top` refers into `frames_`, so the frame has to be used before it is popped. The
            // inner loop then repeats, because the closed container is itself a finished value of
            // its parent.
            if (!close(top)) return false;
            frames_.pop_back();
        }
    }
}

// The count must match what was pushed since the container opened: the stack takes that many
// values, or key and value pairs, off its top and puts the container in their place.
bool Parser::close(const Frame& frame) {
    if (frame.object) {
        if (frame.count > json::object::max_size()) return fail("object too large");
        stack_.push_object(frame.count);
    } else {
        if (frame.count > json::array::max_size()) return fail("array too large");
        stack_.push_array(frame.count);
    }
    return true;
}

// Runs after '{' or a comma and stops just past the colon, with the key on the stack waiting for
// its value.
bool Parser::read_key() {
    skip_white_space();
    if (p_ == end_) return fail(incomplete);
    if (*p_ != '"') return fail(syntax);
    std::string_view key;
    if (!read_string(key)) return false;
    // The key may be a view of `scratch_`, which the next escaped string overwrites, so it is
    // pushed before anything more is read.
    stack_.push_key(key);
    skip_white_space();
    if (p_ == end_) return fail(incomplete);
    if (*p_ != ':') return fail(syntax);
    ++p_;
    return true;
}

// `p_` is at the opening quote. The text is a view of the input while the
// string has no escape, and of `scratch_` after the first one.
bool Parser::read_string(std::string_view& out) {
    const char* p = p_ + 1;
    // Start of the bytes not yet copied to `scratch_`. For `"ab\tcd"` the backslash flushes "ab",
    // the escape adds a tab, and the closing quote flushes "cd".
    const char* run = p;
    bool escaped = false;
    for (;;) {
        p = json_scan::find_string_stop(p, end_);
        if (p == end_) return fail(incomplete);
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            if (escaped) {
                scratch_.append(run, static_cast<std::size_t>(p - run));
                out = scratch_;
            } else {
                out = std::string_view(run, static_cast<std::size_t>(p - run));
            }
            // Measures the decoded text, not its escaped spelling, before the caller pushes it.
            if (out.size() > json::string::max_size()) return fail("string too large");
            p_ = p + 1;
            return true;
        }
        if (c == '\\') {
            if (!escaped) {
                // Drops the text of an earlier string but keeps the capacity. Strings without an
                // escape leave the buffer alone.
                scratch_.clear();
                escaped = true;
            }
            scratch_.append(run, static_cast<std::size_t>(p - run));
            p = read_escape(p + 1);
            if (p == nullptr) return false;
            run = p;
        } else if (c < 0x20) {
            return fail("control character in string");
        } else {
            const std::size_t length = utf8_sequence(p, end_);
            if (length == 0) return fail("invalid UTF-8 in string");
            // A valid sequence stays in the pending run and is copied unchanged with it.
            p += length;
        }
    }
}

// `p` is just after a backslash; appends the character to `scratch_` and
// returns the position after the escape, or nullptr.
const char* Parser::read_escape(const char* p) {
    // The comma operator records the error and still yields the nullptr that this function returns
    // on failure.
    if (p == end_) return fail(incomplete), nullptr;
    char plain;
    switch (*p) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            // `p` is at the 'u', so five bytes are needed: the letter and four digits.
            if (end_ - p < 5) return fail(incomplete), nullptr;
            long cp = hex4(p + 1);
            if (cp < 0) return fail("invalid \\u escape"), nullptr;
            p += 5;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate"), nullptr;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const auto left = end_ - p;
                if ((left >= 1 && p[0] != '\\') || (left >= 2 && p[1] != 'u')) {
                    return fail("lone high surrogate"), nullptr;
                }
                if (left < 6) return fail(incomplete), nullptr;
                const long low = hex4(p + 2);
                if (low < 0) return fail("invalid \\u escape"), nullptr;
                if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate"), nullptr;
                // Each half carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // U+1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            }
            append_utf8(scratch_, static_cast<unsigned long>(cp));
            return p;
        }
        default:
            return fail("invalid escape"), nullptr;
    }
    scratch_.push_back(plain);
    return p + 1;
}

// A prefix that runs into the end, such as `tru`, is incomplete; `trx` is a syntax error. What
// follows the word is left to `run`, which rejects `truex` at the 'x'.
bool Parser::read_literal(std::string_view word) {
    const auto left = static_cast<std::size_t>(end_ - p_);
    if (left >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
        p_ += word.size();
        return true;
    }
    if (left < word.size() && std::memcmp(p_, word.data(), left) == 0) return fail(incomplete);
    return fail(syntax);
}

bool Parser::read_number() {
    NumberText number;
    if (!scan_number(number)) return false;
    // An integer outside the 64-bit ranges is not an error: 18446744073709551616 falls through and
    // becomes a double.
    if (number.integer && push_integer(number)) return true;
    return push_double(number);
}

bool Parser::scan_number(NumberText& n) {
    const char* p = p_;
    n.start = p;
    n.negative = *p == '-';
    if (n.negative) ++p;
    const char* const whole = p;
    if (p == end_) return fail(incomplete);
    // A leading zero stands alone. In `01` the number ends after the 0, and `run` then rejects the
    // 1.
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        do ++p;
        while (p != end_ && is_digit(*p));
    } else {
        return fail(syntax);
    }
    n.whole = {whole, static_cast<std::size_t>(p - whole)};
    n.fraction = {p, 0};
    n.integer = true;
    if (p != end_ && *p == '.') {
        ++p;
        if (p == end_) return fail(incomplete);
        if (!is_digit(*p)) return fail(syntax);
        const char* const fraction = p;
        do ++p;
        while (p != end_ && is_digit(*p));
        n.fraction = {fraction, static_cast<std::size_t>(p - fraction)};
        n.integer = false;
    }
    n.has_exponent = p != end_ && (*p | 32) == 'e';
    if (n.has_exponent) {
        ++p;
        n.integer = false;
        if (p != end_ && (*p == '+' || *p == '-')) {
            n.exponent_negative = *p == '-';
            ++p;
        }
        if (p == end_) return fail(incomplete);
        if (!is_digit(*p)) return fail(syntax);
        do {
            // Keeps the exponent at or below 2147483647, the maximum of a 32-bit int, before the
            // next digit is added. Leading zeros are harmless, so `1e0000000000005` passes.
            if (n.exponent > 214748364 || (n.exponent == 214748364 && *p > '7')) {
                return fail("exponent overflow");
            }
            n.exponent = n.exponent * 10 + (*p - '0');
            ++p;
        } while (p != end_ && is_digit(*p));
    }
    p_ = p;
    return true;
}

bool Parser::push_integer(const NumberText& n) {
    // The whole part has no leading zeros, so its length tells its size, and two texts of 20
    // digits compare bytewise as their numbers do.
    const std::size_t digits = n.whole.size();
    // Up to 19 digits fit in uint64; 20 do up to its maximum.
    if (digits > 20 ||
        (digits == 20 &&
         (n.negative || std::memcmp(n.whole.data(), "18446744073709551615", 20) > 0)))
        return false;
    std::uint64_t value = 0;
    for (const char d : n.whole) value = value * 10 + static_cast<unsigned>(d - '0');
    if (n.negative) {
        // 2^63 itself is allowed, as the magnitude of the smallest int64; -9223372036854775809
        // goes on to become a double.
        if (value > std::uint64_t{1} << 63) return false;
        // Negates in unsigned arithmetic, since 2^63 has no positive int64 to negate. `-0` ends up
        // as the integer 0.
        stack_.push_int64(static_cast<std::int64_t>(~value + 1));
    } else if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
        // int64 is preferred; uint64 is used just for values above its maximum.
        stack_.push_int64(static_cast<std::int64_t>(value));
    } else {
        stack_.push_uint64(value);
    }
    return true;
}

bool Parser::push_double(const NumberText& n) {
    // With an exponent up to a billion, the digits would have to shift it by more than 1.1 billion
    // places to leave int, so ordinary numbers skip the digit walk. The 33 bytes are counted to
    // the end of the document, not of the number.
    if (n.has_exponent && n.exponent > 1'000'000'000 &&
        exponent_leaves_int(n.negative, n.whole, n.fraction, n.exponent_negative, n.exponent,
                            end_ - n.whole.data() >= 33)) {
        return fail("exponent overflow");
    }
    double value = 0;
    // from_chars ignores the locale and takes the leading '-'. When out of range it leaves `value`
    // unchanged, so the result has to be worked out below.
    const auto [end, ec] = std::from_chars(n.start, p_, value);
    if (ec == std::errc::result_out_of_range) {
        // Too large is infinite and too small is zero, as Boost.JSON gives
        // them. The decimal magnitude of the leading digit tells which.
        long long magnitude;
        const auto lead = n.whole.find_first_not_of('0');
        if (lead != std::string_view::npos) {
            // Power of ten of the first nonzero digit: `123e400` gives 2 + 400 = 402, hence
            // infinity; `0.001e-400` gives -3 - 400 = -403, hence zero.
            magnitude = static_cast<long long>(n.whole.size() - lead) - 1;
        } else {
            const auto fraction_lead =
                std::min(n.fraction.find_first_not_of('0'), n.fraction.size());
            magnitude = -static_cast<long long>(fraction_lead) - 1;
        }
        magnitude += n.exponent_negative ? -n.exponent : n.exponent;
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        // Also turns zero into -0.0, so a tiny negative number keeps its sign.
        if (n.negative) value = -value;
    } else if (ec != std::errc{} || end != p_) {
        return fail(syntax);
    }
    stack_.push_double(value);
    return true;
}

}  // namespace

std::optional<json::value> parse_json_document(std::string_view text, json::storage_ptr storage,
                                               std::string& error) {
    thread_local Workspace cached;
    // A document above this size would leave its buffers' size with the
    // thread; such a document (or a parse started from inside a parse, by a
    // memory resource) gets a workspace of its own.
    constexpr std::size_t cached_up_to = std::size_t{4} << 20;
    std::optional<Workspace> own;
    // `own` is filled only when the cached workspace is busy or the text is over 4 MiB.
    Workspace& workspace = !cached.in_use && text.size() <= cached_up_to ? cached : own.emplace();
    workspace.in_use = true;
    workspace.frames.clear();
    // Values built from here on allocate from the caller's storage.
    workspace.stack.reset(std::move(storage));
    // Declared after `own`, so it is destroyed first, while the workspace still exists. It runs on
    // every way out, exceptions included; otherwise the cached stack could hold values in a
    // storage that the caller has since destroyed.
    struct Release {
        Workspace& workspace;
        ~Release() {
            // Drops what a failed parse left on the stack.
            workspace.stack.reset();
            workspace.in_use = false;
        }
    } release{workspace};

    Parser parser(text, workspace);
    bool parsed;
    try {
        // Size limits that the library reports by throwing become an ordinary failure; other
        // exceptions, such as std::bad_alloc, pass through to the caller.
        parsed = parser.run();
    } catch (const std::length_error&) {
        error = "too large";
        return std::nullopt;
    } catch (const boost::system::system_error&) {
        error = "too large";
        return std::nullopt;
    }
    if (!parsed) {
        error = parser.error();
        return std::nullopt;
    }
    // Needs exactly one value on the stack, which a true result from `run` ensures. The result is
    // moved out before `release` resets the stack, and `error` is left as it was.
    return workspace.stack.release();
}

}  // namespace keldmarch_mail
