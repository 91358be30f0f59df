// Single sign-on against the fake mail server as OAuth issuer, over TLS, with
// the gateway in production mode: the start, the callback's checks in order,
// the token exchange and the session it ends in.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "core/audit.hpp"
#include "core/http/upstream_client.hpp"
#include "oauth/callback.hpp"
#include "oauth/form_encoding.hpp"
#include "oauth/handshake_cookie.hpp"
#include "oauth/start.hpp"
#include "support/fake_env.hpp"
#include "support/fake_issuer.hpp"
#include "support/fake_mail_server.hpp"
#include "support/gateway_from_env.hpp"
#include "support/manual_clock.hpp"
#include "support/run_task.hpp"
#include "support/temp_file.hpp"
#include "support/test_ca.hpp"
#include "tenant/gateway.hpp"

namespace km = keldmarch_mail;
namespace oauth = keldmarch_mail::oauth;
using keldmarch_test::FakeIssuer;
using keldmarch_test::FakeMailServer;
using keldmarch_test::RawAnswer;
using keldmarch_test::run_task;
using keldmarch_test::TestCa;
using km::Json;
using km::JsonArray;
using km::JsonObject;
using km::tenant::Gateway;
using namespace std::chrono_literals;

namespace {

// redirect_uri is built from this string while the namespace is initialised, so it has to stay
// above it. The tests also spell the encoded redirect address out as literals, and a change here
// needs the same change there.
const std::string public_origin = "https://mail.example.test";
const std::string redirect_uri = public_origin + "/oauth/callback";
const std::string client_id = "keldmarch webmail";  // a blank, to see it encoded
// The same text answers each refusal in the Stages table, so the browser cannot tell which check
// failed. The tests tell the stages apart by the audit detail instead.
const std::string refusal_body =
    R"({"error":"Sign-in could not be completed. Return to the dashboard and try again."})";

// Joins the newest audit event into "event/outcome/detail", for example "oauth.start/ok/issued
// PKCE challenge". With no events it returns an empty string, so a comparison fails normally
// instead of calling back() on an empty vector.
std::string last_audit() {
    auto events = km::tenant::recent_audit_events();
    if (events.empty()) return "";
    const auto& e = events.back();
    return std::string(e.at("event").as_string()) + "/" + std::string(e.at("outcome").as_string()) +
           "/" + std::string(e.at("detail").as_string());
}

// A record no handler writes, to see that nothing was audited after it.
std::string audit_marker() {
    // The counter lives as long as the process, so two markers never have the same text, and one
    // left by an earlier test or loop round cannot pass for the current one.
    static int n = 0;
    const std::string detail = "marker " + std::to_string(++n);
    km::tenant::audit_event("test.marker", "ok", detail);
    return "test.marker/ok/" + detail;
}

std::string write_secret(const std::string& text) {
    return keldmarch_test::write_temp_file("oauth_client_secret", text);
}

// Also true for an empty string, because nothing outside the digit set is found. Callers therefore
// check the length as well, or compare the whole text that the value was cut from.
bool lower_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What a callback sends: its query and its Cookie headers.
struct Call {
    // Without the leading question mark and already form-encoded; callback() passes it on as it
    // stands.
    std::string query;
    // One Cookie header per element. Two cookies in one element and the same two in separate
    // elements are different requests, and the refusal cases use both.
    std::vector<std::string> cookies;
};

// One started sign-in as the browser sees it.
struct Started {
    // When the start is not answered with 200, this is the one member that start() fills; url and
    // state stay empty.
    km::Answer answer;
    std::string url;    // the authorization URL
    std::string state;  // from the handshake cookie
};

// Holds a TLS mail server, a gateway configured against it and a fake issuer that answers on the
// same server. A test usually calls start(), shapes a Call from good_call() and hands it to
// callback(). The members are public because the lambdas in the two parameter tables reach into
// the fixture from outside.
class OAuthTest : public testing::Test {
  public:
    // One CA serves a whole suite, and the parameterised suites that derive from this fixture each
    // make their own. It has to exist before a fixture object is constructed, since the server
    // member dereferences the pointer in its initialiser.
    static void SetUpTestSuite() { ca = new TestCa(); }
    static void TearDownTestSuite() {
        delete ca;
        ca = nullptr;
    }

    void SetUp() override {
        // build() puts the server's URLs into the gateway's configuration, so the server is
        // started first.
        server.start();
        build();
    }

    // The configured issuer ends in one solidus. The iss variants with none, with two or with a
    // path appended are all derived from this form.
    std::string issuer_url() const { return server.base_url() + "/"; }

    // The scope variable names just "openid", yet the authorization URL is expected to ask for the
    // mail scope in front of it: the gateway adds that one itself.
    km::testing_support::EnvVars production_env() const {
        km::testing_support::EnvVars vars{{"MAIL_PUBLIC_ORIGIN", public_origin},
                                          {"MAIL_ORG_DOMAIN", "example.test"},
                                          {"MAIL_OAUTH_ISSUER", issuer_url()},
                                          {"MAIL_OAUTH_CLIENT_ID", client_id},
                                          {"MAIL_OAUTH_SCOPES", "openid"}};
        // Without a secret the variable is left out altogether, and the gateway then names itself
        // by client_id in the token request. With one, the gateway gets the path of a file, not
        // the secret itself.
        if (secret) vars["MAIL_OAUTH_SECRET_FILE"] = write_secret(*secret);
        return vars;
    }

    // Replaces the gateway and the issuer, with production_env() unless other variables are given.
    // Tests call it again after setting `secret`, since SetUp() has already built a gateway
    // without one. Changes made to the issuer's token before the call are lost with the old
    // issuer, so set_token() belongs after it.
    void build(std::optional<km::testing_support::EnvVars> vars = std::nullopt) {
        issuer.reset();
        g.reset();
        // The client trusts the suite's own CA, which the fake server's certificate needs. The
        // limit of 2000 ms is what the five-second stall in TokenPastTheTimeLimit outlasts;
        // raising it past five seconds would break that case.
        auto client = km::UpstreamClient::create({2000ms, ca->ca_pem()});
        ASSERT_TRUE(client) << client.error().joined();
        auto got = km::testing_support::gateway_from_env(
            *client, boost::urls::url(server.session_url()), "127.0.0.1:8081", {}, {},
            km::testing_support::fake_env(vars ? *vars : production_env()), clock);
        ASSERT_TRUE(got) << got.error().joined();
        g = *got;
        // The issuer is given the same client id, redirect URI and secret as the gateway, so that
        // problems() stays empty when the gateway's token request is right.
        issuer = std::make_unique<FakeIssuer>(server,
                                              FakeIssuer::Client{client_id, redirect_uri, secret});
    }

