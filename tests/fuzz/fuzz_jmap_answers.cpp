// Fuzzes what the handlers read from the mail server: each route's handler
// runs, signed in, against a scripted mail server whose answers are the
// input. The first byte picks the route and the request, the rest is the
// answers to its exchanges in order, separated by NUL bytes: an empty answer
// to the session resource is a usable one, and an answer may begin with
// "HTTP <status>\n"; exchanges past the last answer fail as a refused
// connection.
//
// Whatever the answers, the handler answers (no crash, no hang) with a
// status of its documented set and, for JSON, one object; no message leaves
// with HTML the sanitizer would have removed; every exchange goes to the
// mail server's origin without user information and with the user's
// credential; a route that reads changes nothing (no /set, /import or /copy
// call), and one that changes never sends the same change twice; a file
// answer carries the gateway's own Content-Type and Content-Disposition.
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/account_delete.hpp"
#include "admin/account_update.hpp"
#include "admin/accounts.hpp"
#include "admin/directory_policy.hpp"
#include "admin/queue_action.hpp"
#include "core/http/upstream_client.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "diagnostics/admin_diagnostics.hpp"
#include "diagnostics/directory.hpp"
#include "diagnostics/submissions.hpp"
#include "fuzz_check.hpp"
#include "mail/attachment_download.hpp"
#include "mail/compose_routes.hpp"
#include "mail/details.hpp"
#include "mail/folder_create.hpp"
#include "mail/folder_delete.hpp"
#include "mail/folder_update.hpp"
#include "mail/inbox.hpp"
#include "mail/mail_action.hpp"
#include "support/run_task.hpp"
#include "tenant/gateway.hpp"

namespace km = keldmarch_mail;
using km::Json;

namespace {

constexpr std::string_view session_url = "https://mail.example.test/.well-known/jmap";
constexpr std::string_view login = "user@example.test";
constexpr std::string_view password = "Mailbox-Password-1";
// "Basic " and Base64 of "user@example.test:Mailbox-Password-1".
constexpr std::string_view basic = "Basic dXNlckBleGFtcGxlLnRlc3Q6TWFpbGJveC1QYXNzd29yZC0x";

constexpr std::string_view usable_session = R"({
  "apiUrl": "/jmap/api",
  "uploadUrl": "/jmap/upload/{accountId}/",
  "downloadUrl": "https://mail.example.test/jmap/download/{accountId}/{blobId}/{name}?type={type}",
  "username": "user@example.test",
  "primaryAccounts": {"urn:ietf:params:jmap:mail": "A1", "urn:ietf:params:jmap:submission": "A1",
                      "urn:stalwart:jmap": "A1", "urn:ietf:params:jmap:principals": "A1",
                      "urn:ietf:params:jmap:contacts": "A1"},
  "capabilities": {"urn:ietf:params:jmap:core": {}, "urn:ietf:params:jmap:mail": {},
                   "urn:ietf:params:jmap:submission": {}, "urn:stalwart:jmap": {},
                   "urn:ietf:params:jmap:principals": {}, "urn:ietf:params:jmap:contacts": {}}
})";

struct Sent {
    std::string method;
    std::string url;
    std::string authorization;
    std::string body;
};

class ScriptedMailServer final : public km::UpstreamClient {
  public:
    void reset(std::vector<std::string_view> answers) {
        answers_ = std::move(answers);
        next_ = 0;
        sent.clear();
    }

    km::Task<km::Result<km::UpstreamResponse>> send(km::UpstreamRequest request) override {
        sent.push_back(
            {request.method, request.url, std::string(request.authorization.view()), request.body});
        if (next_ >= answers_.size())
            co_return std::unexpected(km::Error::transport("Connection refused"));
        std::string_view text = answers_[next_++];
        if (text.empty() && request.url == session_url) text = usable_session;
        km::UpstreamResponse response;
        response.status = 200;
        if (text.starts_with("HTTP ") && text.size() >= 9 && text[8] == '\n') {
            response.status =
                static_cast<unsigned>(std::atoi(std::string(text.substr(5, 3)).c_str()));
            text.remove_prefix(9);
        }
        if (request.max_body && text.size() > *request.max_body)
            co_return std::unexpected(km::Error::too_large("response body too large"));
        response.headers.emplace_back("content-type", "application/json");
        response.body = std::string(text);
        co_return response;
    }

    std::vector<Sent> sent;

  private:
    std::vector<std::string_view> answers_;
    std::size_t next_ = 0;
};

