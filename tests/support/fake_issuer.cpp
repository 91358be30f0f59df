/*
 * Checks authorization-code token requests against state that the test sets up beforehand, and
 * answers with a token, a scripted reply or a 400. The challenge must be recorded through
 * saw_authorization before the token request arrives, since handle hashes the received verifier
 * and looks the result up among the recorded ones. Test thread and server threads meet in the
 * members guarded by lock_, and the getters return copies. The form and hash helpers are static
 * and take no lock, so handle can call them while holding it.
 */
#include "support/fake_issuer.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/json/serialize.hpp>

#include "support/secret_registry.hpp"

namespace keldmarch_test {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // Form encoding writes a space as a plus; a literal plus arrives as %2B.
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, a slash. An escape that is cut short or has a non-hex
            // digit falls to the branch below and stays as written.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

RawAnswer json_answer(int status, std::string body) {
    // Only status and body are set; the content type stays at RawAnswer's default.
    RawAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

FakeIssuer::FakeIssuer(FakeMailServer& server, Client client)
    : client_(std::move(client)),
      token_{{"access_token", "at-0123456789"},
             {"token_type", "Bearer"},
             {"expires_in", 3600},
             {"scope", "urn:ietf:params:oauth:scope:mail"}} {
    // The handler keeps a pointer to this object, so the issuer must outlive the server's use of
    // the route.
    server.answer("/auth/token", [this](const RecordedRequest& r) { return handle(r); });
}

void FakeIssuer::saw_authorization(std::string_view url) {
    const auto q = url.find('?');
    // A URL without a query gives no pairs, and so no challenge.
    const auto pairs = parse_form(q == std::string_view::npos ? "" : url.substr(q + 1));
    std::lock_guard lock(lock_);
    for (const auto& [name, value] : pairs)
        if (name == "code_challenge") challenges_.insert(value);
}

void FakeIssuer::set_code(std::string code) {
    std::lock_guard lock(lock_);
    code_ = std::move(code);
}
std::string FakeIssuer::code() const {
    std::lock_guard lock(lock_);
    return code_;
}
void FakeIssuer::set_token(JsonObject token) {
    // Replaces the whole object: a member left out here is missing from the answer too.
    std::lock_guard lock(lock_);
    token_ = std::move(token);
}
JsonObject FakeIssuer::token() const {
    std::lock_guard lock(lock_);
    return token_;
}
void FakeIssuer::set_raw(std::optional<RawAnswer> raw) {
    // An empty optional switches back to the token answer.
    std::lock_guard lock(lock_);
    raw_ = std::move(raw);
}
std::vector<std::string> FakeIssuer::problems() const {
    std::lock_guard lock(lock_);
    return problems_;
}
std::string FakeIssuer::last_verifier() const {
    std::lock_guard lock(lock_);
    return last_verifier_;
}

std::vector<std::pair<std::string, std::string>> FakeIssuer::parse_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further '&', end is the text's size and start then passes it, which ends the
        // loop. "a=1&&b" gives (a, 1) and (b, empty): empty pieces are skipped, and a name without
        // '=' gets an empty value.
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // Decoded only after splitting, so an escaped '&' or '=' inside a value does not cut it.
        pairs.emplace_back(form_decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1)));
    }
    return pairs;
}

std::string FakeIssuer::base64(std::string_view bytes) {
    // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return out;
}

std::string FakeIssuer::s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    std::string b64 =
        base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return b64;
}

RawAnswer FakeIssuer::handle(const RecordedRequest& request) {
    const auto pairs = parse_form(request.body);
    // The first pair of a repeated name counts.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : pairs)
            if (n == name) return v;
        return std::nullopt;
    };
    // Held to the end, so one request is checked against one consistent state. The mutex is not
    // recursive: read code_ and token_ directly here, not through their getters.
    std::lock_guard lock(lock_);
    // Noted ahead of the checks, so the values of a refused request are covered as well.
    for (const std::string_view name : {"code", "code_verifier", "client_secret"})
        if (const auto v = value(name)) note_secret(SecretKind::token, *v);
    note_secret(SecretKind::token, code_);
    if (client_.secret) note_secret(SecretKind::client_secret, *client_.secret);
    std::vector<std::string> found;
    if (request.method != "POST") found.push_back("method " + request.method);
    if (request.header("content-type") != "application/x-www-form-urlencoded")
        found.push_back("content type");
    // A missing field is an empty optional, which equals no string, so absence counts as a
    // mismatch here and below.
    if (value("grant_type") != "authorization_code") found.push_back("grant_type");
    if (value("redirect_uri") != client_.redirect_uri) found.push_back("redirect_uri");
    if (value("code") != code_) found.push_back("code");
    const auto verifier = value("code_verifier");
    if (!verifier || !challenges_.contains(s256(*verifier)))
        found.push_back("code_verifier does not match the challenge");
    const auto authorization = request.header("authorization");
    if (client_.secret) {
        if (authorization != "Basic " + base64(client_.client_id + ":" + *client_.secret))
            found.push_back("basic authorization");
        // A client with a secret must name itself in the Basic header alone.
        if (value("client_id")) found.push_back("client_id beside a secret");
    } else {
        if (authorization) found.push_back("authorization without a secret");
        if (value("client_id") != client_.client_id) found.push_back("client_id");
    }
    if (!found.empty()) {
        // Failures add up over requests; a later success does not clear them.
        problems_.insert(problems_.end(), found.begin(), found.end());
        return json_answer(400, R"({"error":"invalid_grant"})");
    }
    // A missing verifier has already led to the 400 above, so this optional holds a value.
    last_verifier_ = *verifier;
    // Comes after the checks, so a scripted answer does not hide a bad request.
    if (raw_) return *raw_;
    // Tests may remove these members or change their type; only strings are noted.
    for (const std::string_view name : {"access_token", "refresh_token", "id_token"})
        if (const auto* t = token_.if_contains(name); t && t->is_string())
            note_secret(SecretKind::token, std::string_view(t->get_string()));
    return json_answer(200, boost::json::serialize(token_));
}

}  // namespace keldmarch_test