    // Runs the start handler directly, without an HTTP connection to the gateway, and takes the
    // redirect and the state out of its answer.
    Started start() {
        km::Request r;
        r.method = "POST";
        r.target = r.path = "/api/oauth/start";
        r.body = "{}";
        Started s{run_task(oauth::start(*g, r)), "", ""};
        // A refused start has neither a redirect in its body nor a handshake cookie, so reading on
        // would throw in the JSON lookup. Tests of 404 and 503 answers rely on this early return.
        if (s.answer.status != 200) return s;
        s.url = std::string(boost::json::parse(s.answer.body).at("redirect").as_string());
        const std::string cookie(s.answer.headers.first("set-cookie").value_or(""));
        // The state is what lies between the first equals sign and the first semicolon. In
        // "__Host-keldmarch-oauth=abc; Secure" these are at 22 and 26, which leaves 26 - 22 - 1 =
        // 3 characters, "abc".
        const auto eq = cookie.find('=');
        s.state = cookie.substr(eq + 1, cookie.find(';') - eq - 1);
        // Takes the place of the browser's visit to the authorization URL, so that the issuer
        // knows of this sign-in before the token request arrives.
        issuer->saw_authorization(s.url);
        return s;
    }

    // The callback that the issuer and the browser would send for `s`.
    Call good_call(const Started& s) const {
        // The code and the issuer can hold reserved characters and are encoded; the state is plain
        // hex and needs none. The same state goes into the query and into the cookie, and the
        // callback requires the two to agree.
        return {"state=" + s.state + "&code=" + oauth::form_component(issuer->code()) +
                    "&iss=" + oauth::form_component(issuer_url()),
                {std::string(oauth::handshake_cookie_name) + "=" + s.state}};
    }

    km::Answer callback(const Call& call) {
        km::Request r;
        r.method = "GET";
        r.path = "/oauth/callback";
        r.target = r.path + "?" + call.query;
        r.query = call.query;
        // Adds the headers one by one instead of joining them, so the handler sees as many Cookie
        // headers as the call lists.
        for (const auto& c : call.cookies) r.headers.add("Cookie", c);
        return run_task(oauth::callback(*g, r));
    }

    // The signed-in session that a Set-Cookie value names.
    std::optional<km::tenant::AuthenticatedSession> session_of(std::string_view set_cookie) {
        km::Headers h;
        // Cuts the attributes off, as a browser does: "name=value; HttpOnly; ..." is sent back as
        // "name=value". Without a semicolon, find() gives npos and the whole text is used.
        h.add("Cookie", std::string(set_cookie.substr(0, set_cookie.find(';'))));
        return g->authenticate(h);
    }

    std::size_t token_requests() const {
        std::size_t n = 0;
        // Adds the comparison as 0 or 1. The count covers the requests the server still holds, so
        // a test that wants one callback's share calls clear_requests() first.
        for (const auto& r : server.requests()) n += r.path == "/auth/token";
        return n;
    }

    // Changes one member of the issuer's current token answer and keeps the others, so a case
    // differs from a good answer in a single point. The value can have any JSON type, which is how
    // wrong types get in.
    void set_token(const std::string& member, Json value) {
        auto token = issuer->token();
        token[member] = std::move(value);
        issuer->set_token(std::move(token));
    }
    void drop_token(const std::string& member) {
        auto token = issuer->token();
        token.erase(member);
        issuer->set_token(std::move(token));
    }

    static inline TestCa* ca = nullptr;
    FakeMailServer server{*ca};
    // Shared with the gateway, so advancing it ages pending sign-ins and sessions without
    // sleeping. build() keeps the same clock, and its time runs on through a test.
    std::shared_ptr<km::ManualClock> clock = std::make_shared<km::ManualClock>();
    // Empty for a client without a secret. build() reads it both for the gateway's environment and
    // for the issuer.
    std::optional<std::string> secret;
    std::shared_ptr<Gateway> g;  // after the server: its client goes first
    std::unique_ptr<FakeIssuer> issuer;
};

// The two cookies are the new session and the removal of the handshake cookie, in that order.
// These are non-fatal checks, so a caller that goes on to read the cookies by index guards that
// itself.
void expect_signed_in(const km::Answer& a) {
    EXPECT_EQ(a.status, 303u) << a.body;
    EXPECT_EQ(a.headers.first("location"), "/");
    EXPECT_EQ(a.headers.count("set-cookie"), 2u);
    EXPECT_EQ(a.body, "");
}

}  // namespace