using Handler = km::Task<km::Answer> (*)(km::tenant::Gateway&, km::Request&);

struct Route {
    Handler handler;
    bool changes;  // a POST that may change mail or accounts
    std::string_view query_or_body;
    bool download = false;
};

const Route routes[] = {
    {km::inbox, false, ""},
    {km::inbox, false, "mailbox=junk&position=25&search=report&filter=unread"},
    {km::inbox, false, "mailbox=M2&filter=attachments&limit=5"},
    {km::mail_details, false, "id=E1"},
    {km::download_attachment, false, "", true},
    {km::diagnostics::directory, false, "q=al"},
    {km::diagnostics::submissions, false, ""},
    {km::diagnostics::submissions, false, "email_id=E1&limit=3"},
    {km::diagnostics::admin_diagnostics, false, ""},
    {km::admin::list_accounts, false, ""},
    {km::save_draft, true, R"({"to":"a@example.test","subject":"s","text":"t"})"},
    {km::save_draft, true,
     R"({"draft_id":"D1","to":"a@example.test","subject":"s","text":"t","reply":"E1",)"
     R"("keep_blobs":[{"blob_id":"B1","name":"a.txt"}]})"},
    {km::send, true,
     R"({"to":"a@example.test, b@example.test","cc":"c@example.test","subject":"s","text":"t"})"},
    {km::send, true,
     R"({"draft_id":"D1","identity_email":"user@example.test","to":"a@example.test",)"
     R"("subject":"s","text":"t","forward_of":"E1","keep_blobs":[{"blob_id":"B1","name":"a.txt"}]})"},
    {km::delete_draft, true, R"({"id":"D1"})"},
    {km::create_folder, true, R"({"name":"New","parent_id":"M1"})"},
    {km::update_folder, true, R"({"id":"M5","name":"Renamed","parent_id":"M1"})"},
    {km::delete_folder, true, R"({"id":"M5","evacuate_to_trash":true})"},
    {km::delete_folder, true, R"({"id":"M5"})"},
    {km::mail_action, true, R"({"ids":["E1","E2"],"action":"trash"})"},
    {km::mail_action, true, R"({"ids":["E1"],"action":"archive","source":"M2"})"},
    {km::mail_action, true, R"({"ids":["E1"],"action":"junk"})"},
    {km::mail_action, true, R"({"ids":["E1"],"action":"move","source":"inbox","target":"M2"})"},
    {km::mail_action, true, R"({"ids":["E1","E1"],"action":"destroy","source":"trash"})"},
    {km::mail_action, true, R"({"ids":["E1"],"action":"read"})"},
    {km::admin::create_account, true,
     R"({"username":"bob","display_name":"Bob","password":"Password-1234","role":"User","quota_mb":5})"},
    {km::admin::update_account, true,
     R"({"id":"A1","new_password":"Password-5678","enabled":false,"role":"Admin"})"},
    {km::admin::delete_account, true, R"({"id":"A1"})"},
    {km::admin::queue_action, true, R"({"id":"Q1","action":"cancel"})"},
    {km::admin::set_directory_policy, true, R"({"allow_directory_queries":true})"},
};

struct World {
    std::shared_ptr<ScriptedMailServer> mail = std::make_shared<ScriptedMailServer>();
    std::shared_ptr<km::tenant::Gateway> gateway;
    std::shared_ptr<const km::App> app;

    World() {
        km::tenant::GatewaySettings settings;
        settings.jmap_url = boost::urls::url(session_url);
        settings.allowed_to = {"*@example.test"};
        settings.public_origin = "http://127.0.0.1:8081";
        settings.public_host = "127.0.0.1:8081";
        settings.org_domain = "example.test";
        gateway = km::tenant::Gateway::create(std::move(settings), mail);
        app = std::make_shared<const km::App>(
            km::App{km::Credential::password(km::SecretString(password)),
                    boost::urls::url(session_url),
                    std::string(login),
                    {"*@example.test"},
                    mail,
                    {}});
    }
};

bool html_part(const Json& part) {
    const auto* o = part.if_object();
    const auto* type = o ? o->if_contains("type") : nullptr;
    if (!type || !type->is_string()) return false;
    std::string_view t(type->get_string());
    t = t.substr(0, t.find(';'));
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' ||
                          t.front() == '\r' || t.front() == '\f' || t.front() == '\v'))
        t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' ||
                          t.back() == '\r' || t.back() == '\f' || t.back() == '\v'))
        t.remove_suffix(1);
    if (t.size() != 9) return false;
    for (std::size_t i = 0; i < 9; ++i)
        if ((t[i] >= 'A' && t[i] <= 'Z' ? char(t[i] + 32) : t[i]) != "text/html"[i]) return false;
    return true;
}

