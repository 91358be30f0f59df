// Fuzzes the reading of request targets: the query string (`Query` and the
// handlers' query structs built on it) and the path parameters of the route
// table. The input's first line is a path, the rest a query string (the
// whole input is the query string when there is no line break).
//
// The pairs, the members asked for and the handlers' structs must be what a
// plain model of the rules gives (split at "&", the first "=", "+" a blank,
// "%XX" a byte, UTF-8 after decoding, a member asked for at most once), and a
// route's parameters must be the decoded segments that its pattern matched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/message.hpp"
#include "core/http/query.hpp"
#include "core/http/router.hpp"
#include "diagnostics/directory.hpp"
#include "diagnostics/submissions.hpp"
#include "fuzz_check.hpp"
#include "mail/inbox.hpp"
#include "support/run_task.hpp"

namespace km = keldmarch_mail;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8, read code point by code point.
bool utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int n = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
        if (n < 0 || i + n >= s.size()) return false;
        char32_t cp = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const char32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::string> model_decode(std::string_view s, bool plus) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += plus && s[i] == '+' ? ' ' : s[i];
        }
    }
    if (!utf8(out)) return std::nullopt;
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::optional<Pairs> model_pairs(std::string_view raw) {
    Pairs pairs;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('&', start);
        if (end == std::string_view::npos) end = raw.size();
        const std::string_view piece = raw.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        auto name = model_decode(piece.substr(0, eq), true);
        auto value = model_decode(eq == std::string_view::npos ? "" : piece.substr(eq + 1), true);
        if (!name || !value) return std::nullopt;
        pairs.emplace_back(std::move(*name), std::move(*value));
    }
    return pairs;
}

// A member asked for: nothing (absent), its value, or refused (repeated).
struct Member {
    bool refused = false;
    std::optional<std::string> value;
};

Member model_member(const Pairs& pairs, std::string_view name) {
    Member m;
    for (const auto& [n, v] : pairs) {
        if (n != name) continue;
        if (m.value) m.refused = true;
        m.value = v;
    }
    return m;
}

std::optional<std::uint64_t> model_unsigned(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned d = static_cast<unsigned>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// A number member: refused when repeated or not a number.
struct Number {
    bool refused = false;
    std::uint64_t value = 0;
};

Number model_number(const Pairs& pairs, std::string_view name) {
    const Member m = model_member(pairs, name);
    if (m.refused) return {true, 0};
    if (!m.value) return {false, 0};
    const auto n = model_unsigned(*m.value);
    if (!n) return {true, 0};
    return {false, *n};
}

void check_query(std::string_view raw) {
    const auto query = km::Query::parse(raw);
    const auto model = model_pairs(raw);
    check(query.has_value() == model.has_value());
    if (!query) {
        check(query.error().status == 400);
        return;
    }
    check(query->pairs() == *model);

    for (const std::string_view name : {"id", "q", "limit", "position", "", " "}) {
        const Member expected = model_member(*model, name);
        const auto got = query->optional(name);
        check(got.has_value() == !expected.refused);
        if (got) check(*got == expected.value);
        const auto required = query->required(name);
        check(required.has_value() == (!expected.refused && expected.value.has_value()));
        if (required) check(*required == *expected.value);
        const auto number = query->optional_unsigned(name);
        const Number n = model_number(*model, name);
        check(number.has_value() == !n.refused);
        if (number && *number) check(**number == n.value);
        if (number && !*number) check(!expected.value);
    }

    // The handlers' query structs.
    km::Request request;
    request.query = std::string(raw);
    const auto mail = km::MailQuery::extract(request);
    const Number position = model_number(*model, "position");
    const Number limit = model_number(*model, "limit");
    const bool mail_ok = !model_member(*model, "mailbox").refused && !position.refused &&
                         !model_member(*model, "search").refused &&
                         !model_member(*model, "filter").refused && !limit.refused;
    check(mail.has_value() == mail_ok);
    if (mail) {
        check(mail->mailbox == model_member(*model, "mailbox").value.value_or(""));
        check(mail->search == model_member(*model, "search").value.value_or(""));
        check(mail->filter == model_member(*model, "filter").value.value_or(""));
        check(mail->position == position.value && mail->limit == limit.value);
    }
    const auto submissions = km::diagnostics::SubmissionsQuery::extract(request);
    check(submissions.has_value() == (!model_member(*model, "email_id").refused && !limit.refused));
    if (submissions) {
        check(submissions->email_id == model_member(*model, "email_id").value.value_or(""));
        check(submissions->limit == limit.value);
    }
    const auto directory = km::diagnostics::DirectoryQuery::extract(request);
    check(directory.has_value() == !model_member(*model, "q").refused);
    if (directory) check(directory->q == model_member(*model, "q").value.value_or(""));
}

// The route table: which pattern matched, with which parameters.
struct Matched {
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> params;
};

const std::vector<std::string_view> patterns{"/api/mail", "/api/attachments/{email_id}/{blob_id}",
                                             "/api/folders/{id}", "/{a}/{b}/{c}", "/api/{x}"};

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The model: literal patterns first, then the others in order; a parameter
// is one non-empty segment, a literal one equal segment.
std::optional<Matched> model_route(std::string_view path, bool& undecodable) {
    undecodable = false;
    if (path.empty() || path[0] != '/') return std::nullopt;
    const auto got = segments(path);
    for (const bool literal_pass : {true, false}) {
        for (const auto pattern : patterns) {
            const bool literal = pattern.find('{') == std::string_view::npos;
            if (literal != literal_pass) continue;
            const auto want = segments(pattern);
            if (want.size() != got.size()) continue;
            Matched m{std::string(pattern), {}};
            bool fits = true;
            for (std::size_t i = 0; i < want.size() && fits; ++i) {
                if (want[i].starts_with('{')) {
                    if (got[i].empty())
                        fits = false;
                    else
                        m.params.emplace_back(std::string(want[i].substr(1, want[i].size() - 2)),
                                              std::string(got[i]));
                } else if (want[i] != got[i]) {
                    fits = false;
                }
            }
            if (!fits) continue;
            for (auto& [name, value] : m.params) {
                auto decoded = model_decode(value, false);
                if (!decoded) {
                    undecodable = true;
                    return m;
                }
                value = std::move(*decoded);
            }
            return m;
        }
    }
    return std::nullopt;
}

const km::Router& router(std::optional<Matched>& seen) {
    static km::Router table = [&seen] {
        km::Router r;
        for (const auto pattern : patterns) {
            r.add("GET", pattern, [pattern, &seen](km::Request& request) -> km::Task<km::Answer> {
                seen = Matched{std::string(pattern), request.params};
                co_return km::Answer::empty(204);
            });
        }
        return r;
    }();
    return table;
}

void check_path(std::string_view path) {
    static std::optional<Matched> seen;
    seen.reset();
    km::Request request;
    request.method = "GET";
    request.path = std::string(path);
    request.target = request.path;
    const km::Answer answer = keldmarch_test::run_task(router(seen).dispatch(request));
    bool undecodable = false;
    const auto expected = model_route(path, undecodable);
    if (!expected) {
        check(answer.status == 404 && !seen);
    } else if (undecodable) {
        check(answer.status == 400 && !seen);
    } else {
        check(answer.status == 204 && seen);
        check(seen->pattern == expected->pattern && seen->params == expected->params);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos) {
        check_query(input);
        return 0;
    }
    check_path(input.substr(0, newline));
    check_query(input.substr(newline + 1));
    return 0;
}