TEST_F(OAuthTest, CompleteSignInEndsSignedIn) {
    issuer->set_code("c0de/+= x");  // reserved characters on both legs
    const Started s = start();
    ASSERT_EQ(s.answer.status, 200u);
    EXPECT_EQ(last_audit(), "oauth.start/ok/issued PKCE challenge");
    EXPECT_EQ(server.request_count(), 0u);  // the start talks to nobody

    // The authorization URL: the endpoint, then the seven pairs in order.
    const std::string prefix = server.base_url() + "/login?";
    // Fatal, because the form is parsed from what follows the prefix, and with another prefix the
    // cut would fall in the wrong place.
    ASSERT_TRUE(s.url.starts_with(prefix)) << s.url;
    const auto pairs = FakeIssuer::parse_form(s.url.substr(prefix.size()));
    ASSERT_EQ(pairs.size(), 7u);
    // Counting from zero: response_type, client_id, redirect_uri, scope, state, code_challenge,
    // code_challenge_method. Index 5 is the challenge.
    const std::string challenge = pairs[5].second;
    // State and challenge differ from run to run and are put in from the answer. The rest is
    // literal text, which fixes the order of the pairs and the encoding: a blank becomes a plus
    // sign, a colon %3A and a solidus %2F.
    EXPECT_EQ(s.url, prefix +
                         "response_type=code&client_id=keldmarch+webmail"
                         "&redirect_uri=https%3A%2F%2Fmail.example.test%2Foauth%2Fcallback"
                         "&scope=urn%3Aietf%3Aparams%3Aoauth%3Ascope%3Amail+openid&state=" +
                         s.state + "&code_challenge=" + challenge + "&code_challenge_method=S256");
    EXPECT_EQ(s.state.size(), 32u);
    EXPECT_TRUE(lower_hex(s.state));
    // A SHA-256 digest has 32 bytes, or 256 bits. At six bits a character that takes 43 base64url
    // characters without padding.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Lax and not Strict, because the callback is a navigation that comes from the issuer's site,
    // and a browser would hold a Strict cookie back. The __Host- prefix obliges the cookie to be
    // Secure, to have the path "/" and to name no domain. The 300 seconds match the life of the
    // pending sign-in, which the Expired case reaches.
    EXPECT_EQ(
        s.answer.headers.all("set-cookie"),
        std::vector<std::string_view>{"__Host-keldmarch-oauth=" + s.state +
                                      "; Secure; HttpOnly; SameSite=Lax; Path=/; Max-Age=300"});
    EXPECT_EQ(s.answer.headers.first("content-type"), "application/json");

    const km::Answer a = callback(good_call(s));
    expect_signed_in(a);
    EXPECT_EQ(issuer->problems(), std::vector<std::string>{});
    const auto cookies = a.headers.all("set-cookie");
    ASSERT_EQ(cookies.size(), 2u);
    const std::string session_cookie(cookies[0]);
    ASSERT_TRUE(session_cookie.starts_with("__Host-keldmarch-session=")) << session_cookie;
    // The prefix "__Host-keldmarch-session=" is 25 characters long, and the 32 after it are the
    // session id. If the id were shorter, the cut would take in the semicolon and fail the hex
    // check.
    const std::string id = session_cookie.substr(25, 32);
    EXPECT_TRUE(lower_hex(id));
    EXPECT_EQ(session_cookie, "__Host-keldmarch-session=" + id +
                                  "; HttpOnly; SameSite=Strict; Path=/; Max-Age=1200; Secure");
    // The same name and path as the cookie set at the start, now with no value and an age of 0,
    // which makes the browser delete it.
    EXPECT_EQ(cookies[1],
              "__Host-keldmarch-oauth=; Secure; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
    EXPECT_EQ(last_audit(), "auth.session_issue/ok/delegated session created");

    // Upstream: the token request, then the session and the identities with the token.
    const auto sent = server.requests();
    // Fatal, because the checks below index the three requests. The order is fixed too: the token
    // has to be there before the two mail server requests can carry it.
    ASSERT_EQ(sent.size(), 3u);
    const std::string verifier = issuer->last_verifier();
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_TRUE(lower_hex(verifier));
    // Ties both legs together: the verifier in the token request hashes to the challenge in the
    // authorization URL, so the gateway kept the right one with the pending sign-in between start
    // and callback.
    EXPECT_EQ(FakeIssuer::s256(verifier), challenge);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/auth/token");
    // The code "c0de/+= x" arrived encoded in the callback's query, was decoded there and is
    // encoded anew here: solidus to %2F, plus to %2B, equals sign to %3D and blank to a plus sign.
    // Sending it on undecoded would turn the percent signs into %25.
    EXPECT_EQ(sent[0].body,
              "grant_type=authorization_code"
              "&redirect_uri=https%3A%2F%2Fmail.example.test%2Foauth%2Fcallback"
              "&code=c0de%2F%2B%3D+x&code_verifier=" +
                  verifier + "&client_id=keldmarch+webmail");
    EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
    // A client without a secret identifies itself by client_id in the body alone.
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_EQ(sent[1].path, "/jmap/session");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer at-0123456789");
    EXPECT_EQ(sent[2].path, "/jmap/api");
    EXPECT_EQ(sent[2].header("authorization"), "Bearer at-0123456789");
    // Compared as text, so the order of the keys counts, with methodCalls before using. The
    // account id is the one the session resource named, which is why the session has to be fetched
    // first.
    EXPECT_EQ(sent[2].body, R"({"methodCalls":[["Identity/get",{"accountId":"acc1"},"i"]],"using":)"
                            R"(["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail",)"
                            R"("urn:ietf:params:jmap:submission"]})");

    // Presents the cookie as the browser would on its next request. This shows that the id names a
    // live session holding the access token as a bearer credential, not merely that a well-formed
    // cookie was set.
    const auto signed_in = session_of(session_cookie);
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->app->login_address, "user@example.test");
    EXPECT_EQ(signed_in->app->credential.kind(), km::Credential::Kind::Bearer);
    EXPECT_EQ(signed_in->app->credential.secret_text(), "at-0123456789");
}

TEST_F(OAuthTest, ClientSecretGoesAsBasicAuthorizationInsteadOfClientId) {
    // The colon inside the secret shows that the secret is taken as it is: a Basic pair is split
    // at its first colon, so a colon is allowed in the secret but not in the id.
    secret = "s3cret:with colon";
    build();
    const Started s = start();
    expect_signed_in(callback(good_call(s)));
    EXPECT_EQ(issuer->problems(), std::vector<std::string>{});
    const auto sent = server.requests();
    ASSERT_FALSE(sent.empty());
    // The body ends with the verifier. With a secret the client_id pair is left out, because the
    // Authorization header already names the client.
    EXPECT_EQ(sent[0].body,
              "grant_type=authorization_code"
              "&redirect_uri=https%3A%2F%2Fmail.example.test%2Foauth%2Fcallback"
              "&code=auth-code&code_verifier=" +
                  issuer->last_verifier());
    // The id with its blank and the secret with its colon go into base64 unchanged, without form
    // encoding first.
    EXPECT_EQ(sent[0].header("authorization"),
              "Basic " + FakeIssuer::base64(client_id + ":" + *secret));
}

// --- refusals, in the order the callback checks them -----------------------

struct Refusal {
    // Becomes the last part of the test's name, so it has to be unique within the table and made
    // of letters and digits.
    const char* name;
    // Runs after a good callback has been prepared, and spoils one thing about it: the query, the
    // cookies, the clock, the issuer's answer or the mail server's.
    std::function<void(OAuthTest&, const Started&, Call&)> change;
    const char* detail;
    bool consumes;        // the pending sign-in is gone afterwards
    bool asks_for_token;  // the token endpoint was called
};

// Takes one row of the table per test, with a fresh server, gateway and clock each time, so no row
// depends on what another one consumed.
class CallbackRefusal : public OAuthTest, public testing::WithParamInterface<Refusal> {};

