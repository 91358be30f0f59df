/*
 * Checks how the router picks a handler from the method and the raw path, and what it answers when
 * none may run. The fixture registers the routes once per test and drives dispatch to its end on a
 * runtime with one loop. Matching, the method check and parameter decoding decide first; the body
 * matters only for a route that takes one. The handlers answer with their own name, so the
 * answer's body shows which route ran.
 */
#include "core/http/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/http/runtime.hpp"

namespace keldmarch_mail {
namespace {

// A handler that answers "<name>" plus the decoded parameters.
Router::Handler named(std::string name) {
    // The coroutine reads name through the closure, not from its own frame, so the handler has to
    // stay alive until its task has read it.
    return [name](Request& request) -> Task<Answer> {
        std::string body = name;
        for (const auto& [key, value] : request.params) body += "|" + key + "=" + value;
        co_return Answer::bytes("text/plain", body);
    };
}

class RouterTest : public ::testing::Test {
  protected:
    // "/api/{kind}" overlaps the literal one-segment routes such as "/api/mail" and "/api/send",
    // and is registered last; the tests use this overlap to check which of them wins.
    RouterTest() {
        router.add("GET", "/api/mail", named("mail"));
        router.add("GET", "/api/attachments/{email_id}/{blob_id}", named("download"));
        router.add("GET", "/api/admin/accounts", named("list"));
        router.add("POST", "/api/admin/accounts", named("create"), Body::whole);
        router.add("POST", "/api/send", named("send"), Body::whole);
        router.add("POST", "/api/send/attachments", named("form"), Body::to_limit);
        router.add("POST", "/api/logout", named("logout"));
        router.add("GET", "/", named("index"));
        router.add("GET", "/api/{kind}", named("generic"));
    }

    // Gives the request no body source, so over_limit alone tells the router about the body. The
    // request lives on this stack frame; that holds because block_on returns only once dispatch is
    // done with it.
    Answer call(std::string method, std::string path, bool over_limit = false) {
        Request request;
        request.method = std::move(method);
        request.path = std::move(path);
        request.body_over_limit = over_limit;
        return runtime->block_on(router.dispatch(request));
    }

