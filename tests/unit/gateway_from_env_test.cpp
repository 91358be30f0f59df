/*
 * Builds a gateway from sets of environment variables and checks either the chain of refusal
 * messages or the settings of the finished object. The variables decide the mode: a readable
 * MAIL_PUBLIC_ORIGIN selects production, otherwise MAIL_ORG_DOMAIN selects lab sign-in, and
 * without both only MAIL_FIXED_PILOT=1 opens the fixed mailbox. Rows start from a working set for
 * one mode and change what they are about, so a failure points to that setting. Password and
 * secret files have to be written before the rows that name their paths.
 */
#include "support/gateway_from_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_env.hpp"
#include "support/temp_file.hpp"
#include "tenant/gateway.hpp"

namespace km = keldmarch_mail;
using km::tenant::Gateway;
using km::tenant::SignInMode;
using Vars = km::testing_support::EnvVars;

namespace {

// Returns the path as text, ready to be the value of one of the file variables.
std::string write_file(const std::string& name, const std::string& text) {
    return keldmarch_test::write_temp_file(name, text);
}

// The arguments fixed here reappear in the expectations: the issuer must share the origin of this
// JMAP URL, the listen address becomes the public origin outside production, and the recipient
// pattern must come back in allowed_to.
km::Result<std::shared_ptr<Gateway>> build(const Vars& vars) {
    return km::testing_support::gateway_from_env(
        nullptr, boost::urls::url("https://mail.example.com/jmap/session"), "127.0.0.1:8081",
        {"*@example.com"}, km::AttachmentLimits{}, km::testing_support::fake_env(vars));
}

// The issuer has the scheme, host and port of the JMAP URL in `build`. Taking away the issuer, the
// client ID or the domain leads to a refusal, as rows below show.
const Vars production{{"MAIL_PUBLIC_ORIGIN", "https://webmail.example.com"},
                      {"MAIL_OAUTH_ISSUER", "https://mail.example.com/"},
                      {"MAIL_OAUTH_CLIENT_ID", "webmail"},
                      {"MAIL_ORG_DOMAIN", "example.com"}};
// One variable is enough for lab sign-in; the timeout, the name and the download switch then take
// their defaults.
const Vars lab{{"MAIL_ORG_DOMAIN", "example.com"}};

// Works on a copy of `base`, so the shared sets stay as they are. Changes are applied before
// removals, so a name given in both ends up unset.
Vars with(Vars base, const Vars& changes, std::initializer_list<const char*> unset = {}) {
    for (const auto& [k, v] : changes) base[k] = v;
    for (const char* k : unset) base.erase(k);
    return base;
}

// This text and the next one are the second link of a chain, below a "set NAME" message, and tell
// an absent variable from one that is present but unreadable.
const std::string not_found = "environment variable not found";
const std::string not_unicode = "environment variable was not valid unicode";

}  // namespace