TEST_P(CallbackRefusal, AnswersTheRefusalAndAuditsTheStage) {
    const Started s = start();
    Call call = good_call(s);
    GetParam().change(*this, s, call);
    // After the change and not before it: Replayed completes a whole sign-in inside its change,
    // and that token request must not count towards the refused callback.
    server.clear_requests();

    const km::Answer a = callback(call);
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.body, refusal_body);
    // Not even a removal of the handshake cookie is sent. Otherwise a forged callback could make
    // the browser lose the cookie of a sign-in that is still pending.
    EXPECT_EQ(a.headers.count("set-cookie"), 0u);
    EXPECT_EQ(last_audit(), std::string("oauth.callback/denied/") + GetParam().detail);
    EXPECT_EQ(token_requests(), GetParam().asks_for_token ? 1u : 0u);

    // The browser's own sign-in either still completes or is gone for good.
    server.clear_scripts();
    // A case may have left an altered token or raw answer in the old issuer. A new one starts from
    // the defaults, so the result of the retry hangs on whether the pending sign-in still exists.
    issuer =
        std::make_unique<FakeIssuer>(server, FakeIssuer::Client{client_id, redirect_uri, secret});
    // The new issuer did not see the start and has to be shown the authorization URL again before
    // it can judge the token request.
    issuer->saw_authorization(s.url);
    const km::Answer retry = callback(good_call(s));
    // A consumed sign-in fails at the state check even though this second callback is faultless.
    // Refusals before the state is matched leave the sign-in alone, so a stray or forged callback
    // cannot end it; from the match onwards, a sign-in gets one attempt.
    if (GetParam().consumes) {
        EXPECT_EQ(retry.status, 401u);
        EXPECT_EQ(last_audit(), "oauth.callback/denied/state");
    } else {
        expect_signed_in(retry);
    }
}

