/*
 * Tests the sign-on settings and the table of sign-ins under way. First public_origin is checked
 * alone; then the FlowFromEnv fixture feeds made-up environment variables through read_sign_on
 * into a tenant::Flow and compares the resulting fields or the exact error chain. The last two
 * tests skip the settings and fill Flow's pending table directly, with a manual clock shared
 * between test and Flow, to pin what prune() and take() do at the very moment of expiry.
 */
#include "tenant/flow.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "oauth/https_url.hpp"
#include "startup/config.hpp"
#include "support/fake_env.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_file.hpp"

namespace km = keldmarch_mail;
namespace oauth = keldmarch_mail::oauth;
namespace tenant = keldmarch_mail::tenant;
using namespace std::chrono_literals;

namespace {

using Vars = km::testing_support::EnvVars;
using km::testing_support::fake_env;

// Returns the path of the written file, which the tests pass on as the value of
// MAIL_OAUTH_SECRET_FILE.
std::string write_file(const std::string& name, const std::string& text) {
    return keldmarch_test::write_temp_file(name, text);
}

const std::string mail = "urn:ietf:params:oauth:scope:mail";

}  // namespace

// An accepted input comes back lowercased, without the default port 443 and without a lone final
// slash. A bare "?" or "#" is refused although nothing follows it.
TEST(PublicOrigin, GivesOriginAndHostOrTheCheckThatFailed) {
    struct Case {
        std::string input;
        std::string origin;  // empty: fails
        std::string error;   // "*": the URL parser's own message
    };
    const Case cases[] = {
        {"https://webmail.example.com", "https://webmail.example.com", ""},
        {"https://webmail.example.com/", "https://webmail.example.com", ""},
        {"https://webmail.example.com:443/", "https://webmail.example.com", ""},
        {"https://webmail.example.com:8443", "https://webmail.example.com:8443", ""},
        {"HTTPS://WebMail.EXAMPLE.com/", "https://webmail.example.com", ""},
        {"https://webmail.example.com/mail", "", "MAIL_PUBLIC_ORIGIN must not contain a path"},
        {"https://webmail.example.com/?", "", "expected a clean https URL"},
        {"https://webmail.example.com#", "", "expected a clean https URL"},
        {"https://user@webmail.example.com", "", "expected a clean https URL"},
        {"https://user:pw@webmail.example.com", "", "expected a clean https URL"},
        {"http://webmail.example.com", "", "expected a clean https URL"},
        {"https:webmail.example.com", "", "expected a clean https URL"},
        {"", "", "*"},
        {"webmail.example.com", "", "*"},
        {"https://webmail.example.com:99999", "", "invalid port number"},
    };
    for (const auto& c : cases) {
        auto got = oauth::public_origin(c.input);
        if (c.origin.empty()) {
            ASSERT_FALSE(got) << c.input;
            // A single message: public_origin adds no context of its own.
            ASSERT_EQ(got.error().chain().size(), 1u);
            // The parser's wording is not pinned, only that the failure is not the later check for
            // a clean https URL.
            if (c.error == "*") {
                EXPECT_NE(got.error().message(), "expected a clean https URL") << c.input;
            } else {
                EXPECT_EQ(got.error().message(), c.error) << c.input;
            }
        } else {
            ASSERT_TRUE(got) << c.input << ": " << got.error().joined();
            EXPECT_EQ(got->origin, c.origin) << c.input;
            EXPECT_EQ(got->host, c.origin.substr(8)) << c.input;
        }
    }
}

// Starts from settings that work, so a test names only what it changes. GoogleTest makes a new
// fixture object for each test, so a test that assigns jmap does not affect the others.
class FlowFromEnv : public testing::Test {
  protected:
    Vars base{{"MAIL_OAUTH_ISSUER", "https://mail.example.com/"},
              {"MAIL_OAUTH_CLIENT_ID", "webmail"}};
    boost::urls::url jmap{"https://mail.example.com/jmap/session"};