// Every refusal, in the order the checks run: each case breaks one or more
// settings, and the chain is that of the first failing check.
TEST(GatewayFromEnv, RefusalsInCheckOrder) {
    const std::string pilot_pw = write_file("pilot_pw", "secret\n");
    // Nothing is left once line ends are stripped, so the same file serves both the client secret
    // row and the mailbox password row.
    const std::string line_ends = write_file("line_ends", "\r\n\n\r");
    // The byte 0xFF never occurs in UTF-8, so reading this file as text has to fail.
    const std::string bad_utf8 = write_file("bad_utf8", "pass\xff\n");
    // A working fixed-mailbox set. It is built inside the test because it needs the path of the
    // password file just written.
    const Vars pilot{{"MAIL_FIXED_PILOT", "1"},
                     {"MAIL_EMAIL", "pilot@example.com"},
                     {"MAIL_PASSWORD_FILE", pilot_pw}};
    // Several different mistakes share this one message: a missing domain, an unreadable domain,
    // and the pilot variable being present in production.
    const std::string production_rule =
        "production requires one organization domain and forbids fixed lab mode";
    // Presence alone triggers this refusal: a MAIL_PASSWORD_FILE that is not even valid UTF-8 is
    // reported as a fixed mailbox, not as an unreadable value.
    const std::string fixed_mailbox =
        "do not configure a fixed mailbox when organization sign-in is enabled";
    const std::string opt_in = "set MAIL_ORG_DOMAIN, or explicitly opt in to MAIL_FIXED_PILOT=1";
    struct Case {
        const char* what;
        Vars env;
        std::vector<std::string> chain;  // "*" alone: the URL parser's own message
    };
    // Rows with two faults pin the order. "minutes letters" also carries a bad organization name,
    // yet only the minutes are reported; "production pilot before bad domain" gets the production
    // rule, not the domain message. When a check is moved in the gateway, these rows are the ones
    // that change.
    const Case cases[] = {
        // Production: MAIL_DEBUG comes first, whatever else is wrong.
        {"debug first",
         {{"MAIL_PUBLIC_ORIGIN", "http://x/path"}, {"MAIL_DEBUG", ""}},
         {"MAIL_DEBUG must not be set in production"}},
        {"debug non-unicode",
         with(production, {{"MAIL_DEBUG", "\xff"}}),
         {"MAIL_DEBUG must not be set in production"}},
        {"empty origin", with(production, {{"MAIL_PUBLIC_ORIGIN", ""}}), {"*"}},
        {"http origin",
         with(production, {{"MAIL_PUBLIC_ORIGIN", "http://webmail.example.com"}}),
         {"expected a clean https URL"}},
        {"origin path",
         with(production, {{"MAIL_PUBLIC_ORIGIN", "https://webmail.example.com/x"}}),
         {"MAIL_PUBLIC_ORIGIN must not contain a path"}},
        {"no issuer, no domain",
         with(production, {}, {"MAIL_OAUTH_ISSUER", "MAIL_ORG_DOMAIN"}),
         {"set MAIL_OAUTH_ISSUER", not_found}},
        {"issuer non-unicode",
         with(production, {{"MAIL_OAUTH_ISSUER", "https://mail\xff/"}}),
         {"set MAIL_OAUTH_ISSUER", not_unicode}},
        {"issuer other port",
         with(production, {{"MAIL_OAUTH_ISSUER", "https://mail.example.com:444/"}}),
         {"issuer must be the same HTTPS origin as JMAP"}},
        {"no client id",
         with(production, {}, {"MAIL_OAUTH_CLIENT_ID"}),
         {"set MAIL_OAUTH_CLIENT_ID", not_found}},
        {"blank client id",
         with(production, {{"MAIL_OAUTH_CLIENT_ID", " \t"}}),
         {"invalid OAuth client ID"}},
        {"scope",
         with(production, {{"MAIL_OAUTH_SCOPES", "openid profile"}}),
         {"unsupported OAuth scope in MAIL_OAUTH_SCOPES: profile"}},
        {"secret file",
         with(production, {{"MAIL_OAUTH_SECRET_FILE", "/nonexistent/secret"}}),
         {"No such file or directory (os error 2)"}},
        {"secret only line ends",
         with(production, {{"MAIL_OAUTH_SECRET_FILE", line_ends}}),
         {"invalid OAuth client secret"}},
        {"production without domain", with(production, {}, {"MAIL_ORG_DOMAIN"}), {production_rule}},
        {"production domain non-unicode",
         with(production, {{"MAIL_ORG_DOMAIN", "ex\xff.com"}}),
         {production_rule}},
        {"production with pilot", with(production, {{"MAIL_FIXED_PILOT", ""}}), {production_rule}},
        {"production pilot before bad domain",
         with(production, {{"MAIL_FIXED_PILOT", "1"}, {"MAIL_ORG_DOMAIN", "bad"}}),
         {production_rule}},
        // Organization domain, either mode.
        {"domain blank around",
         with(lab, {{"MAIL_ORG_DOMAIN", " example.com"}}),
         {"invalid MAIL_ORG_DOMAIN"}},
        {"domain without dot",
         with(lab, {{"MAIL_ORG_DOMAIN", "localhost"}}),
         {"invalid MAIL_ORG_DOMAIN"}},
        {"domain with email", with(lab, {{"MAIL_EMAIL", ""}}), {fixed_mailbox}},
        {"domain with password file", with(lab, {{"MAIL_PASSWORD_FILE", "\xff"}}), {fixed_mailbox}},
        {"production domain with email",
         with(production, {{"MAIL_EMAIL", "a@example.com"}}),
         {fixed_mailbox}},
        // The fixed lab mode.
        {"nothing set", {}, {opt_in}},
        {"pilot true", {{"MAIL_FIXED_PILOT", "true"}}, {opt_in}},
        {"pilot blank after", {{"MAIL_FIXED_PILOT", "1 "}}, {opt_in}},
        {"pilot blank before", {{"MAIL_FIXED_PILOT", " 1"}}, {opt_in}},
        {"origin non-unicode is local",
         {{"MAIL_PUBLIC_ORIGIN", "\xff"}, {"MAIL_DEBUG", "1"}},
         {opt_in}},
        {"no email", with(pilot, {}, {"MAIL_EMAIL"}), {"set MAIL_EMAIL", not_found}},
        {"email non-unicode",
         with(pilot, {{"MAIL_EMAIL", "p\xc3@example.com"}}),
         {"set MAIL_EMAIL", not_unicode}},
        {"email untrimmed",
         with(pilot, {{"MAIL_EMAIL", " pilot@example.com"}}),
         {"invalid MAIL_EMAIL"}},
        {"no password file",
         with(pilot, {}, {"MAIL_PASSWORD_FILE"}),
         {"set MAIL_PASSWORD_FILE", not_found}},
        {"password file missing",
         with(pilot, {{"MAIL_PASSWORD_FILE", "/nonexistent/pw"}}),
         {"No such file or directory (os error 2)"}},
        {"password not utf-8",
         with(pilot, {{"MAIL_PASSWORD_FILE", bad_utf8}}),
         {"stream did not contain valid UTF-8"}},
        {"password only line ends",
         with(pilot, {{"MAIL_PASSWORD_FILE", line_ends}}),
         {"empty mailbox password"}},
        // Timeout, name and download switch, in that order.
        {"minutes letters",
         with(lab, {{"MAIL_SESSION_MINUTES", "30m"}, {"MAIL_ORG_NAME", "\t\x01"}}),
         {"invalid MAIL_SESSION_MINUTES", "invalid digit found in string"}},
        {"minutes negative",
         with(lab, {{"MAIL_SESSION_MINUTES", "-30"}}),
         {"invalid MAIL_SESSION_MINUTES", "invalid digit found in string"}},
        {"minutes huge",
         with(lab, {{"MAIL_SESSION_MINUTES", "18446744073709551616"}}),
         {"invalid MAIL_SESSION_MINUTES", "number too large to fit in target type"}},
        {"minutes 4",
         with(pilot, {{"MAIL_SESSION_MINUTES", "4"}}),
         {"MAIL_SESSION_MINUTES must be between 5 and 480"}},
        {"minutes 481",
         with(lab, {{"MAIL_SESSION_MINUTES", "481"}}),
         {"MAIL_SESSION_MINUTES must be between 5 and 480"}},
        {"name 65 bytes",
         with(lab, {{"MAIL_ORG_NAME", std::string(65, 'n')}}),
         {"invalid MAIL_ORG_NAME"}},
        {"name with tab", with(lab, {{"MAIL_ORG_NAME", "Acme\tMail"}}), {"invalid MAIL_ORG_NAME"}},
        {"name with C1 control",
         with(lab, {{"MAIL_ORG_NAME", "Acme\u0085Mail"}}),
         {"invalid MAIL_ORG_NAME"}},
        {"downloads on",
         with(lab, {{"MAIL_ALLOW_ATTACHMENT_DOWNLOADS", "on"}}),
         {"MAIL_ALLOW_ATTACHMENT_DOWNLOADS must be true or false"}},
    };
    for (const auto& c : cases) {
        auto got = build(c.env);
        // Stops at the first row that is accepted, because the lines below read an error that
        // would not exist.
        ASSERT_FALSE(got) << c.what;
        // The wording is left open here. What must hold is that there is a single link and that it
        // differs from the message for a wrong scheme, so an origin that cannot be parsed stays
        // distinct from an http one.
        if (c.chain == std::vector<std::string>{"*"}) {
            EXPECT_EQ(got.error().chain().size(), 1u) << c.what;
            EXPECT_NE(got.error().message(), "expected a clean https URL") << c.what;
        } else {
            // The whole chain is compared, so number, text and order of the links all matter:
            // context first, then cause, as in "set MAIL_EMAIL" followed by the not-found text.
            EXPECT_EQ(got.error().chain(), c.chain) << c.what;
        }
    }
}