namespace {

void with_query(Call& c, const std::string& query) {
    c.query = query;
}
// Puts the code in unencoded, which works because the issuer's default, "auth-code", has no
// reserved characters.
std::string with_iss(OAuthTest& t, const Started& s, const std::string& iss) {
    return "state=" + s.state + "&code=" + t.issuer->code() + "&iss=" + oauth::form_component(iss);
}
// Returns a function with the signature of both tables' change member. The member and the value
// are captured by copy, because the table keeps the function long after the arguments are gone.
auto token_member(std::string member, Json value) {
    return [member, value](OAuthTest& t, const Started&, Call&) { t.set_token(member, value); };
}
// Replaces the issuer's whole answer, for texts that a JSON object in memory cannot express: a
// repeated member, a second document or a number such as 3600.0. It also sets the status. 400 and
// 503 end as "token response", but a 302 is not an error status: it is not followed, its HTML body
// is read as the token, and the result is "token shape".
auto raw_token(int status, std::string body) {
    return [status, body](OAuthTest& t, const Started&, Call&) {
        t.issuer->set_raw(keldmarch_test::json_answer(status, body));
    };
}
const std::string cookie_name(oauth::handshake_cookie_name);

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stages, CallbackRefusal,
                         testing::
                             Values(Refusal{"NoState",
                                            [](OAuthTest& t, const Started&, Call& c) {
                                                // Without a state there is nothing to look up, so
                                                // the pending sign-in survives. NoCode further down
                                                // has the same detail but consumes, because there
                                                // the state has already matched.
                                                with_query(c, "code=" + t.issuer->code());
                                            },
                                            "missing state or code", false, false},
                                    Refusal{"StateOf31Bytes",
                                            [](OAuthTest& t, const Started& s, Call& c) {
                                                // Query and cookie are shortened alike, so they
                                                // still agree and a mismatch between them cannot be
                                                // the cause of the refusal.
                                                with_query(c, "state=" + s.state.substr(1) +
                                                                  "&code=" + t.issuer->code());
                                                c.cookies = {cookie_name + "=" + s.state.substr(1)};
                                            },
                                            "state", false, false},
                                    Refusal{"StateOf33Bytes",
                                            [](OAuthTest& t, const Started& s, Call& c) {
                                                // The zero in front of "&code=" is the 33rd
                                                // character of the state, and the cookie gets the
                                                // same one.
                                                with_query(c, "state=" + s.state +
                                                                  "0&code=" + t.issuer->code());
                                                c.cookies = {cookie_name + "=" + s.state + "0"};
                                            },
                                            "state", false, false},
                                    Refusal{
                                        "NoHandshakeCookie",
                                        [](OAuthTest&, const Started&, Call& c) { c.cookies = {}; },
                                        "state", false, false},
                                    Refusal{"OtherHandshakeValue",
                                            [](OAuthTest&, const Started&, Call& c) {
                                                // Has the right length and alphabet, so a check of
                                                // the form alone would let it through. It has to be
                                                // compared with the state in the query.
                                                c.cookies = {cookie_name +
                                                             "=0123456789abcdef0123456789abcdef"};
                                            },
                                            "state", false, false},
                                    Refusal{"HandshakeTwiceInOneHeader",
                                            [](OAuthTest&, const Started& s, Call& c) {
                                                // Both copies hold the right value. Finding the name
                                                // twice is refused in itself, since the gateway does
                                                // not choose between two cookies of one name.
                                                c.cookies = {cookie_name + "=" + s.state + "; " +
                                                             cookie_name + "=" + s.state};
                                            },
                                            "state", false, false},
                                    Refusal{"HandshakeInTwoHeaders",
                                            [](OAuthTest&, const Started& s, Call& c) {
                                                // The same rule across headers: the copies are
                                                // counted over both Cookie headers, not within one
                                                // header at a time.
                                                c.cookies = {cookie_name + "=" + s.state,
                                                             "a=b; " + cookie_name + "=" + s.state};
                                            },
                                            "state", false, false},
                                    Refusal{"HandshakeInHeaderWithNonAscii",
                                            [](OAuthTest&, const Started& s, Call& c) {
                                                // The handshake cookie is right here. The two bytes
                                                // of the accented letter belong to another cookie,
                                                // yet they spoil the header that both share.
                                                c.cookies = {cookie_name + "=" + s.state +
                                                             "; name=caf\xC3\xA9"};
                                            },
                                            "state", false, false},
                                    Refusal{"HandshakeNameWithBlankBeforeEquals",
                                            [](OAuthTest&, const Started& s, Call& c) {
                                                // A blank before the equals sign is not trimmed from
                                                // the name. Blanks around the whole piece are, as
                                                // OtherCookiesAndBlanksAroundThePiece shows.
                                                c.cookies = {cookie_name + " =" + s.state};
                                            },
                                            "state", false, false},
                                    Refusal{"Expired",
                                            [](OAuthTest& t, const Started&, Call&) {
                                                // Exactly the lifetime: at 300 seconds the sign-in
                                                // already counts as expired. The retry happens at
                                                // the same time on the clock and is refused as well.
                                                t.clock->advance(300s);
                                            },
                                            "state", true, false},
                                    Refusal{"Replayed",
                                            [](OAuthTest& t, const Started&, Call& c) {
                                                // The first use succeeds and takes the pending
                                                // sign-in with it, so the identical second callback
                                                // finds no state.
                                                expect_signed_in(t.callback(c));
                                            },
                                            "state", true, false},
                                    Refusal{"IssuerErrorEmpty",
                                            [](OAuthTest&, const Started&, Call& c) {
                                                // The presence of the parameter decides, not its
                                                // value. The code next to it is good but is not
                                                // used.
                                                c.query += "&error=";
                                            },
                                            "issuer", true, false},
                                    Refusal{"IssuerErrorDenied",
                                            [](OAuthTest&, const Started&, Call& c) {
                                                c.query += "&error=access_denied";
                                            },
                                            "issuer", true, false},
                                    Refusal{"IssSchemeInCapitals",
                                            [](OAuthTest& t, const Started& s, Call& c) {
                                                std::string iss = t.issuer_url();
                                                // Overwrites the five letters of "https". The host
                                                // and port are still right, so the refusal shows
                                                // that the scheme is compared with regard to case.
                                                iss.replace(0, 5, "HTTPS");
                                                with_query(c, with_iss(t, s, iss));
                                            },
                                            "issuer", true, false},
                                    Refusal{"IssOtherPort",
                                            [](OAuthTest& t, const Started& s, Call& c) {
                                                with_query(c,
                                                           with_iss(t, s, "https://127.0.0.1:1/"));
                                            },
                                            "issuer", true, false},
                                    Refusal{"IssWithPath",
                                            [](OAuthTest& t, const Started& s, Call& c) {
                                                with_query(
                                                    c, with_iss(t, s, t.issuer_url() + "realm"));
                                            },
                                            "issuer", true, false},
                                    Refusal{"IssWithBareQuery",
                                            [](OAuthTest& t, const Started& s, Call& c) {
                                                // Ends in "/?", an empty query. Only final solidi
                                                // are overlooked when the issuer is compared; a lone
                                                // question mark is a difference.
                                                with_query(c, with_iss(t, s, t.issuer_url() + "?"));
                                            },
                                            "issuer", true, false},
                                    Refusal{"NoCode",
                                            [](OAuthTest&, const Started& s, Call& c) {
                                                with_query(c, "state=" + s.state);
                                            },
                                            "missing state or code", true, false},
                                    Refusal{"EmptyCode",
                                            [](OAuthTest&, const Started& s, Call& c) {
                                                with_query(c, "state=" + s.state + "&code=");
                                            },
                                            "missing state or code", true, false},
                                    Refusal{"CodeOf4097Bytes",
                                            [](OAuthTest&, const Started& s, Call& c) {
                                                // One byte over the limit; CodeOf4096Bytes in the
                                                // accepted variants covers the limit itself. The
                                                // refusal comes before the token request, so the
                                                // issuer is not asked.
                                                with_query(c, "state=" + s.state + "&code=" +
                                                                  std::string(4097, 'c'));
                                            },
                                            "missing state or code", true, false},
                                    Refusal{"TokenTransport",
                                            [](OAuthTest& t, const Started&, Call&) {
                                                // This case and the next two fail below HTTP, so
                                                // there is no status to judge. The request did reach
                                                // the server, which is why it still counts as asked.
                                                t.server.fault("/auth/token",
                                                               {keldmarch_test::Fault::Kind::Cut});
                                            },
                                            "token transport", true, true},
                                    Refusal{"TokenConnectionClosedUnanswered",
                                            [](OAuthTest& t, const Started&, Call&) {
                                                t.server.fault("/auth/token",
                                                               {keldmarch_test::Fault::Kind::Drop});
                                            },
                                            "token transport", true, true},
                                    Refusal{"TokenPastTheTimeLimit",
                                            [](OAuthTest& t, const Started&, Call&) {
                                                // Five seconds outlast the client's limit of 2000
                                                // ms, so the gateway gives up before the server
                                                // answers.
                                                t.server.fault("/auth/token",
                                                               {keldmarch_test::Fault::Kind::Stall,
                                                                std::chrono::seconds(5)});
                                            },
                                            "token transport", true, true},
                                    Refusal{"TokenStatus400",
                                            raw_token(400, R"({"error":"invalid_grant"})"),
                                            "token response", true, true},
                                    Refusal{"TokenStatus503", raw_token(503, "down"),
                                            "token response", true, true},
                                    Refusal{"Token302NotFollowed",
                                            raw_token(302, "<html>moved</html>"), "token shape",
                                            true, true},
                                    Refusal{"TokenNotJson", raw_token(200, "access_token=x"),
                                            "token shape", true, true},
                                    Refusal{"TokenTwoDocuments",
                                            raw_token(
                                                200,
                                                R"({"access_token":"a","token_type":"bearer","expires_in":60} {})"),
                                            "token shape", true, true},
                                    Refusal{
                                        "TokenMemberTwice",
                                        raw_token(
                                            200,
                                            R"({"access_token":"a","token_type":"bearer","expires_in":60,)"
                                            R"("expires_in":60})"),
                                        "token shape", true, true},
                                    Refusal{
                                        "ExpiresInMissing",
                                        [](OAuthTest& t, const Started&, Call&) {
                                            // The lifetime is required and has to be an unsigned
                                            // 64-bit integer. A string, 3600.0, 1e30, -60 and
                                            // 18446744073709551616, which is 2^64, all fail as
                                            // "token shape". A 9 has the right shape but is too
                                            // short a lifetime and fails one stage later as
                                            // "token"; 10 is the least that is accepted.
                                            t.drop_token("expires_in");
                                        },
                                        "token shape", true, true},
                                    Refusal{"ExpiresInString", token_member("expires_in", "3600"),
                                            "token shape", true, true},
                                    Refusal{"ExpiresInFraction",
                                            raw_token(
                                                200, R"({"access_token":"a","token_type":"bearer",)"
                                                     R"("expires_in":3600.0})"),
                                            "token shape", true, true},
                                    Refusal{"ExpiresInExponent",
                                            raw_token(
                                                200, R"({"access_token":"a","token_type":"bearer",)"
                                                     R"("expires_in":1e30})"),
                                            "token shape", true, true},
                                    Refusal{
                                        "ExpiresInBeyond64Bits",
                                        raw_token(200,
                                                  R"({"access_token":"a","token_type":"bearer",)"
                                                  R"("expires_in":18446744073709551616})"),
                                        "token shape", true, true},
                                    Refusal{"ExpiresInNegative", token_member("expires_in", -60),
                                            "token shape", true, true},
                                    Refusal{"ArrayOfThree",
                                            raw_token(200, R"(["a","bearer",3600])"), "token shape",
                                            true, true},
                                    Refusal{"TokenTypeMac", token_member("token_type", "mac"),
                                            "token", true, true},
                                    Refusal{"TokenTypeWithBlank",
                                            token_member("token_type", "bearer "), "token", true,
                                            true},
                                    Refusal{"ExpiresIn9", token_member("expires_in", 9), "token",
                                            true, true},
                                    Refusal{"AccessTokenEmpty", token_member("access_token", ""),
                                            "token", true, true},
                                    Refusal{
                                        "AccessTokenOf8193Bytes",
                                        token_member("access_token", Json(std::string(8193, 't'))),
                                        "token", true, true},
                                    Refusal{"ScopeContactsOnly",
                                            token_member("scope",
                                                         "urn:ietf:params:oauth:scope:contacts"),
                                            "token", true, true},
                                    Refusal{
                                        "ScopeMailInCapitals",
                                        token_member("scope", "URN:IETF:PARAMS:OAUTH:SCOPE:MAIL"),
                                        "token", true, true},
                                    Refusal{"ScopeEmpty", token_member("scope", " "), "token", true,
                                            true},
                                    Refusal{"MailboxOutsideDomain",
                                            [](OAuthTest& t, const Started&, Call&) {
                                                // None of the three identities will do: the first is
                                                // in another domain, the second in a subdomain,
                                                // which does not count as the domain itself, and the
                                                // third is no string. The token was good, so this
                                                // refusal comes after the token request.
                                                t.server.on_method(
                                                    "Identity/get",
                                                    [](const Json&, const std::string&) {
                                                        return Json{
                                                            {"accountId", "acc1"},
                                                            {"list",
                                                             JsonArray{
                                                                 JsonObject{
                                                                     {"email", "u@other.example"}},
                                                                 JsonObject{{"email",
                                                                             "u@sub.example.test"}},
                                                                 JsonObject{{"email", 7}}}}};
                                                    });
                                            },
                                            "mailbox identity", true, true},
                                    Refusal{"IdentitiesMissing",
                                            [](OAuthTest& t, const Started&, Call&) {
                                                t.server.on_method(
                                                    "Identity/get",
                                                    [](const Json&, const std::string&) {
                                                        // An answer without a list is refused like one
                                                        // without a usable address.
                                                        return Json{{"accountId", "acc1"}};
                                                    });
                                            },
                                            "mailbox identity", true, true},
                                    Refusal{"SessionResourceFails",
                                            [](OAuthTest& t, const Started&, Call&) {
                                                // The token has already been obtained when the
                                                // session resource is fetched, so a failure there
                                                // has the detail of the identity stage and not of a
                                                // token stage.
                                                t.server.set_session_status(500);
                                            },
                                            "mailbox identity", true, true},
                                    Refusal{"SessionResourceCut",
                                            [](OAuthTest& t, const Started&, Call&) {
                                                t.server.fault("/jmap/session",
                                                               {keldmarch_test::Fault::Kind::Cut});
                                            },
                                            "mailbox identity", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- accepted variants -------------------------------------------------------

struct Accepted {
    const char* name;
    // The same signature as in Refusal, so token_member and raw_token serve both tables.
    std::function<void(OAuthTest&, const Started&, Call&)> change;
};

// These variants mark the near side of the limits that the refusals test from the far side. The
// token type is compared without regard to case. A scope that is absent or null passes, while one
// that is present has to contain the mail or the full scope, split at tabs and line feeds as well
// as blanks. An array is read by position and needs its fourth place, for the scope, even if that
// is null.
class CallbackAccepts : public OAuthTest, public testing::WithParamInterface<Accepted> {};

TEST_P(CallbackAccepts, SignsIn) {
    const Started s = start();
    Call call = good_call(s);
    GetParam().change(*this, s, call);
    expect_signed_in(callback(call));
    // A finished sign-in alone would not show that the token request was well formed; the issuer
    // records its objections separately.
    EXPECT_EQ(issuer->problems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Variants, CallbackAccepts,
    testing::Values(
        Accepted{"NoIss",
                 [](OAuthTest& t, const Started& s, Call& c) {
                     // The iss parameter may be missing, but when it is given it has to match the
                     // configured issuer.
                     c.query = "state=" + s.state + "&code=" + t.issuer->code();
                 }},
        Accepted{"IssWithoutFinalSolidus",
                 [](OAuthTest& t, const Started& s, Call& c) {
                     // The configured issuer ends in a solidus and this one does not. Together
                     // with the next case it shows that final solidi are ignored, however many of
                     // the two forms differ by.
                     c.query = with_iss(t, s, t.server.base_url());
                 }},
        Accepted{"IssWithTwoFinalSolidi",
                 [](OAuthTest& t, const Started& s, Call& c) {
                     c.query = with_iss(t, s, t.issuer_url() + "/");
                 }},
        Accepted{"OtherCookiesAndBlanksAroundThePiece",
                 [](OAuthTest&, const Started& s, Call& c) {
                     // Three blanks before the piece and one after it are trimmed, and the other
                     // cookies in the header are passed over.
                     c.cookies = {"theme=dark;   " + cookie_name + "=" + s.state + " ; x=1"};
                 }},
        Accepted{"CodeOf4096Bytes",
                 [](OAuthTest& t, const Started& s, Call& c) {
                     // The issuer must know the long code before the query is built from it. The
                     // query that good_call() made still holds the old code, so it is written
                     // anew.
                     t.issuer->set_code(std::string(4096, 'c'));
                     c.query = "state=" + s.state + "&code=" + t.issuer->code();
                 }},
        Accepted{"BearerInMixedCase", token_member("token_type", "bEaReR")},
        Accepted{"ExpiresIn10", token_member("expires_in", 10)},
        Accepted{"ScopeNull", token_member("scope", nullptr)},
        Accepted{"ScopeAbsent", [](OAuthTest& t, const Started&, Call&) { t.drop_token("scope"); }},
        Accepted{"ScopeSplitAtTab",
                 token_member("scope", "openid\turn:ietf:params:oauth:scope:mail")},
        Accepted{"ScopeSplitAtLineFeed",
                 token_member("scope", "openid\nurn:ietf:params:oauth:scope:mail")},
        Accepted{"ScopeFullAlone", token_member("scope", "urn:stalwart:oauth:scope:full")},
        Accepted{"TokenAsArrayOfFour", raw_token(200, R"(["at-1","bearer",3600,null])")},
        Accepted{"RefreshTokenIgnored", token_member("refresh_token", "rt")}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the mailbox address -----------------------------------------------------

TEST_F(OAuthTest, MailboxAddressPrefersTheSessionUserNameAndKeepsTheIdentitySpelling) {
    // In order: an address outside the domain, the first one inside it, and a second one inside it
    // with the domain in capitals. The order matters, because the first usable address is the
    // fallback.
    server.on_method("Identity/get", [](const Json&, const std::string&) {
        return Json{{"accountId", "acc1"},
                    {"list", JsonArray{JsonObject{{"email", "boss@other.example"}},
                                       JsonObject{{"email", "First.User@example.test"}},
                                       JsonObject{{"email", "second@EXAMPLE.test"}}}}};
    });
    struct Case {
        std::optional<std::string> username;
        std::string chosen;
    };
    for (const Case& c : {Case{"SECOND@example.test", "second@EXAMPLE.test"},
                          Case{"nobody@example.test", "First.User@example.test"},
                          Case{std::nullopt, "First.User@example.test"}}) {
        // A copy of the default for each round, so the user name set or erased in one round does
        // not carry over to the next.
        JsonObject resource = server.default_session().as_object();
        if (c.username) {
            resource["username"] = *c.username;
        } else {
            resource.erase("username");
        }
        server.set_session(resource);
        const km::Answer a = callback(good_call(start()));
        expect_signed_in(a);
        const auto signed_in = session_of(a.headers.all("set-cookie").at(0));
        ASSERT_TRUE(signed_in);
        EXPECT_EQ(signed_in->app->login_address, c.chosen) << c.username.value_or("(none)");
    }
}

// --- capacity and lifetimes --------------------------------------------------

TEST_F(OAuthTest, The97thPendingSignInIsRefusedUntilOneExpires) {
    // 20 starts per minute pass the sign-in window; the clock moves on after
    // every 20 so that 96 fit within the 300 seconds of the first.
    std::vector<Started> started;
    for (int i = 0; i < 96; ++i) {
        // The clock moves at i = 20, 40, 60 and 80, four times 60 s. The last 16 starts happen at
        // 240 s, when the first 20 still have 60 s to live.
        if (i > 0 && i % 20 == 0) clock->advance(60s);
        started.push_back(start());
        ASSERT_EQ(started.back().answer.status, 200u) << i;
    }
    // t = 240 s: the 97th.
    const Started busy = start();
    EXPECT_EQ(busy.answer.status, 503u);
    EXPECT_EQ(busy.answer.body, R"({"error":"Sign-in is busy."})");
    EXPECT_EQ(busy.answer.headers.count("set-cookie"), 0u);
    EXPECT_EQ(last_audit(), "oauth.start/busy/pending OAuth capacity reached");

    // At 300 s the first 20 have expired; the next start prunes them.
    clock->advance(60s);
    // The first 20 are now exactly 300 s old. The callback below uses the last of the 96, which is
    // 60 s old and unaffected by the pruning.
    EXPECT_EQ(start().answer.status, 200u);
    // 96 - 20 expired + 1 new = 77. The refused start left no record behind.
    EXPECT_EQ(g->flow->pending.with([](auto& table) { return table.size(); }), 77u);
    // A pending sign-in that is still live completes.
    expect_signed_in(callback(good_call(started.back())));
}

TEST_F(OAuthTest, ExpiresIn10GivesASessionOfFiveSeconds) {
    // Ten seconds is the shortest lifetime the gateway accepts, and the session made from it is
    // shorter than the token's own life.
    set_token("expires_in", 10);
    const km::Answer a = callback(good_call(start()));
    expect_signed_in(a);
    const std::string cookie(a.headers.all("set-cookie").at(0));
    EXPECT_TRUE(cookie.ends_with("; Max-Age=5; Secure")) << cookie;
    // The use at 4999 ms does not prolong the session: one millisecond later, at exactly 5 s, it
    // is over. Sliding renewal stops at the end that the token's lifetime sets.
    clock->advance(4999ms);
    EXPECT_TRUE(session_of(cookie));
    clock->advance(1ms);
    EXPECT_FALSE(session_of(cookie));
}

TEST_F(OAuthTest, HugeExpiresInSaturatesInsteadOfWrapping) {
    // 2^64 - 1, the largest value that passes the shape check. Adding it to the current time in 64
    // bits would wrap round to a moment in the past and end the session at once.
    set_token("expires_in", std::numeric_limits<std::uint64_t>::max());
    const km::Answer a = callback(good_call(start()));
    expect_signed_in(a);
    const std::string cookie(a.headers.all("set-cookie").at(0));
    EXPECT_TRUE(cookie.ends_with("; Max-Age=1200; Secure")) << cookie;
    // Live now and after a long idle-free use; the table stays usable.
    const auto now = session_of(cookie);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->remaining_secs, 1200u);
    // The session lives for 1200 s from its last use. The use at 1000 s moves its end to 2200 s,
    // so it is still live at 2199 s, which it would not be without that use.
    clock->advance(1000s);
    ASSERT_TRUE(session_of(cookie));
    clock->advance(1199s);
    EXPECT_TRUE(session_of(cookie));  // slid at 1000 s
    set_token("expires_in", 3600);
    expect_signed_in(callback(good_call(start())));
    // Both sessions have to survive. An end that had wrapped round would make the first look
    // expired, and it would be removed here.
    g->prune();
    EXPECT_EQ(g->active_session_count(), 2u);
}

// --- MAIL_DEBUG --------------------------------------------------------------

TEST_F(OAuthTest, DebugLinesNameTheCauseButNoSecret) {
    secret = "client-secret-value";
    build();
    // After build(), since the issuer that existed before it is gone. The value is distinctive so
    // that a search of the output cannot hit it by chance.
    set_token("access_token", "very-secret-access-token");
    // Set in the environment of the process itself, not in the variables given to the gateway, so
    // it has to be unset again for the tests that follow.
    ASSERT_EQ(setenv("MAIL_DEBUG", "1", 1), 0);
    testing::internal::CaptureStderr();

    issuer->set_raw(keldmarch_test::json_answer(400, R"({"error":"invalid_grant"})"));
    const Started first = start();
    EXPECT_EQ(callback(good_call(first)).status, 401u);
    // Read at once, because the next token request replaces the last verifier.
    const std::string first_verifier = issuer->last_verifier();
    // Takes the raw 400 away, so the issuer answers from its token again and the change to
    // token_type has an effect.
    issuer->set_raw(std::nullopt);
    set_token("token_type", "mac");
    EXPECT_EQ(callback(good_call(start())).status, 401u);
    set_token("token_type", "bearer");
    // A sign-in that succeeds is included, so that the output of the good path is searched for
    // secrets too.
    expect_signed_in(callback(good_call(start())));
    const Started last = start();
    // A right state with no cookie at all stops at the state check, before a token request, so
    // last_verifier() below is still that of the successful sign-in.
    EXPECT_EQ(callback({"state=" + last.state, {}}).status, 401u);

    const std::string err = testing::internal::GetCapturedStderr();
    // Before the checks, because the fatal one in the loop could leave the test early with the
    // variable still set.
    unsetenv("MAIL_DEBUG");
    EXPECT_NE(
        err.find("OAuth token response: HTTP status client error (400 Bad Request) for url (" +
                 server.base_url() + "/auth/token)\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("OAuth token: missing scope, invalid scheme or expired\n"),
              std::string::npos);
    EXPECT_NE(err.find("OAuth state: browser cookie missing or mismatched\n"), std::string::npos);
    for (const std::string& hidden :
         {std::string("very-secret-access-token"), std::string("client-secret-value"),
          first_verifier, issuer->last_verifier()}) {
        // An empty string is found in any text, so a verifier that was not recorded would look
        // like a leaked secret. This check names the real cause.
        ASSERT_FALSE(hidden.empty());
        EXPECT_EQ(err.find(hidden), std::string::npos) << hidden;
    }
}

// --- local modes ---------------------------------------------------------------

TEST_F(OAuthTest, LocalModesAnswer404AndCountNothing) {
    const std::string password_file = write_secret("pw\n");
    // Two configurations without an issuer: one in which users sign in with a password, and one
    // with a fixed account. Neither sets up the OAuth flow.
    const km::testing_support::EnvVars lab_sign_in{{"MAIL_ORG_DOMAIN", "example.test"}};
    const km::testing_support::EnvVars fixed_lab{{"MAIL_FIXED_PILOT", "1"},
                                                 {"MAIL_EMAIL", "user@example.test"},
                                                 {"MAIL_PASSWORD_FILE", password_file}};
    for (const auto& vars : {lab_sign_in, fixed_lab}) {
        build(vars);
        ASSERT_FALSE(g->flow);
        // Written after build(), so that events from building the gateway cannot stand after the
        // marker.
        const std::string marker = audit_marker();
        // 25 is more than the 20 starts a minute that the sign-in window lets through. If these
        // were counted, the later ones would be refused differently and the password sign-in
        // checked below would find the window full.
        for (int i = 0; i < 25; ++i) {
            const Started s = start();
            EXPECT_EQ(s.answer.status, 404u);
            EXPECT_EQ(s.answer.body, R"({"error":"OAuth sign-in is unavailable."})");
            EXPECT_EQ(s.answer.headers.count("set-cookie"), 0u);
        }
        // An empty query and one with an error parameter get the same answer, so the mode is
        // checked before the parameters are.
        for (const std::string& query : {std::string(), std::string("state=x&code=y&error=z")}) {
            const km::Answer a = callback({query, {cookie_name + "=x"}});
            EXPECT_EQ(a.status, 404u);
            EXPECT_EQ(a.body, R"({"error":"OAuth sign-in is unavailable."})");
        }
        EXPECT_EQ(last_audit(), marker);
        EXPECT_TRUE(g->allow_login_attempt());  // the starts were not counted
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OAuthTest, AFullSessionTableAnswers503AfterConsumingTheSignIn) {
    // One App shared by the sessions that fill the table. Its address differs from that of the
    // sign-in under test.
    const auto app =
        std::make_shared<const km::App>(km::App{km::Credential::bearer(km::SecretString("t")),
                                                boost::urls::url(server.session_url()),
                                                "other@example.test",
                                                {},
                                                nullptr,
                                                {}});
    // Keeps what the many issued sessions print out of the test's own output; the captured text is
    // thrown away.
    testing::internal::CaptureStderr();
    // The clock stands still, so none of the 600-second sessions expires and the table stays full
    // when the callback arrives.
    for (std::size_t i = 0; i < Gateway::max_sessions; ++i) ASSERT_TRUE(g->issue({}, app, 600));
    testing::internal::GetCapturedStderr();
    const Started s = start();
    const km::Answer a = callback(good_call(s));
    EXPECT_EQ(a.status, 503u);
    EXPECT_EQ(a.body, R"({"error":"No available sign-in capacity."})");
    EXPECT_EQ(a.headers.count("set-cookie"), 0u);
    // The callback passed its own checks, so the last event comes from issuing the session and not
    // from oauth.callback.
    EXPECT_EQ(last_audit(), "auth.session_issue/rejected/session capacity full");
    EXPECT_EQ(callback(good_call(s)).status, 401u);  // the pending sign-in is gone
    EXPECT_EQ(last_audit(), "oauth.callback/denied/state");
}

TEST_F(OAuthTest, AKeyGivenTwiceIsTheFrameworkRejection) {
    const Started s = start();
    const std::string marker = audit_marker();
    Call call = good_call(s);
    // The second state equals the first, so the repetition itself is the cause and not a
    // contradiction between the two.
    call.query += "&state=" + s.state;
    const km::Answer a = callback(call);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.headers.first("content-type"), "text/plain; charset=utf-8");
    // The rejection happens while the query is being read, before the callback's own checks, so no
    // audit event follows the marker.
    EXPECT_EQ(last_audit(), marker);
    expect_signed_in(callback(good_call(s)));  // nothing was consumed
}