    std::unique_ptr<Runtime> runtime = std::move(Runtime::create(1).value());
    Router router;
};

TEST_F(RouterTest, MatchesRawPathBytesExactly) {
    // An empty segment counts: a trailing or doubled slash makes another path, and an empty
    // segment fills no parameter. The path is split before it is decoded, so "c%2Fd" stays one
    // segment and yields "c/d", and "+" stays a plus here, unlike in a query. HEAD is served by
    // the GET route. Methods compare with their case, so "get" finds the path but no method, hence
    // 405 and not 404.
    struct Case {
        std::string method, path;
        unsigned status;
        std::string body;
    } cases[] = {
        {"GET", "/api/mail", 200, "mail"},
        {"HEAD", "/api/mail", 200, "mail"},
        {"GET", "/", 200, "index"},
        {"GET", "/api/mail/", 404, ""},
        {"GET", "//api/mail", 404, ""},
        {"GET", "/api/./mail", 404, ""},
        {"GET", "/API/mail", 404, ""},
        {"GET", "", 404, ""},
        // a literal route wins over a parameter route; "%6Dail" is no "mail"
        {"GET", "/api/%6Dail", 200, "generic|kind=mail"},
        {"GET", "/api/attachments/e1/b2", 200, "download|email_id=e1|blob_id=b2"},
        {"GET", "/api/attachments/e1/b2/", 404, ""},
        {"GET", "/api/attachments//b2", 404, ""},
        {"GET", "/api/attachments/e1", 404, ""},
        {"GET", "/api/attachments/a%20b/c%2Fd", 200, "download|email_id=a b|blob_id=c/d"},
        {"GET", "/api/attachments/a+b/%C3%A9", 200, "download|email_id=a+b|blob_id=\xC3\xA9"},
        {"get", "/api/mail", 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const Answer answer = call(c.method, c.path);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST_F(RouterTest, UndecodableParameterIsRejected) {
    // In turn: digits that are not hex, an escape cut short, a byte that is never UTF-8, an
    // overlong form of "/" and an encoded surrogate. The route has matched by then, so the answer
    // is 400 and not 404.
    for (const char* path :
         {"/api/attachments/%zz/b", "/api/attachments/e/%4", "/api/attachments/e/%FF",
          "/api/attachments/%C0%AF/b", "/api/attachments/e/%ED%A0%80"}) {
        SCOPED_TRACE(path);
        const Answer answer = call("GET", path);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.headers.first("content-type"), "text/plain; charset=utf-8");
        EXPECT_NE(answer.body.find("path parameter"), std::string::npos);
    }
}

TEST_F(RouterTest, WrongMethodListsAllowedMethods) {
    // GET on "/api/send" would also fit "/api/{kind}", yet it gets 405: the literal path wins
    // before the method is looked at, and a wrong method does not fall back to the parameter
    // route. A GET route adds HEAD to the list, a POST route adds nothing.
    struct Case {
        std::string method, path, allow;
    } cases[] = {
        {"POST", "/api/mail", "GET, HEAD"},
        {"DELETE", "/api/send", "POST"},
        {"GET", "/api/send", "POST"},
        {"HEAD", "/api/send", "POST"},
        {"PUT", "/api/admin/accounts", "GET, HEAD, POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const Answer answer = call(c.method, c.path);
        EXPECT_EQ(answer.status, 405u);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(answer.headers.first("allow"), c.allow);
    }
    EXPECT_EQ(call("GET", "/api/admin/accounts").body, "list");
    EXPECT_EQ(call("POST", "/api/admin/accounts").body, "create");
}

TEST_F(RouterTest, BodyOverLimitIsRefusedOnlyOnAMatchedRoute) {
    // The same oversized body gives 413, 404 or 405, since the path and the method are settled
    // before the limit counts.
    EXPECT_EQ(call("POST", "/api/send", true).status, 413u);
    EXPECT_EQ(call("POST", "/nowhere", true).status, 404u);
    EXPECT_EQ(call("DELETE", "/api/send", true).status, 405u);
    // A route that reads a cut-off body itself gets it.
    const Answer form = call("POST", "/api/send/attachments", true);
    EXPECT_EQ(form.status, 200u);
    EXPECT_EQ(form.body, "form");
    // A route that takes no body never looks at it.
    EXPECT_EQ(call("POST", "/api/logout", true).body, "logout");
}

// Stands in for the server's connection: counts the reads and gives what the
// test asks for.
class ScriptedBody final : public BodySource {
  public:
    explicit ScriptedBody(BodyRead outcome) : outcome_(outcome) {}
    Task<BodyRead> read(Request& request, Body how) override {
        ++reads;
        last_how = how;
        // Only a whole read fills in the body; the other outcomes leave the request as it was.
        if (outcome_ == BodyRead::whole) request.body = "payload";
        co_return outcome_;
    }
    int reads = 0;
    // Stays empty until the first read, so a test can tell "never asked" from either way of
    // asking.
    std::optional<Body> last_how;

  private:
    BodyRead outcome_;
};

// The body is read only once a route that takes one is matched, and what the
// read gave decides whether its handler runs.
TEST_F(RouterTest, BodyIsReadOnlyForAMatchedRouteThatTakesOne) {
    // The same cut body is fine for a route added with Body::to_limit and a 413 for one added with
    // Body::whole. Busy becomes 503 and unreadable 400, each after one read. Where reads is 0, the
    // outcome must have no effect on the status.
    struct Case {
        std::string method, path;
        BodyRead outcome;
        unsigned status;
        int reads;
        std::optional<Body> how;
    } cases[] = {
        {"POST", "/api/send", BodyRead::whole, 200, 1, Body::whole},
        {"POST", "/api/send/attachments", BodyRead::cut, 200, 1, Body::to_limit},
        {"POST", "/api/send", BodyRead::cut, 413, 1, Body::whole},
        {"POST", "/api/send", BodyRead::busy, 503, 1, Body::whole},
        {"POST", "/api/send", BodyRead::unreadable, 400, 1, Body::whole},
        {"POST", "/api/logout", BodyRead::whole, 200, 0, std::nullopt},
        {"POST", "/nowhere", BodyRead::whole, 404, 0, std::nullopt},
        {"DELETE", "/api/send", BodyRead::whole, 405, 0, std::nullopt},
        {"GET", "/api/attachments/%zz/b", BodyRead::whole, 400, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // The outcome is part of the trace because several rows share the same method and path.
        SCOPED_TRACE(c.method + " " + c.path + " " + std::to_string(static_cast<int>(c.outcome)));
        ScriptedBody source(c.outcome);
        Request request;
        request.method = c.method;
        request.path = c.path;
        // A bare pointer to a local: source is declared before the request and outlives the
        // dispatch below.
        request.body_source = &source;
        const Answer answer = runtime->block_on(router.dispatch(request));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(source.reads, c.reads);
        EXPECT_EQ(source.last_how, c.how);
        // The logout row also has status 200 and a whole outcome, but its body was never read; the
        // check on reads leaves it out.
        if (c.status == 200 && c.outcome == BodyRead::whole && c.reads == 1) {
            EXPECT_EQ(request.body, "payload");
        }
        if (c.status == 503) {
            EXPECT_EQ(answer.headers.first("content-type"), "text/plain; charset=utf-8");
        }
    }
}

// A pattern must start with "/", a parameter must fill its whole segment, and its name must be
// neither empty nor used twice in one pattern.
TEST(RouterPatternTest, BadPatternsAndDuplicatesThrow) {
    Router router;
    router.add("GET", "/a/{id}", [](Request&) -> Task<Answer> { co_return Answer::empty(204); });
    auto noop = [](Request&) -> Task<Answer> { co_return Answer::empty(204); };
    EXPECT_THROW(router.add("GET", "a", noop), std::invalid_argument);
    EXPECT_THROW(router.add("GET", "/a/x{id}", noop), std::invalid_argument);
    EXPECT_THROW(router.add("GET", "/a/{id}/{id}", noop), std::invalid_argument);
    EXPECT_THROW(router.add("GET", "/a/{}", noop), std::invalid_argument);
    // Clashes with the GET route added at the top; the same pattern under POST is no duplicate.
    EXPECT_THROW(router.add("GET", "/a/{id}", noop), std::invalid_argument);
    EXPECT_NO_THROW(router.add("POST", "/a/{id}", noop));
}

}  // namespace
}  // namespace keldmarch_mail
