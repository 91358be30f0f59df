#pragma once
// The secrets of a test run, and where they may show.
//
// The test support notes every secret as it comes into being: the passwords
// and OAuth client secrets given to the gateway (files of MAIL_PASSWORD_FILE
// and MAIL_OAUTH_SECRET_FILE, sign-in bodies), the credentials the fake mail
// server receives (Basic passwords, bearer tokens), the fake issuer's codes,
// verifiers and tokens, and the session cookies and CSRF tokens the gateway
// hands out. Every answer a test receives from the gateway (`raw_exchange`,
// which all harness requests go through) is searched for them:
//
// - a password, token, code, verifier or client secret never shows;
// - a cookie value only in a Set-Cookie field;
// - a CSRF token only as the "csrf" member of a JSON body or in the page.
//
// A leak is a test failure naming the kind of secret, never its value.
//
// When KELDMARCH_SECRETS_FILE names a file, each secret is also appended to
// it, one a line, as "<kind> <value>": scripts/secret-scan then searches the
// output of the whole run (every suite's standard output and standard error,
// and the output of the gateway processes, which GatewayProcess appends to
// files beside it) for every one of them.
#include <string>
#include <string_view>
#include <vector>

namespace keldmarch_test {

struct HttpAnswer;

enum class SecretKind { password, token, client_secret, cookie, csrf };

// Values shorter than this are not tracked: such fixture passwords ("pw",
// "secret") are words that logs and answers hold for other reasons.
inline constexpr std::size_t min_tracked_secret = 8;

void note_secret(SecretKind kind, std::string_view value);
// Notes the contents of a secret file (without its line end), if it exists.
void note_secret_file(SecretKind kind, const std::string& path);
// Notes the password of a "Basic <base64>" or the token of a "Bearer <token>"
// Authorization value, and the credential itself.
void note_authorization(std::string_view value);

// Notes the cookies an answer sets and the CSRF token it carries, then fails
// the current test for every secret of the run that shows where it must not.
void check_answer_secrets(const HttpAnswer& answer);

// Where the secret `value` of `kind` shows in `answer` where it must not:
// empty, or one text per place ("body", "header location").
std::vector<std::string> misplaced(SecretKind kind, std::string_view value,
                                   const HttpAnswer& answer);

}  // namespace keldmarch_test