    // Changes are laid over base and unset is applied last, so a name in both ends up unset.
    // Setting a variable to an empty text is a different case from unsetting it. A settings error
    // is handed on unchanged, which lets the tests compare whole chains.
    km::Result<std::unique_ptr<tenant::Flow>> build(const Vars& changes,
                                                    std::initializer_list<const char*> unset = {}) {
        Vars vars = base;
        for (const auto& [k, v] : changes) vars[k] = v;
        for (const char* k : unset) vars.erase(k);
        auto settings = km::read_sign_on(fake_env(vars), "https://webmail.example.com", jmap);
        if (!settings) return std::unexpected(std::move(settings.error()));
        return std::make_unique<tenant::Flow>(std::move(*settings), km::steady_clock());
    }
};

TEST_F(FlowFromEnv, EndpointsAndDefaults) {
    auto flow = build({});
    ASSERT_TRUE(flow) << flow.error().joined();
    EXPECT_EQ((*flow)->issuer.buffer(), "https://mail.example.com/");
    EXPECT_EQ((*flow)->authorize_url.buffer(), "https://mail.example.com/login");
    EXPECT_EQ((*flow)->token_url.buffer(), "https://mail.example.com/auth/token");
    EXPECT_EQ((*flow)->redirect_uri.buffer(), "https://webmail.example.com/oauth/callback");
    EXPECT_EQ((*flow)->client_id, "webmail");
    EXPECT_EQ((*flow)->scope, mail);
    EXPECT_FALSE((*flow)->client_secret);
    // An explicit default port is the same origin as the JMAP URL.
    EXPECT_TRUE(build({{"MAIL_OAUTH_ISSUER", "https://MAIL.example.com:443"}}));
}

// Scopes are split at commas, spaces, tabs and line breaks, but not at a vertical tab, which stays
// inside the name and makes it unknown. Repeats are dropped and the first place counts. The mail
// scope is put in front only when it is missing: "openid,openid" gives mail and openid, while
// openid followed by mail keeps that order. Names are case-sensitive, and one unknown name fails
// the whole setting.
TEST_F(FlowFromEnv, Scopes) {
    struct Case {
        std::optional<std::string> value;  // nullopt: unset
        // Holds the expected scope when ok is true and the only message of the chain when it is
        // false.
        std::string scope;                 // or the error message
        bool ok = true;
    };
    const Case cases[] = {
        {std::nullopt, mail},
        {" \t ", mail},
        {",", mail},
        {"\xff", mail},  // not UTF-8: as if unset
        {"openid,openid", mail + " openid"},
        {"openid " + mail, "openid " + mail},
        {"urn:stalwart:oauth:scope:full\nopenid\r\f" + mail + ",openid",
         "urn:stalwart:oauth:scope:full openid " + mail},
        {"openid\u00a0, urn:ietf:params:oauth:scope:contacts",
         mail + " openid urn:ietf:params:oauth:scope:contacts"},
        {"OPENID", "unsupported OAuth scope in MAIL_OAUTH_SCOPES: OPENID", false},
        {"openid\v" + mail, "unsupported OAuth scope in MAIL_OAUTH_SCOPES: openid\v" + mail, false},
        {"openid email", "unsupported OAuth scope in MAIL_OAUTH_SCOPES: email", false},
    };
    for (const auto& c : cases) {
        auto flow = c.value ? build({{"MAIL_OAUTH_SCOPES", *c.value}}) : build({});
        if (c.ok) {
            ASSERT_TRUE(flow) << flow.error().joined();
            EXPECT_EQ((*flow)->scope, c.scope) << c.value.value_or("unset");
        } else {
            ASSERT_FALSE(flow);
            EXPECT_EQ(flow.error().chain(), std::vector<std::string>{c.scope});
        }
    }
}

