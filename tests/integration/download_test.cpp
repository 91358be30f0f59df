/*
 * Runs the attachment download directly on hand-made requests, with a fake mail server behind it.
 * A served download takes three requests in order: the session, an Email/get that lists the
 * message's attachments, and the blob itself. The fixture scripts the second with attachments()
 * and the third with put_blob(), and its get() builds a default gateway when the test has not
 * built one. The recorded requests then show how far a refused download got. Refusals of the
 * gateway have their own status and text, while anything unusable from the mail server becomes a
 * 502.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/audit.hpp"
#include "core/text.hpp"
#include "mail/attachment_download.hpp"
#include "support/answers.hpp"
#include "support/fake_env.hpp"
#include "support/fake_mail_server.hpp"
#include "support/gateway_from_env.hpp"
#include "support/run_task.hpp"
#include "support/signed_in.hpp"
#include "tenant/gateway.hpp"

namespace km = keldmarch_mail;
using keldmarch_test::backend_error;
using keldmarch_test::FakeMailServer;
using keldmarch_test::RawAnswer;
using keldmarch_test::run_task;
using km::Json;
using km::JsonArray;
using km::JsonObject;
using namespace std::chrono_literals;

namespace {

// Compared byte for byte with the second request. The account "acc1" and message "M1" are fixed in
// it, so a test with another account has to replace the first.
const std::string check_request =
    R"({"methodCalls":[["Email/get",{"accountId":"acc1","ids":["M1"],)"
    R"("properties":["id","attachments"]},"chk"]],)"
    R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})";
// Basic base64("user@example.test:pw")
const std::string basic = "Basic dXNlckBleGFtcGxlLnRlc3Q6cHc=";

class Download : public testing::Test {
  protected:
    void SetUp() override { server.start(); }

    // The same client and limits go to the gateway and to the signed-in app, so both sides of a
    // test work with one set of values. MAIL_ORG_DOMAIN is set last and overrides one passed in.
    void build(km::testing_support::EnvVars env, km::AttachmentLimits limits = {}) {
        auto client = km::UpstreamClient::create({5000ms, std::nullopt});
        ASSERT_TRUE(client);
        env["MAIL_ORG_DOMAIN"] = "example.test";
        auto built = km::testing_support::gateway_from_env(
            *client, boost::urls::url(server.session_url()), "127.0.0.1:0", {"*@example.test"},
            limits, km::testing_support::fake_env(std::move(env)));
        ASSERT_TRUE(built) << built.error().joined();
        gateway = *built;
        // The user and password here produce the Basic header that the blob request is checked
        // against.
        app = std::make_shared<const km::App>(
            km::App{km::Credential::password(km::SecretString("pw")),
                    boost::urls::url(server.session_url()),
                    "user@example.test",
                    {},
                    *client,
                    limits});
    }

    // The message "M1" lists these attachments.
    void attachments(Json list) {
        server.on_method("Email/get", [list](const Json& args, const std::string&) {
            // Asking for another id gives an empty list, which the gateway reports as a missing
            // message, not as a missing attachment.
            if (args.at("ids").as_array()[0] != "M1") return JsonObject{{"list", JsonArray{}}};
            return JsonObject{{"list", JsonArray{JsonObject{{"id", "M1"}, {"attachments", list}}}}};
        });
    }

    km::Answer get(std::string email_id, std::string blob_id) {
        // Tests that need other settings call build() before their first get(); the rest receive
        // the defaults.
        if (!gateway) build({});
        km::Request request;
        request.method = "GET";
        // The path has to be put together before the ids are moved into the parameters. Both carry
        // the ids as given, without percent encoding, so odd bytes reach the handler's own check.
        request.path = "/api/attachments/" + email_id + "/" + blob_id;
        request.target = request.path;
        request.params = {{"email_id", std::move(email_id)}, {"blob_id", std::move(blob_id)}};
        request.auth = keldmarch_test::signed_in(app);
        return run_task(km::download_attachment(*gateway, request));
    }

    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    // Declared first and therefore destroyed last, after the gateway and app that talk to it.
    FakeMailServer server;
    std::shared_ptr<km::tenant::Gateway> gateway;
    std::shared_ptr<const km::App> app;
};

// The answer's own header fields, names lower-cased.
std::vector<std::pair<std::string, std::string>> header_list(const km::Answer& answer) {
    // Order and repeats are kept, so comparing the whole list also proves that no further header
    // was set.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : answer.headers) out.emplace_back(km::ascii_lower(f.name), f.value);
    return out;
}

TEST_F(Download, SmallBinaryFileByteForByte) {
    // The length is given because a plain C string would end at the NUL after "%PDF". The count of
    // 14 takes in the closing NUL of the literal as well.
    const std::string bytes("%PDF\0\x01\xff\xfe\r\n\"x\"", 14);
    server.put_blob("acc1", "B1", bytes, "text/html");  // the server's own type is not used
    // The wanted blob is second, so taking the first attachment would show up at once. Its type is
    // written with capitals and must come out in lower case, both in the header and in the
    // download URL.
    attachments(JsonArray{
        JsonObject{{"blobId", "B0"}, {"name", "other.txt"}},
        JsonObject{{"blobId", "B1"}, {"name", "report.pdf"}, {"type", "application/PDF"}}});
    const auto events = km::tenant::recent_audit_events();

    const auto answer = get("M1", "B1");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, bytes);
    EXPECT_EQ(header_list(answer),
              (std::vector<std::pair<std::string, std::string>>{
                  {"content-type", "application/pdf"},
                  {"content-disposition",
                   "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"}}));

    const auto requests = server.requests();
    // Session, attachment check, blob.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body, check_request);
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].target, "/jmap/download/acc1/B1/report.pdf?type=application%2Fpdf");
    EXPECT_EQ(requests[2].body, "");
    EXPECT_EQ(requests[2].header("Authorization"), basic);
    EXPECT_EQ(km::tenant::recent_audit_events(), events);  // a download records nothing
}

// A null name or type leaves the member out of the attachment, while a number is sent as it is,
// which separates "missing" from "not text". The first field becomes part of the test's name, so
// it must be unique and made of letters, digits or underscores.
struct NameCase {
    const char* what;
    Json name;
    Json type;
    const char* segment;  // the {name} of the download URL
    const char* disposition;
    const char* content_type;
};

class Names : public Download, public testing::WithParamInterface<NameCase> {};

TEST_P(Names, AreMadeSafe) {
    const auto& c = GetParam();
    server.put_blob("acc1", "B1", "data", "application/octet-stream");
    JsonObject entry{{"blobId", "B1"}};
    if (!c.name.is_null()) entry["name"] = c.name;
    if (!c.type.is_null()) entry["type"] = c.type;
    attachments(JsonArray{entry});
    const auto answer = get("M1", "B1");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, "data");
    EXPECT_EQ(answer.headers.first("Content-Disposition"), c.disposition);
    EXPECT_EQ(answer.headers.first("Content-Type"), c.content_type);
    // The blob is the last thing fetched. The cleaned name has to appear in its URL too, not only
    // in the header of the answer.
    EXPECT_TRUE(server.requests().back().path.ends_with(std::string("/B1/") + c.segment))
        << server.requests().back().target;
}

// A name is cut to the part after its last slash or backslash. The quoted filename puts one
// underscore for each character it cannot hold: the two non-ASCII letters become "__" although
// they take five bytes. The filename* form keeps them percent-encoded. A missing name, one that is
// not text, or one with a control character is replaced whole by attachment.bin. A type is
// lower-cased when plain; one with parameters, a number or none becomes application/octet-stream.
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    testing::Values(
        NameCase{"NonAscii", "\u00e9\u20ac.pdf", "application/pdf", "%C3%A9%E2%82%AC.pdf",
                 "attachment; filename=\"__.pdf\"; filename*=UTF-8''%C3%A9%E2%82%AC.pdf",
                 "application/pdf"},
        NameCase{"Slashed", "../secret/report.pdf", nullptr, "report.pdf",
                 "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf",
                 "application/octet-stream"},
        NameCase{"BackslashedWithBlank", "C:\\docs\\my file.txt", "Text/Plain", "my%20file.txt",
                 "attachment; filename=\"my file.txt\"; filename*=UTF-8''my%20file.txt",
                 "text/plain"},
        NameCase{"QuoteSemicolonPercent", "a\"b;c%d'e.txt", "text/plain; charset=utf-8",
                 "a%22b%3Bc%25d%27e.txt",
                 "attachment; filename=\"a_b_c_d_e.txt\"; filename*=UTF-8''a%22b%3Bc%25d%27e.txt",
                 "application/octet-stream"},
        NameCase{"Nameless", nullptr, "image/png", "attachment.bin",
                 "attachment; filename=\"attachment.bin\"; filename*=UTF-8''attachment.bin",
                 "image/png"},
        NameCase{"NameNotText", 5, 7, "attachment.bin",
                 "attachment; filename=\"attachment.bin\"; filename*=UTF-8''attachment.bin",
                 "application/octet-stream"},
        NameCase{"ControlCharacterName", "a\nb.txt", "text/plain", "attachment.bin",
                 "attachment; filename=\"attachment.bin\"; filename*=UTF-8''attachment.bin",
                 "text/plain"}),
    [](const auto& info) { return std::string(info.param.what); });

// The limit is the total attachment size plus 1,048,576 bytes, so 26,214,400 gives 27,262,976.
TEST(DownloadLimit, AddsOneMebibyteAndSaturates) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    auto limit_for = [](std::uint64_t total) {
        km::AttachmentLimits limits;
        limits.max_total_attachment_bytes = total;
        return km::request_body_limit(limits);
    };
    EXPECT_EQ(limit_for(26'214'400), 27'262'976u);
    EXPECT_EQ(limit_for(0), 1'048'576u);
    // The largest total whose sum still fits. One byte more would wrap round to 0 and refuse
    // nearly everything, hence the saturation.
    EXPECT_EQ(limit_for(most - 1'048'576), most);
    EXPECT_EQ(limit_for(most - 1'048'575), most);
    EXPECT_EQ(limit_for(most), most);
}

TEST_F(Download, SizeCapAtTheLimitServedOneByteMoreRefused) {
    // The total of 100 sets the cap at 1,048,676 bytes. The two tens do not bound a download,
    // since a far larger file is served below.
    build({}, km::AttachmentLimits{10, 10, 100});
    const std::uint64_t limit = 100 + 1'048'576;
    attachments(JsonArray{JsonObject{{"blobId", "EXACT"}, {"name", "a.bin"}},
                          JsonObject{{"blobId", "OVER"}, {"name", "b.bin"}}});
    server.put_blob("acc1", "EXACT", std::string(limit, 'x'), "application/octet-stream");
    server.put_blob("acc1", "OVER", std::string(limit + 1, 'y'), "application/octet-stream");

    auto answer = get("M1", "EXACT");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.size(), limit);

    answer = get("M1", "OVER");
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, R"({"error":"Attachment exceeds gateway download size limit."})");
    // A refusal must not carry the attachment header, or a browser could save the error text as
    // the file.
    EXPECT_FALSE(answer.headers.first("Content-Disposition"));
}

// The second and third pairs hold ids that would otherwise be refused with 400. A 403 for all
// three shows that the switch is looked at before the ids.
TEST_F(Download, SwitchedOffRefusesFirstAndAudits) {
    build({{"MAIL_ALLOW_ATTACHMENT_DOWNLOADS", "false"}});
    attachments(JsonArray{JsonObject{{"blobId", "B1"}}});
    for (const auto& [email, blob] : std::vector<std::pair<std::string, std::string>>{
             {"M1", "B1"}, {"", ""}, {"M\t1", std::string(513, 'b')}}) {
        const auto before = km::tenant::recent_audit_events().size();
        const auto answer = get(email, blob);
        EXPECT_EQ(answer.status, 403u);
        EXPECT_EQ(answer.body,
                  "{\"error\":\"Attachment downloads in webmail are disabled by your "
                  "organization\u2019s policy.\"}");
        const auto events = km::tenant::recent_audit_events();
        ASSERT_FALSE(events.empty());
        // The audit list outlives a single call, so its growth is compared only while it held
        // fewer than 100 events. The last event is checked in either case.
        if (before < 100) {
            EXPECT_EQ(events.size(), before + 1);
        }
        EXPECT_EQ(events.back().at("event"), "mail.attachment_download");
        EXPECT_EQ(events.back().at("outcome"), "blocked");
        EXPECT_EQ(events.back().at("detail"), "disabled by MAIL_ALLOW_ATTACHMENT_DOWNLOADS");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Download, IdentifierChecksSendNothing) {
    const std::string ok = "M1";
    // Empty, one byte too long, a tab, the control character U+0085, DEL and a byte that is not
    // valid UTF-8.
    for (const auto& bad : {std::string(), std::string(513, 'a'), std::string("a\tb"),
                            std::string("a\u0085b"), std::string("a\x7f"), std::string("\xff")}) {
        // Each bad value is tried once as the message id and once as the blob id, next to a good
        // partner, so neither check can hide behind the other.
        for (const auto& [email, blob] : {std::pair{bad, std::string("B1")}, std::pair{ok, bad}}) {
            const auto answer = get(email, blob);
            EXPECT_EQ(answer.status, 400u);
            EXPECT_EQ(answer.body, R"({"error":"Invalid attachment identifier."})");
        }
    }
    EXPECT_EQ(server.request_count(), 0u);

    // 512 bytes pass the check and reach the mail server.
    attachments(JsonArray{});
    const auto answer = get(std::string(512, 'm'), std::string(512, 'b'));
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, R"({"error":"Message not found."})");
    // The session and the check. The script knows only "M1", so the long id ends as a message that
    // was not found.
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(Download, BlobMustBeAnAttachmentOfTheMessage) {
    // Both blobs exist on the server, so nothing but the attachment check stands between the user
    // and a file of another message.
    server.put_blob("acc1", "B2", "another message's file", "text/plain");
    server.put_blob("acc1", "b1", "case", "text/plain");
    // Only a "blobId" that is text and equal letter for letter counts. The number 2 and an
    // attachment merely named "B2" do not match, and "b1" is not "B1". A list that is no array is
    // treated as having no attachments.
    for (const Json& list : {Json(JsonArray{JsonObject{{"blobId", "B1"}}, JsonObject{{"blobId", 2}},
                                            JsonObject{{"name", "B2"}}}),
                             Json("not a list")}) {
        server.clear_requests();
        attachments(list);
        for (const char* blob : {"B2", "b1"}) {
            const auto answer = get("M1", blob);
            EXPECT_EQ(answer.status, 404u);
            EXPECT_EQ(answer.body, R"({"error":"Attachment not found on this message."})");
        }
        // Session and "chk" only: the blob is never fetched.
        EXPECT_EQ(sent(), (std::vector<std::string>{"GET /jmap/session", "POST /jmap/api",
                                                    "GET /jmap/session", "POST /jmap/api"}));
    }
}

// An account whose id holds a blank and a non-ASCII letter: the session
// (whose upload URL carries the id as received), the "chk" call and the
// download all go out, with the id encoded in the URLs as a browser would.
TEST_F(Download, AccountIdWithBlankAndUmlaut) {
    // The letter a, a blank and u-umlaut in UTF-8. In the download URL it becomes a%20%C3%BC.
    const std::string account = "a \xC3\xBC";
    auto session = server.default_session().as_object();
    session["primaryAccounts"].as_object()["urn:ietf:params:jmap:mail"] = account;
    server.set_session(session);
    server.put_blob(account, "B1", "data", "text/plain");
    attachments(JsonArray{
        JsonObject{{"blobId", "B1"}, {"name", "report.pdf"}, {"type", "application/pdf"}}});

    const auto answer = get("M1", "B1");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, "data");
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "GET /jmap/session", "POST /jmap/api",
                          "GET /jmap/download/a%20%C3%BC/B1/report.pdf?type=application%2Fpdf"}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The JSON body carries the id as it is; percent encoding belongs to the URL alone.
    EXPECT_EQ(requests[1].body, km::replace_all(check_request, "acc1", account));
}

TEST_F(Download, DownloadTemplates) {
    server.put_blob("acc1", "B1", "data", "application/octet-stream");
    attachments(
        JsonArray{JsonObject{{"blobId", "B1"}, {"name", "a b.txt"}, {"type", "text/plain"}}});
    auto session = server.default_session().as_object();

    // Cyrus's form of the template: the type as "accept".
    session["downloadUrl"] = "/jmap/download/{accountId}/{blobId}/{name}?accept={type}";
    server.set_session(session);
    auto answer = get("M1", "B1");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "data");
    EXPECT_EQ(sent().back(), "GET /jmap/download/acc1/B1/a%20b.txt?accept=text%2Fplain");

    // Another origin would receive the user's credential: refused unsent.
    for (const char* other : {"http://127.0.0.1:1/jmap/download/{accountId}/{blobId}/{name}",
                              "http://mail.example/{blobId}", "//evil.example/{blobId}"}) {
        server.clear_requests();
        session["downloadUrl"] = other;
        server.set_session(session);
        answer = get("M1", "B1");
        EXPECT_EQ(answer.status, 502u) << other;
        EXPECT_EQ(answer.body, backend_error);
        // The attachment check has already gone out when the template is judged, so two requests
        // are expected and no third.
        EXPECT_EQ(sent(), (std::vector<std::string>{"GET /jmap/session", "POST /jmap/api"}));
    }

    // A session without a template leaves no URL to fetch from, which counts as a failure of the
    // mail server.
    session.erase("downloadUrl");
    server.set_session(session);
    EXPECT_EQ(get("M1", "B1").status, 502u);
}

// Only a success status is accepted. A redirect is not followed, and neither its Location nor the
// HTML body reaches the user; even a 404 for the blob becomes a 502, as the message did list it.
TEST_F(Download, NonSuccessAnswersAreMailServerFailures) {
    attachments(JsonArray{JsonObject{{"blobId", "B1"}, {"name", "r.pdf"}}});
    for (int status : {302, 304, 404, 500, 100 + 99}) {
        server.answer(
            "/jmap/download/acc1/B1/r.pdf",
            RawAnswer{
                status, "<html>moved</html>", "text/html", {{"Location", "http://evil.example/"}}});
        const auto answer = get("M1", "B1");
        EXPECT_EQ(answer.status, 502u) << status;
        EXPECT_EQ(answer.body, backend_error) << status;
        EXPECT_FALSE(answer.headers.first("Location"));
        EXPECT_FALSE(answer.headers.first("Content-Disposition"));
    }
    // The attachment gives no type, so the default is also what is asked of the server.
    EXPECT_EQ(sent().back(), "GET /jmap/download/acc1/B1/r.pdf?type=application%2Foctet-stream");
}

TEST_F(Download, UnusableCheckAnswersAreMailServerFailures) {
    // A check answer without a usable list of messages is a failure of the server, unlike an empty
    // list, which means the message was not found.
    server.on_method("Email/get", [](const Json&, const std::string&) {
        return JsonObject{{"list", "x"}};
    });
    EXPECT_EQ(get("M1", "B1").body, backend_error);
    server.clear_scripts();  // Email/get: unknownMethod
    EXPECT_EQ(get("M1", "B1").status, 502u);
    server.put_blob("acc1", "B1", "x", "text/plain");
    // Clearing the scripts removed the Email/get answer, so it is set again to let the request get
    // as far as the blob.
    attachments(JsonArray{JsonObject{{"blobId", "B1"}}});
    // The attachment has no name, so the faulty path ends in the default one.
    server.fault("/jmap/download/acc1/B1/attachment.bin",
                 keldmarch_test::Fault{keldmarch_test::Fault::Kind::Cut});
    EXPECT_EQ(get("M1", "B1").status, 502u);  // connection lost mid-body
}

TEST_F(Download, SignedOutRequestTouchesNothing) {
    // The request is made by hand because get() attaches a signed-in user every time. Its ids are
    // valid, which leaves the missing sign-in as the reason for the 401.
    build({});
    km::Request request;
    request.params = {{"email_id", "M1"}, {"blob_id", "B1"}};
    const auto answer = run_task(km::download_attachment(*gateway, request));
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