// No message in `v` keeps "htmlBody", a text/html part in "textBody", or the
// body value of a text/html part it lists.
void check_sanitized(const Json& v) {
    if (const auto* a = v.if_array()) {
        for (const auto& e : *a) check_sanitized(e);
        return;
    }
    const auto* o = v.if_object();
    if (!o) return;
    if (o->contains("textBody") || o->contains("bodyValues")) {
        check(!o->contains("htmlBody"));
        const auto* values = o->if_contains("bodyValues");
        for (const std::string_view list : {"textBody", "attachments"}) {
            const auto* parts = o->if_contains(list);
            if (!parts || !parts->is_array()) continue;
            for (const auto& part : parts->get_array()) {
                if (!html_part(part)) continue;
                check(list != "textBody");
                const auto* id = part.get_object().if_contains("partId");
                if (id && id->is_string() && values && values->is_object())
                    check(!values->get_object().contains(id->get_string()));
            }
        }
    }
    for (const auto& member : *o) check_sanitized(member.value());
}

bool header_safe(std::string_view value) {
    for (const unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

void check_exchanges(const std::vector<Sent>& sent, const Route& route) {
    std::set<std::string> changes;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Sent& s = sent[i];
        if (i == 0) check(s.method == "GET" && s.url == session_url);
        const auto url = boost::urls::parse_uri(s.url);
        check(url && url->scheme() == "https" && url->encoded_host() == "mail.example.test");
        check(!url->has_userinfo() && !url->has_port());
        check(s.authorization == basic);
        if (s.method != "POST" || url->encoded_path() != "/jmap/api") continue;
        const auto body = km::parse_json(s.body);
        check(body && body->is_object());
        const auto* calls = body->get_object().if_contains("methodCalls");
        check(calls && calls->is_array());
        for (const auto& call : calls->get_array()) {
            const std::string_view name(call.get_array()[0].get_string());
            const bool change =
                name.ends_with("/set") || name.ends_with("/import") || name.ends_with("/copy");
            if (!change) continue;
            check(route.changes);
            // The same change (name and arguments) twice is a change sent twice.
            std::string key(name);
            key += km::write_json(call.get_array()[1]);
            const bool first = changes.insert(key).second;
            if (!first) std::fprintf(stderr, "sent twice: %s\n", key.c_str());
            check(first);
        }
    }
}

void check_answer(const km::Answer& answer, const Route& route) {
    static const std::set<unsigned> statuses{200, 400, 401, 403, 404, 409, 413, 502, 503};
    if (!statuses.contains(answer.status)) std::fprintf(stderr, "status %u\n", answer.status);
    check(statuses.contains(answer.status));
    for (const auto& field : answer.headers)
        check(header_safe(field.name) && header_safe(field.value));
    const auto type = answer.headers.first("content-type");
    if (route.download && answer.status == 200) {
        const auto disposition = answer.headers.first("content-disposition");
        check(type && disposition && disposition->starts_with("attachment"));
        return;
    }
    check(type && type->starts_with("application/json"));
    const auto json = km::parse_json(answer.body);
    check(json && json->is_object());
    check_sanitized(*json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size == 0) return 0;
    const Route& route = routes[data[0] % std::size(routes)];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string_view> answers;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('\0', start);
        if (end == std::string_view::npos) end = rest.size();
        answers.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    world.mail->reset(std::move(answers));

    km::Request request;
    request.auth = std::make_shared<const km::tenant::AuthenticatedSession>(
        km::tenant::AuthenticatedSession{"csrf", std::nullopt, world.app, 1200});
    if (route.changes) {
        request.method = "POST";
        request.headers.add("Content-Type", "application/json");
        request.body = std::string(route.query_or_body);
    } else {
        request.method = "GET";
        if (!route.query_or_body.empty()) request.query = std::string(route.query_or_body);
    }
    if (route.download) request.params = {{"email_id", "E1"}, {"blob_id", "B1"}};

    const km::Answer answer = keldmarch_test::run_task(route.handler(*world.gateway, request));
    check_answer(answer, route);
    check_exchanges(world.mail->sent, route);
    return 0;
}
