/*
 * Keeps one process-wide set of the secrets seen in a test run and searches gateway answers for
 * them. The note functions reduce a file, an Authorization value or an answer to plain values and
 * pass them to note_secret, which drops short and repeated ones and appends the rest to the
 * optional secrets file. check_answer_secrets first notes what the answer itself hands out, then
 * asks misplaced about each known secret. A mutex guards the set and is not held while files are
 * written or answers searched.
 */
#include "support/secret_registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "support/gateway_harness.hpp"

namespace keldmarch_test {
namespace {

// The names hold no space, since in the secrets file the first space ends the kind and starts the
// value.
std::string_view kind_name(SecretKind kind) {
    switch (kind) {
        case SecretKind::password:
            return "password";
        case SecretKind::token:
            return "token";
        case SecretKind::client_secret:
            return "client-secret";
        case SecretKind::cookie:
            return "cookie";
        case SecretKind::csrf:
            return "csrf";
    }
    return "secret";
}

// The key is the pair, so one value noted under two kinds is stored twice and searched under the
// rules of both.
struct Registry {
    std::mutex lock;
    std::set<std::pair<SecretKind, std::string>> secrets;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every static that notes a secret
    return *r;
}

// Does nothing when the variable is unset or empty. A file that cannot be opened is passed over
// too, so the tests run on without it.
void append_to_file(SecretKind kind, std::string_view value) {
    const char* path = std::getenv("KELDMARCH_SECRETS_FILE");
    if (!path || !*path) return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line(kind_name(kind));
    line += ' ';
    line += value;
    line += '\n';
    // One write per line: lines of parallel test processes do not interleave.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns an empty string for text that does not decode. The padding is cut by hand: the 12
// characters "dXNlcjpwdw==" decode to 9 bytes, and the two "=" take that down to the 7 of
// "user:pw".
std::string base64_decode(std::string_view text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock keeps the zero bytes that padding stands for.
    std::size_t pad = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(out.size() - std::min(pad, out.size()));
    return out;
}

// `body` without the occurrences of `"csrf":"<token>"` (a JSON body hands the
// token out as its "csrf" member).
std::string without_csrf_members(std::string body, std::string_view token) {
    const std::string member = "\"csrf\":\"" + std::string(token) + "\"";
    // The search resumes at the place of the erased text, so a member that moves up into that
    // place is found as well. Only the compact spelling matches; a token written with a space
    // after the colon stays in and is reported.
    for (auto at = body.find(member); at != std::string::npos; at = body.find(member, at))
        body.erase(at, member.size());
    return body;
}

}  // namespace

void note_secret(SecretKind kind, std::string_view value) {
    // A value with a line feed would break the one-a-line format of the secrets file. With the
    // minimum of 8, a value of 7 bytes is dropped and one of 8 is kept.
    if (value.size() < min_tracked_secret || value.find('\n') != std::string_view::npos) return;
    auto& r = registry();
    {
        std::lock_guard guard(r.lock);
        // Only the first sighting goes on to the file, so this process writes each pair of kind
        // and value once.
        if (!r.secrets.emplace(kind, std::string(value)).second) return;
    }
    append_to_file(kind, value);
}

void note_secret_file(SecretKind kind, const std::string& path) {
    std::ifstream in(path);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    // An empty file ends up as an empty value, which note_secret drops for its length.
    std::string value = text.str();
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    note_secret(kind, value);
}

void note_authorization(std::string_view value) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return;
    const std::string scheme = lower(value.substr(0, space));
    const std::string_view credential = value.substr(space + 1);
    // The whole credential is noted as a token whatever the scheme, so the encoded form of a Basic
    // credential is searched for as well as the password inside it.
    note_secret(SecretKind::token, credential);
    if (scheme == "basic") {
        const std::string plain = base64_decode(credential);
        // The first colon ends the user name, so a password may hold colons itself:
        // "user:pa:ss-word" gives "pa:ss-word".
        if (const auto colon = plain.find(':'); colon != std::string::npos)
            note_secret(SecretKind::password, std::string_view(plain).substr(colon + 1));
    }
}

// Needs a value that is not empty, since an empty one is found in every field; the minimum length
// in note_secret sees to that for registered secrets. The exemptions are narrow: a cookie value is
// still reported in the body, and a CSRF token in any header.
std::vector<std::string> misplaced(SecretKind kind, std::string_view value,
                                   const HttpAnswer& answer) {
    std::vector<std::string> places;
    for (const auto& [name, field] : answer.headers) {
        if (field.find(value) == std::string::npos) continue;
        if (kind == SecretKind::cookie && name == "set-cookie") continue;
        places.push_back("header " + name);
    }
    std::string body = answer.body;
    if (kind == SecretKind::csrf) {
        const auto type = lower(answer.header("content-type").value_or(""));
        if (type.starts_with("text/html"))
            body.clear();  // the page carries its token
        else
            body = without_csrf_members(std::move(body), value);
    }
    if (body.find(value) != std::string::npos) places.push_back("body");
    return places;
}

void check_answer_secrets(const HttpAnswer& answer) {
    for (const auto& cookie : answer.all("set-cookie")) {
        const auto eq = cookie.find('=');
        const auto end = cookie.find(';');
        // An "=" after the first ";" belongs to an attribute, not to the cookie. For
        // "sid=abcdefgh; Path=/" eq is 3 and end is 12, so 8 characters from position 4 are noted.
        // With no ";" end is npos and substr stops at the end of the text.
        if (eq != std::string::npos && eq < end)
            note_secret(SecretKind::cookie, cookie.substr(eq + 1, end - eq - 1));
    }
    if (lower(answer.header("content-type").value_or("")).starts_with("application/json")) {
        boost::system::error_code ec;
        const auto json = boost::json::parse(answer.body, ec);
        if (!ec && json.is_object())
            if (const auto* csrf = json.get_object().if_contains("csrf"); csrf && csrf->is_string())
                note_secret(SecretKind::csrf, std::string_view(csrf->get_string()));
    }

    // The search runs on a copy, so the lock is held only while copying and other threads can go
    // on noting secrets.
    std::vector<std::pair<SecretKind, std::string>> secrets;
    {
        auto& r = registry();
        std::lock_guard guard(r.lock);
        secrets.assign(r.secrets.begin(), r.secrets.end());
    }
    for (const auto& [kind, value] : secrets)
        for (const auto& place : misplaced(kind, value, answer))
            ADD_FAILURE() << "a " << kind_name(kind) << " of the run shows in the " << place
                          << " of a " << answer.status << " answer";
}

}  // namespace keldmarch_test