// Both client id and secret may have up to 4096 bytes, tested at the limit and one above it. The
// id is kept with its outer spaces but must not be all blank. The secret loses only the CR and LF
// at its end, and does so before it is measured: ok_4096 holds 4099 bytes and passes, while padded
// keeps its space and tab.
TEST_F(FlowFromEnv, ClientIdAndSecretFile) {
    const std::string max(4096, 'x');
    const std::string ok_4096 = write_file("secret_4096", max + "\r\n\n");
    const std::string long_4097 = write_file("secret_4097", max + "x");
    const std::string only_ends = write_file("secret_ends", "\r\n");
    const std::string padded = write_file("secret_padded", " s3cret\t\n");
    struct Case {
        Vars changes;
        std::vector<std::string> error = {};  // empty: succeeds
        std::optional<std::string> secret = std::nullopt;
        std::string client_id = "webmail";
    };
    // An empty path is still tried as a file name and a directory fails on reading, hence the two
    // system messages with Linux error numbers. An issuer with another port, another host or a
    // path is refused, as it must match the base jmap URL's origin.
    const Case cases[] = {
        {{{"MAIL_OAUTH_CLIENT_ID", "  webmail  "}}, {}, std::nullopt, "  webmail  "},
        {{{"MAIL_OAUTH_CLIENT_ID", max}}, {}, std::nullopt, max},
        {{{"MAIL_OAUTH_CLIENT_ID", max + "x"}}, {"invalid OAuth client ID"}},
        {{{"MAIL_OAUTH_CLIENT_ID", " \u3000 "}}, {"invalid OAuth client ID"}},
        {{{"MAIL_OAUTH_CLIENT_ID", "\xc3"}},
         {"set MAIL_OAUTH_CLIENT_ID", "environment variable was not valid unicode"}},
        {{{"MAIL_OAUTH_SECRET_FILE", ok_4096}}, {}, max},
        {{{"MAIL_OAUTH_SECRET_FILE", padded}}, {}, " s3cret\t"},
        {{{"MAIL_OAUTH_SECRET_FILE", long_4097}}, {"invalid OAuth client secret"}},
        {{{"MAIL_OAUTH_SECRET_FILE", only_ends}}, {"invalid OAuth client secret"}},
        {{{"MAIL_OAUTH_SECRET_FILE", ""}}, {"No such file or directory (os error 2)"}},
        {{{"MAIL_OAUTH_SECRET_FILE", testing::TempDir()}}, {"Is a directory (os error 21)"}},
        {{{"MAIL_OAUTH_ISSUER", "https://mail.example.com:8443/"}},
         {"issuer must be the same HTTPS origin as JMAP"}},
        {{{"MAIL_OAUTH_ISSUER", "https://mail.example.com/oauth"}},
         {"issuer must be the same HTTPS origin as JMAP"}},
        {{{"MAIL_OAUTH_ISSUER", "https://other.example.com/"}},
         {"issuer must be the same HTTPS origin as JMAP"}},
        {{{"MAIL_OAUTH_ISSUER", "https://mail.example.com/?"}}, {"expected a clean https URL"}},
    };
    for (const auto& c : cases) {
        auto flow = build(c.changes);
        // Uses the first change, so each case needs at least one. Cutting the value to 40
        // characters keeps the 4096-byte ones out of the failure text.
        const std::string label =
            c.changes.begin()->first + "=" + c.changes.begin()->second.substr(0, 40);
        if (!c.error.empty()) {
            ASSERT_FALSE(flow) << label;
            EXPECT_EQ(flow.error().chain(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(flow) << label << ": " << flow.error().joined();
        EXPECT_EQ((*flow)->client_id, c.client_id);
        // An assertion, because the next step dereferences the secret: one expected but absent
        // must stop the test here.
        ASSERT_EQ((*flow)->client_secret.has_value(), c.secret.has_value()) << label;
        if (c.secret) {
            EXPECT_EQ((*flow)->client_secret->view(), *c.secret) << label;
        }
    }
    // Absent and not valid UTF-8 share the outer message and differ in the inner one. For the
    // optional scopes, a value that is not UTF-8 counts as unset instead.
    auto missing = build({}, {"MAIL_OAUTH_CLIENT_ID"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().chain(),
        (std::vector<std::string>{"set MAIL_OAUTH_CLIENT_ID", "environment variable not found"}));
}

TEST_F(FlowFromEnv, IssuerOriginComparedAsTheJmapClientComparesIt) {
    // The same origin however the JMAP URL spells its host and port.
    for (const char* same :
         {"https://mail.example.com:0443/jmap/session", "https://m%61il.Example.com/jmap/session",
          "HTTPS://mail.example.com:443/jmap/session"}) {
        // ":0443" is port 443 written with a leading zero, and "m%61il" is "mail" once the percent
        // escape is decoded.
        jmap = boost::urls::url(same);
        auto flow = build({});
        // error() may only be called on a failed result, so the message asks first.
        EXPECT_TRUE(flow) << same << ": " << (flow ? "" : flow.error().joined());
    }
    // 4430 begins with the digits 443, so comparing the origins by prefix would wrongly let it
    // through.
    jmap = boost::urls::url("https://mail.example.com:4430/jmap/session");
    auto other = build({});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "issuer must be the same HTTPS origin as JMAP");
}

// The host is the same on both sides, so only the scheme, and with it the default port, can cause
// the refusal. As the issuer itself has to be https, no issuer matches such a JMAP URL.
TEST_F(FlowFromEnv, PlainHttpJmapCanNeverPairWithSingleSignOn) {
    jmap = boost::urls::url("http://127.0.0.1/jmap/session");
    auto flow = build({{"MAIL_OAUTH_ISSUER", "https://127.0.0.1/"}});
    ASSERT_FALSE(flow);
    EXPECT_EQ(flow.error().message(), "issuer must be the same HTTPS origin as JMAP");
}

// An entry lives only while its expiry lies after now: "past" and "now" go, "later" stays with one
// nanosecond left.
TEST(FlowPrune, RemovesEntriesWhoseExpiryHasBeenReached) {
    auto clock = std::make_shared<km::ManualClock>();
    tenant::Flow flow({}, clock);
    flow.prune();  // empty table
    // Read once for all three entries. The one-nanosecond margin works because the clock does not
    // run on between here and prune().
    const auto now = clock->now();
    flow.pending.with([&](tenant::Flow::PendingTable& t) {
        t.emplace("past", tenant::Pending{km::SecretString("a"), now - 1s});
        t.emplace("now", tenant::Pending{km::SecretString("b"), now});
        t.emplace("later", tenant::Pending{km::SecretString("c"), now + 1ns});
    });
    flow.prune();
    flow.pending.with([](tenant::Flow::PendingTable& t) {
        // A failed assertion leaves only this lambda, not the whole test.
        ASSERT_EQ(t.size(), 1u);
        EXPECT_TRUE(t.contains("later"));
    });
}

// take() removes the entry it is asked for whether or not it is still live, but returns it only if
// its expiry lies ahead. A second call for the same key therefore finds nothing.
TEST(FlowTake, GivesALiveEntryOnceAndDropsAnExpiredOne) {
    auto clock = std::make_shared<km::ManualClock>();
    tenant::Flow flow({}, clock);
    const auto now = clock->now();
    flow.pending.with([&](tenant::Flow::PendingTable& t) {
        t.emplace("live", tenant::Pending{km::SecretString("v1"), now + 1ns});
        t.emplace("due", tenant::Pending{km::SecretString("v2"), now});
        // Expired a second ago and never asked for, so it shows that take() does not clear other
        // entries on the way; that is left to prune().
        t.emplace("other", tenant::Pending{km::SecretString("v3"), now - 1s});
    });
    auto live = flow.take("live");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->verifier.view(), "v1");
    EXPECT_FALSE(flow.take("live"));
    EXPECT_FALSE(flow.take("due"));  // at its expiry: refused, and removed all the same
    EXPECT_FALSE(flow.take("unknown"));
    // Three entries went in, "live" and "due" were taken out, and the unknown key added none,
    // which leaves one.
    flow.pending.with([](tenant::Flow::PendingTable& t) {
        ASSERT_EQ(t.size(), 1u);  // nothing else touched, expired or not
        EXPECT_TRUE(t.contains("other"));
    });
}