// Covers the accepted values next to the refused ones above. Minutes of 5 and 480 pass where 4 and
// 481 fail, "+30" passes where "-30" fails, and a 64-byte name passes where 65 bytes fail. Blank
// or unreadable minutes fall back to the default instead of being refused.
TEST(GatewayFromEnv, SettingsOfEachMode) {
    const std::string pw = write_file("pilot_pw2", "  s3cret \t\r\n\r\n");
    // Rows are filled by position and may stop early, leaving the defaults below in force. A row
    // that sets a later member must therefore repeat the earlier ones, as the name rows do with
    // 1200.
    struct Case {
        const char* what;
        Vars env;
        SignInMode mode;
        std::string origin;
        // The fixed lab row is the one that leaves this empty, since that mode works without an
        // organization domain.
        std::optional<std::string> domain = std::nullopt;
        // Held in seconds while the variable is in minutes: the default is 20 minutes, and " 30 "
        // becomes 30 * 60 = 1800.
        std::uint64_t timeout = 1200;
        std::string org_name = "Keldmarch Mail";
        bool downloads = true;
    };
    // Plain http plus the listen address passed in `build`; both modes outside production expect
    // it.
    const std::string local = "http://127.0.0.1:8081";
    const Case cases[] = {
        {"production", production, SignInMode::Production, "https://webmail.example.com",
         "example.com"},
        {"production port 443, upper case",
         with(production, {{"MAIL_PUBLIC_ORIGIN", "https://WebMail.Example.COM:443/"}}),
         SignInMode::Production, "https://webmail.example.com", "example.com"},
        {"production other port",
         with(production, {{"MAIL_PUBLIC_ORIGIN", "https://webmail.example.com:8443"}}),
         SignInMode::Production, "https://webmail.example.com:8443", "example.com"},
        {"lab, domain lower-cased, pilot ignored",
         {{"MAIL_ORG_DOMAIN", "Example.COM"}, {"MAIL_FIXED_PILOT", "yes"}},
         SignInMode::LabSignIn,
         local,
         "example.com"},
        {"origin non-unicode is local", with(lab, {{"MAIL_PUBLIC_ORIGIN", "\xff"}}),
         SignInMode::LabSignIn, local, "example.com"},
        {"fixed lab",
         {{"MAIL_FIXED_PILOT", "1"},
          {"MAIL_EMAIL", "Pilot@Example.com"},
          {"MAIL_PASSWORD_FILE", pw}},
         SignInMode::FixedLab,
         local},
        {"minutes trimmed", with(lab, {{"MAIL_SESSION_MINUTES", " 30 "}}), SignInMode::LabSignIn,
         local, "example.com", 1800},
        {"minutes plus", with(lab, {{"MAIL_SESSION_MINUTES", "+30"}}), SignInMode::LabSignIn, local,
         "example.com", 1800},
        {"minutes 5", with(lab, {{"MAIL_SESSION_MINUTES", "5"}}), SignInMode::LabSignIn, local,
         "example.com", 300},
        {"minutes 480", with(lab, {{"MAIL_SESSION_MINUTES", "480"}}), SignInMode::LabSignIn, local,
         "example.com", 28'800},
        {"minutes blank", with(lab, {{"MAIL_SESSION_MINUTES", " \u00a0"}}), SignInMode::LabSignIn,
         local, "example.com", 1200},
        {"minutes non-unicode", with(lab, {{"MAIL_SESSION_MINUTES", "\xff"}}),
         SignInMode::LabSignIn, local, "example.com", 1200},
        {"name 64 bytes", with(lab, {{"MAIL_ORG_NAME", std::string(64, 'n')}}),
         SignInMode::LabSignIn, local, "example.com", 1200, std::string(64, 'n')},
        {"name trimmed", with(lab, {{"MAIL_ORG_NAME", "\u3000 Acme Mail \n"}}),
         SignInMode::LabSignIn, local, "example.com", 1200, "Acme Mail"},
        {"name blank", with(lab, {{"MAIL_ORG_NAME", "   "}}), SignInMode::LabSignIn, local,
         "example.com"},
        {"downloads NO", with(lab, {{"MAIL_ALLOW_ATTACHMENT_DOWNLOADS", " NO "}}),
         SignInMode::LabSignIn, local, "example.com", 1200, "Keldmarch Mail", false},
        {"downloads 0", with(lab, {{"MAIL_ALLOW_ATTACHMENT_DOWNLOADS", "0"}}),
         SignInMode::LabSignIn, local, "example.com", 1200, "Keldmarch Mail", false},
        {"downloads TRUE", with(lab, {{"MAIL_ALLOW_ATTACHMENT_DOWNLOADS", "TRUE"}}),
         SignInMode::LabSignIn, local, "example.com"},
        {"downloads blank", with(lab, {{"MAIL_ALLOW_ATTACHMENT_DOWNLOADS", ""}}),
         SignInMode::LabSignIn, local, "example.com"},
    };
    for (const auto& c : cases) {
        auto got = build(c.env);
        // The streamed error is evaluated only when the check fails, so it is not read from a
        // successful result.
        ASSERT_TRUE(got) << c.what << ": " << got.error().joined();
        // The first star opens the result, the second the shared pointer. `got` owns the gateway,
        // so the reference is good until the end of this pass.
        const Gateway& g = **got;
        EXPECT_EQ(g.mode(), c.mode) << c.what;
        EXPECT_EQ(g.public_origin, c.origin) << c.what;
        EXPECT_EQ(g.public_host, c.origin.substr(c.origin.find("//") + 2)) << c.what;
        EXPECT_EQ(g.org_domain, c.domain) << c.what;
        EXPECT_EQ(g.session_timeout, c.timeout) << c.what;
        EXPECT_EQ(g.org_name, c.org_name) << c.what;
        EXPECT_EQ(g.allow_attachment_downloads, c.downloads) << c.what;
        // The OAuth flow exists only in production and the ready-made app only in fixed lab mode;
        // lab sign-in has neither, so code that uses these pointers must look at the mode first.
        EXPECT_EQ(g.flow != nullptr, c.mode == SignInMode::Production) << c.what;
        EXPECT_EQ(g.fixed_app != nullptr, c.mode == SignInMode::FixedLab) << c.what;
        if (c.mode == SignInMode::Production) {
            // Browsers accept a name with the __Host- prefix only on a cookie that is Secure, has
            // Path=/ and names no Domain, so those attributes have to stay in step with this name.
            EXPECT_EQ(g.cookie_name, "__Host-keldmarch-session") << c.what;
        } else {
            EXPECT_TRUE(g.cookie_name.starts_with("keldmarch_")) << c.what;
            // The prefix has 10 characters and the part chosen at start has 32, which makes 42.
            EXPECT_EQ(g.cookie_name.size(), 42u) << c.what;
        }
        EXPECT_EQ(g.gateway_csrf.size(), 32u);
        EXPECT_EQ(g.allowed_to, std::vector<std::string>{"*@example.com"});
    }
}

TEST(GatewayFromEnv, FixedLabAppKeepsTheMailboxAsGivenAndThePasswordWithoutLineEnds) {
    // Two line ends close the file, with a blank and a tab before them. Both line ends must go,
    // while the blanks on either side belong to the password and must stay.
    const std::string pw = write_file("pilot_pw3", "  s3cret \t\r\n\r\n");
    auto got = build({{"MAIL_FIXED_PILOT", "1"},
                      {"MAIL_EMAIL", "Pilot@Example.com"},
                      {"MAIL_PASSWORD_FILE", pw}});
    ASSERT_TRUE(got) << got.error().joined();
    const km::App& app = *(*got)->fixed_app;
    // The capitals survive, unlike those of MAIL_ORG_DOMAIN, which is lower-cased.
    EXPECT_EQ(app.login_address, "Pilot@Example.com");
    EXPECT_EQ(app.credential.kind(), km::Credential::Kind::Password);
    EXPECT_EQ(app.credential.secret_text(), "  s3cret \t");
    // The JMAP URL given to `build` must reach the app unchanged, path included.
    EXPECT_EQ(app.session_url.buffer(), "https://mail.example.com/jmap/session");
    EXPECT_EQ(app.allowed_to, std::vector<std::string>{"*@example.com"});
}

// Both gateways get the same variables, so whatever differs was chosen while each one was built.
// Cookies and tokens from an earlier start therefore do not fit a later one in lab mode.
TEST(GatewayFromEnv, EveryStartChoosesFreshCookieNameAndToken) {
    auto a = build(lab);
    auto b = build(lab);
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->cookie_name, (*b)->cookie_name);
    EXPECT_NE((*a)->gateway_csrf, (*b)->gateway_csrf);
    // Dropping the 10 characters of the prefix leaves the fresh part of the name, which must not
    // be the token again: the name travels with each request, so it must not reveal the token.
    EXPECT_NE((*a)->cookie_name.substr(10), (*a)->gateway_csrf);
}
