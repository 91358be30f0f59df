/*
 * Turns the parsed parts of one HTTP request into a complete response. The constructor wraps each
 * canned body once through response(), and answer() then sorts requests by path, credential and
 * method, in that order, before handing over to download() or api(). api() parses the JSON body
 * and either picks a canned reply by call names and call ids or passes the calls to from_store(),
 * which runs them against the MailStore and builds a new body. The reply members are not changed
 * after construction; what changes between requests lives in the store.
 */
#include "jmap_answers.hpp"

#include <boost/json.hpp>
#include <vector>

namespace bench {
namespace {

namespace json = boost::json;

std::map<std::string, Reply> replies(const std::map<std::string, std::string>& bodies) {
    std::map<std::string, Reply> out;
    // Each body is copied into a full HTTP response under the same key, so a later lookup by
    // mailbox id yields bytes that can be sent as they are.
    for (const auto& [id, body] : bodies)
        out[id] = JmapAnswers::response(200, "OK", "application/json", body);
    return out;
}

// Null stands for three cases alike: v is no object, the key is absent, or its value is not a
// string. Callers can therefore probe request JSON of any shape without checking it first.
const json::string* string_member(const json::value& v, std::string_view key) {
    const json::object* o = v.if_object();
    if (!o) return nullptr;
    const json::value* m = o->if_contains(key);
    return m ? m->if_string() : nullptr;
}

// The mailbox that an Email/query filter names: {"inMailbox": id} alone or
// inside an AND of conditions (a search is answered as if every message of
// the folder matched).
const json::string* filter_mailbox(const json::value& filter) {
    // An "inMailbox" at this level wins over any nested conditions. Otherwise the conditions are
    // searched depth first and the first id found is the answer, so their order matters when
    // several folders are named.
    if (const json::string* id = string_member(filter, "inMailbox")) return id;
    const json::object* o = filter.if_object();
    if (!o) return nullptr;
    const json::value* conditions = o->if_contains("conditions");
    if (!conditions || !conditions->is_array()) return nullptr;
    for (const json::value& c : conditions->get_array())
        if (const json::string* id = filter_mailbox(c)) return id;
    return nullptr;
}

// Whether an Email/query filter searches for `text`: {"text": ...} alone or
// inside an AND of conditions.
bool searches_for(const json::value& filter, std::string_view text) {
    // A "text" string at this level settles the result, even when it differs. The comparison
    // covers the whole string: "heavy" matches, "heavy mail" does not.
    if (const json::string* t = string_member(filter, "text")) return *t == text;
    const json::object* o = filter.if_object();
    const json::value* conditions = o ? o->if_contains("conditions") : nullptr;
    if (!conditions || !conditions->is_array()) return false;
    for (const json::value& c : conditions->get_array())
        if (searches_for(c, text)) return true;
    return false;
}

}  // namespace

Reply JmapAnswers::response(int status, std::string_view reason, std::string_view content_type,
                            std::string_view body) {
    // Content-Length has to count exactly the bytes appended below, or the client would misread
    // where the answer ends. An empty content_type drops that header, so response(404, "Not
    // Found", "", "") consists of the status line, "Content-Length: 0" and the blank line.
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return std::make_shared<const std::string>(std::move(r));
}

// The store is built from mailbox_, not from the moved-from parameter. This relies on mailbox_
// being declared before store_ in the class, because members are initialised in declaration order.
JmapAnswers::JmapAnswers(CannedMailbox mailbox)
    : mailbox_(std::move(mailbox)), store_(std::make_unique<MailStore>(mailbox_)) {
    for (const auto& [blob_id, bytes] : store_->blobs())
        blobs_[blob_id] = response(200, "OK", "application/octet-stream", bytes);
    session_ = response(200, "OK", "application/json", mailbox_.session_resource);
    mailboxes_ = response(200, "OK", "application/json", mailbox_.mailbox_get);
    identities_ = response(200, "OK", "application/json", mailbox_.identity_get);
    unknown_mailbox_ = response(200, "OK", "application/json", mailbox_.unknown_mailbox_page);
    heavy_ = response(200, "OK", "application/json", mailbox_.heavy_page);
    not_found_ = response(404, "Not Found", "", "");
    unauthorized_ = response(401, "Unauthorized", "application/json",
                             R"({"type":"about:blank","status":401,"detail":"no credentials"})");
    bad_request_ = response(400, "Bad Request", "application/json",
                            R"({"type":"urn:ietf:params:jmap:error:notRequest","status":400})");
    method_not_allowed_ = response(405, "Method Not Allowed", "", "");
    pages_with_total_ = replies(mailbox_.page_with_total);
    pages_without_total_ = replies(mailbox_.page_without_total);
}

Reply JmapAnswers::answer(std::string_view method, std::string_view target,
                          std::string_view credential, std::string_view body) const {
    // Without a '?', find() returns npos and substr() keeps the whole target, so query strings
    // never influence the routing.
    const std::string_view path = target.substr(0, target.find('?'));
    const bool session = path == "/jmap/session" || path == "/.well-known/jmap";
    const bool api_path = path == "/jmap/api" || path == "/jmap/api/";
    const bool download_path = path.starts_with("/jmap/download/");
    // The path is judged before the credential, so an unknown path gets 404 even when the request
    // carries no credential. Only known paths can lead to 401 or 405.
    if (!session && !api_path && !download_path) return not_found_;
    // Only an empty value is turned away here. For API calls the value itself matters later, as
    // the key under which the store keeps an account's drafts.
    if (credential.empty()) return unauthorized_;
    if (session) return method == "GET" || method == "HEAD" ? session_ : method_not_allowed_;
    if (download_path) return method == "GET" ? download(path) : method_not_allowed_;
    if (method != "POST") return method_not_allowed_;
    return api(credential, body);
}

// /jmap/download/{accountId}/{blobId}/{name}: the blob's bytes.
Reply JmapAnswers::download(std::string_view path) const {
    // For "/jmap/download/a1/b7/x.pdf", rest starts as "a1/b7/x.pdf", becomes "b7/x.pdf" once the
    // account is cut off, and the lookup uses "b7". The account id and the file name play no part
    // in the choice. A path that ends right after the blob id works too, since substr() then takes
    // all that is left.
    std::string_view rest = path.substr(std::string_view("/jmap/download/").size());
    const std::size_t account_end = rest.find('/');
    if (account_end == std::string_view::npos) return not_found_;
    rest.remove_prefix(account_end + 1);
    const auto it = blobs_.find(rest.substr(0, rest.find('/')));
    return it == blobs_.end() ? not_found_ : it->second;
}

Reply JmapAnswers::api(std::string_view credential, std::string_view body) const {
    boost::system::error_code ec;
    // Declaration order matters: the parsed request lives in mr, which starts out in this stack
    // buffer, so both must outlive it. Bodies that need more than the buffer make mr fetch further
    // memory from its upstream resource.
    unsigned char buffer[16384];
    json::monotonic_resource mr(buffer, sizeof buffer);
    const json::value request = json::parse(body, ec, &mr);
    if (ec || !request.is_object()) return bad_request_;
    const json::value* calls = request.get_object().if_contains("methodCalls");
    if (!calls || !calls->is_array()) return bad_request_;

    std::vector<Call> list;
    for (const json::value& c : calls->get_array()) {
        // Each call must be a triple of name, arguments object and call id. One malformed entry
        // rejects the whole request, and as this loop finishes before any call runs, the store is
        // then untouched.
        const json::array* a = c.if_array();
        if (!a || a->size() != 3 || !(*a)[0].is_string() || !(*a)[1].is_object() ||
            !(*a)[2].is_string())
            return bad_request_;
        // Call holds views and a pointer into request, not copies, so the list must not be used
        // after api() returns.
        list.push_back({(*a)[0].get_string(), (*a)[2].get_string(), &(*a)[1].get_object()});
    }

    // The call id is compared as well because it is baked into the canned body. With another id
    // the call goes to the store, which does not handle this method, and the client gets
    // unknownMethod.
    if (list.size() == 1 && list[0].name == "Mailbox/get" && list[0].id == "m") return mailboxes_;
    if (list.size() == 1 && list[0].name == "Identity/get" && list[0].id == "i") return identities_;
    if (list.size() == 2 && list[0].name == "Email/query" && list[0].id == "q" &&
        list[1].name == "Email/get" && list[1].id == "g") {
        const json::value* filter = list[0].args->if_contains("filter");
        const json::string* id = filter ? filter_mailbox(*filter) : nullptr;
        // Drafts come first because they are created and destroyed at run time, so no canned page
        // could reflect them. This also puts them ahead of the "heavy" search below.
        if (filter && store_->names_drafts(*filter)) return from_store(credential, list);
        const json::value* total = list[0].args->if_contains("calculateTotal");
        const bool with_total = total && total->is_bool() && total->get_bool();
        const auto& table = with_total ? pages_with_total_ : pages_without_total_;
        // Checked before the folder lookup, so a "heavy" search within a known folder gets the
        // heavy page rather than that folder's page.
        if (filter && searches_for(*filter, "heavy")) return heavy_;
        if (id) {
            auto it = table.find(std::string(*id));
            if (it != table.end()) return it->second;
        }
        // Reached when the filter is missing, names no mailbox, or names one without a canned
        // page.
        return unknown_mailbox_;
    }

    return from_store(credential, list);
}

// The mail store's answer to each call in turn; the JMAP error for a method
// it does not handle.
Reply JmapAnswers::from_store(std::string_view credential, const std::vector<Call>& calls) const {
    json::array responses;
    // Results of the calls answered so far, by call id, for later calls that refer back to them.
    // Failed calls are not entered, so a reference to one resolves to no ids.
    std::map<std::string, json::object, std::less<>> previous;
    for (const Call& c : calls) {
        json::value result = store_->call(credential, c.name, *c.args, previous);
        const json::object* arguments = result.if_object();
        // A null value is the store's sign for a call it does not handle. The failure goes into
        // that call's own entry; the HTTP status stays 200 and the remaining calls still run.
        if (!arguments) {
            responses.push_back(
                json::array{"error", json::object{{"type", "unknownMethod"}}, c.id});
        } else if (const json::value* error = arguments->if_contains("__error")) {
            // "__error" is a private marker set by MailStore::email_set(). It is translated into a
            // JMAP error entry here and must not reach the client as an ordinary result.
            responses.push_back(json::array{"error", json::object{{"type", *error}}, c.id});
        } else {
            // The copy must be taken before result is moved from on the next line, since arguments
            // points into it.
            previous[std::string(c.id)] = *arguments;
            responses.push_back(json::array{c.name, std::move(result), c.id});
        }
    }
    return response(200, "OK", "application/json",
                    json::serialize(json::value(json::object{
                        {"methodResponses", std::move(responses)}, {"sessionState", "s0921"}})));
}

}  // namespace bench
