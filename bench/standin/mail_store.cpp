/*
 * Answers mail method calls from two sources: canned messages, loaded once by the constructor and
 * shared by all credentials, and drafts, kept separately for each credential. call() picks the
 * handler by method name; email_set() creates and destroys drafts, and the other handlers read
 * them back. Ids decide the source: find_locked() looks up anything draft_number() accepts among
 * the drafts, and the rest among the canned messages. One mutex, lock_, guards the accounts and
 * counters, while the canned tables and the Drafts id are set only during construction.
 */
#include "mail_store.hpp"

#include <algorithm>
#include <ctime>

namespace bench {
namespace {

namespace json = boost::json;

// Tells created drafts from canned messages by id alone. A canned id made of this prefix and
// digits would be looked up as a draft and not be found, so the generated mailbox must avoid that
// form.
constexpr std::string_view kDraftPrefix = "Md";

const json::string* string_member(const json::object& o, std::string_view key) {
    const json::value* m = o.if_contains(key);
    return m ? m->if_string() : nullptr;
}

std::string_view view(const json::string& s) {
    return {s.data(), s.size()};
}

// The number of a draft id ("Md17" -> 17), 0 for any other id.
std::uint64_t draft_number(std::string_view id) {
    // The length limit leaves at most 18 digits after the prefix, which fit in 64 bits, so the sum
    // below cannot overflow. As 0 means "not a draft", draft numbers have to start above 0.
    if (!id.starts_with(kDraftPrefix) || id.size() == kDraftPrefix.size() || id.size() > 20)
        return 0;
    std::uint64_t n = 0;
    for (char c : id.substr(kDraftPrefix.size())) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r writes into the caller's tm, unlike gmtime, whose shared result another thread
    // could overwrite.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The requested properties of `email` ("id" always), null for those it lacks.
json::object project(const json::object& email, const json::value* properties) {
    // Without a property list, or with one that is not an array, the whole email is returned.
    const json::array* wanted = properties ? properties->if_array() : nullptr;
    if (!wanted) return email;
    json::object out;
    out["id"] = email.at("id");
    for (const json::value& p : *wanted) {
        const json::string* name = p.if_string();
        if (!name) continue;
        const json::value* v = email.if_contains(*name);
        // A property the email lacks still appears, as null, so the client sees each name it asked
        // for. Entries that are not strings were skipped above.
        out[*name] = v ? *v : json::value(nullptr);
    }
    return out;
}

// The ids that an "#ids" back-reference names: "/ids" of an Email/query or
// "/list/*/emailIds" of a Thread/get answered earlier in the same request.
json::array referenced_ids(const json::object& reference,
                           const std::map<std::string, json::object, std::less<>>& previous) {
    // Whatever does not resolve (a missing field, an unknown call id, another path) ends in an
    // empty list, which Email/get then answers with no messages instead of an error.
    json::array out;
    const json::string* of = string_member(reference, "resultOf");
    const json::string* path = string_member(reference, "path");
    if (!of || !path) return out;
    const auto it = previous.find(view(*of));
    if (it == previous.end()) return out;
    if (*path == "/ids") {
        if (const json::value* ids = it->second.if_contains("ids"); ids && ids->is_array())
            return ids->get_array();
    } else if (*path == "/list/*/emailIds") {
        const json::value* list = it->second.if_contains("list");
        if (!list || !list->is_array()) return out;
        // Flattens the threads in their order: emailIds [a, b] and [c] give [a, b, c]. Ids that
        // occur twice are kept twice.
        for (const json::value& t : list->get_array()) {
            const json::value* ids =
                t.is_object() ? t.get_object().if_contains("emailIds") : nullptr;
            if (ids && ids->is_array())
                for (const json::value& id : ids->get_array()) out.push_back(id);
        }
    }
    return out;
}

// The partId "text" must equal the key that stored_draft() uses in "bodyValues", because that is
// how a client finds the text belonging to the part.
json::object text_part(std::string_view blob_id, std::size_t size) {
    return json::object{{"partId", "text"},       {"blobId", blob_id},    {"size", size},
                        {"name", nullptr},        {"type", "text/plain"}, {"charset", "utf-8"},
                        {"disposition", nullptr}, {"cid", nullptr},       {"language", nullptr},
                        {"location", nullptr}};
}

// The Email object the store keeps for a created draft: what the request
// gave, with the properties a mail server computes.
json::object stored_draft(json::object email, std::uint64_t number) {
    // Draft 7 becomes id "Md7", thread "TMd7", blob "GMd7" and text part blob "BMd7". thread_get()
    // depends on the thread id being "T" followed by the email id.
    const std::string id = std::string(kDraftPrefix) + std::to_string(number);
    std::string text;
    // The text is taken from the body value keyed "text" alone. If that is absent or malformed,
    // the draft is stored with an empty text rather than refused.
    if (const json::value* values = email.if_contains("bodyValues");
        values && values->is_object()) {
        if (const json::value* t = values->get_object().if_contains("text"); t && t->is_object()) {
            if (const json::string* v = string_member(t->get_object(), "value")) text = *v;
        }
    }
    json::array attachments;
    // Direct subParts that carry a blobId count as attachments; deeper levels are not searched.
    // The parts are copied, so they survive the removal of bodyStructure below.
    if (const json::value* structure = email.if_contains("bodyStructure");
        structure && structure->is_object()) {
        if (const json::value* parts = structure->get_object().if_contains("subParts");
            parts && parts->is_array()) {
            for (const json::value& p : parts->get_array())
                if (p.is_object() && p.get_object().contains("blobId")) attachments.push_back(p);
        }
    }
    email.erase("bodyStructure");
    email["id"] = id;
    email["threadId"] = "T" + id;
    email["blobId"] = "G" + id;
    // The size is an estimate, the text's bytes plus a fixed 600: a text of 1000 bytes gives 1600.
    // Attachment sizes are not added.
    email["size"] = text.size() + 600;
    email["receivedAt"] = utc_now();
    email["messageId"] = json::array{"<" + id + "@standin.keldmarch.test>"};
    // Fields the client left out are stored as explicit nulls, so they also show up when the whole
    // email is returned.
    for (const char* absent : {"cc", "bcc", "inReplyTo", "references"})
        if (!email.contains(absent)) email[absent] = nullptr;
    const json::value part = text_part("B" + id, text.size());
    // Both body lists name the same plain text part, so a client that prefers HTML still finds a
    // body.
    email["textBody"] = json::array{part};
    email["htmlBody"] = json::array{part};
    std::string preview = text.substr(0, 256);
    std::replace(preview.begin(), preview.end(), '\n', ' ');
    email["preview"] = preview;
    // Replaces what the client sent with a single entry for the part above. It has to come after
    // the text was read from the old value.
    email["bodyValues"] = json::object{
        {"text",
         json::object{{"value", text}, {"isEncodingProblem", false}, {"isTruncated", false}}}};
    // Must precede the next line, where the move empties attachments.
    email["hasAttachment"] = !attachments.empty();
    email["attachments"] = std::move(attachments);
    return email;
}

// Deterministic bytes of one attachment: its blob id repeated with a counter.
std::string blob_bytes(std::string_view blob_id, std::size_t size) {
    std::string bytes;
    // The loop adds whole lines and may overshoot, hence the spare room; resize() then cuts to the
    // exact size. Blob id "B1" with size 7 gives "B1 0", a line break and "B1". Size 0 gives an
    // empty string.
    bytes.reserve(size + 64);
    for (std::size_t line = 0; bytes.size() < size; ++line) {
        bytes += blob_id;
        bytes += ' ';
        bytes += std::to_string(line);
        bytes += '\n';
    }
    bytes.resize(size);
    return bytes;
}

}  // namespace

// Loading uses throwing accessors throughout, so a mailbox without a "drafts" role or with a page
// of another shape fails at construction and not during a request.
MailStore::MailStore(const CannedMailbox& mailbox)
    : account_id_(mailbox.account_id), drafts_id_(mailbox.role_ids.at("drafts")) {
    for (const auto& [mailbox_id, page] : mailbox.page_with_total) {
        const json::value doc = json::parse(page);
        // Index 1 picks the second response, that of Email/get, and the inner 1 its arguments,
        // since each response is a triple of name, arguments and call id.
        const json::value& get = doc.at("methodResponses").at(1).at(1);
        for (const json::value& e : get.at("list").as_array()) {
            const json::object& email = e.as_object();
            const std::string id(email.at("id").as_string());
            // Threads collect their messages across all mailbox pages, so a conversation spread
            // over two folders ends up under one thread id.
            threads_[std::string(email.at("threadId").as_string())].push_back(id);
            for (const json::value& a : email.at("attachments").as_array()) {
                const json::object& att = a.as_object();
                const std::string blob_id(att.at("blobId").as_string());
                // The content follows from blob id and size alone, so a blob that occurs in
                // several messages with the same size gets the same bytes each time.
                blobs_[blob_id] = blob_bytes(blob_id, att.at("size").to_number<std::size_t>());
            }
            canned_[id] = email;
        }
    }
}

bool MailStore::names_drafts(const json::value& filter) const {
    const json::object* o = filter.if_object();
    if (!o) return false;
    // An "inMailbox" at this level decides the matter and nested conditions are then not read.
    // Otherwise one condition naming Drafts, at any depth, is enough; an empty list of conditions
    // gives false.
    if (const json::string* id = string_member(*o, "inMailbox")) return *id == drafts_id_;
    const json::value* conditions = o->if_contains("conditions");
    if (!conditions || !conditions->is_array()) return false;
    return std::any_of(conditions->get_array().begin(), conditions->get_array().end(),
                       [this](const json::value& c) { return names_drafts(c); });
}

json::object MailStore::counts() {
    std::lock_guard guard(lock_);
    // Kept drafts are counted from the accounts themselves, while created and destroyed are
    // running totals over all of them. "accounts" counts the credentials that have called
    // Email/set, even if that call was refused.
    std::size_t kept = 0;
    for (const auto& [credential, account] : accounts_) kept += account.drafts.size();
    return json::object{{"draftsCreated", created_},
                        {"draftsDestroyed", destroyed_},
                        {"draftsKept", kept},
                        {"stateMismatches", state_mismatches_},
                        {"accounts", accounts_.size()}};
}

// The caller must hold lock_ and must stop using the returned pointer once it lets go, because
// email_set() may erase the draft. A null account means the credential has no drafts yet; canned
// messages are still found.
const json::object* MailStore::find_locked(const Account* account, std::string_view id) const {
    if (const std::uint64_t n = draft_number(id)) {
        if (!account) return nullptr;
        const auto it = account->drafts.find(n);
        return it == account->drafts.end() ? nullptr : &it->second;
    }
    const auto it = canned_.find(std::string(id));
    return it == canned_.end() ? nullptr : &it->second;
}

json::value MailStore::call(std::string_view credential, std::string_view name,
                            const json::object& args,
                            const std::map<std::string, json::object, std::less<>>& previous) {
    if (name == "Email/get") return email_get(credential, args, previous);
    if (name == "Thread/get") return thread_get(credential, args);
    if (name == "Email/set") return email_set(credential, args);
    if (name == "Email/query") return email_query(credential, args);
    // Null tells JmapAnswers::from_store() to report unknownMethod. email_query() uses the same
    // sign for filters that do not name Drafts.
    return nullptr;
}

json::object MailStore::email_get(
    std::string_view credential, const json::object& args,
    const std::map<std::string, json::object, std::less<>>& previous) {
    json::array ids;
    // Explicit "ids" take precedence over the "#ids" back-reference. With neither, the answer has
    // an empty list.
    if (const json::value* given = args.if_contains("ids"); given && given->is_array()) {
        ids = given->get_array();
    } else if (const json::value* ref = args.if_contains("#ids"); ref && ref->is_object()) {
        ids = referenced_ids(ref->get_object(), previous);
    }
    const json::value* properties = args.if_contains("properties");
    json::array list, not_found;
    std::lock_guard guard(lock_);
    // find() is used instead of operator[] so that reading does not create an account. Until the
    // first Email/set a credential reports state "e0".
    const auto it = accounts_.find(std::string(credential));
    const Account* account = it == accounts_.end() ? nullptr : &it->second;
    for (const json::value& id : ids) {
        const json::string* text = id.if_string();
        // Ids that are not strings give null here and are returned under "notFound" unchanged, as
        // are drafts belonging to another credential.
        const json::object* email = text ? find_locked(account, view(*text)) : nullptr;
        if (email) {
            list.push_back(project(*email, properties));
        } else {
            not_found.push_back(id);
        }
    }
    return json::object{{"accountId", account_id_},
                        {"state", "e" + std::to_string(account ? account->state : 0)},
                        {"list", std::move(list)},
                        {"notFound", std::move(not_found)}};
}

json::object MailStore::thread_get(std::string_view credential, const json::object& args) {
    json::array list, not_found;
    const json::value* given = args.if_contains("ids");
    if (given && given->is_array()) {
        std::lock_guard guard(lock_);
        const auto it = accounts_.find(std::string(credential));
        const Account* account = it == accounts_.end() ? nullptr : &it->second;
        for (const json::value& id : given->get_array()) {
            const json::string* text = id.if_string();
            std::string_view thread = text ? view(*text) : std::string_view();
            json::array members;
            if (const auto canned = threads_.find(std::string(thread)); canned != threads_.end()) {
                for (const auto& m : canned->second) members.push_back(json::string(m));
            } else if (thread.starts_with("T") && find_locked(account, thread.substr(1)) &&
                       draft_number(thread.substr(1))) {
                members.push_back(json::string(thread.substr(1)));
            }
            if (members.empty()) {
                not_found.push_back(id);
            } else {
                list.push_back(json::object{{"id", id}, {"emailIds", std::move(members)}});
            }
        }
    }
    return json::object{{"accountId", account_id_},
                        {"state", "t0"},
                        {"list", std::move(list)},
                        {"notFound", std::move(not_found)}};
}

json::value MailStore::email_set(std::string_view credential, const json::object& args) {
    // The lock is held for the whole call, so no other request can change the account between the
    // state check and the changes that depend on it.
    std::lock_guard guard(lock_);
    Account& account = accounts_[std::string(credential)];
    const std::string old_state = "e" + std::to_string(account.state);
    // On a mismatch no draft is touched; only the counter moves. A request without "ifInState"
    // skips the check.
    if (const json::string* expected = string_member(args, "ifInState");
        expected && *expected != old_state) {
        ++state_mismatches_;
        return json::object{{"__error", "stateMismatch"}};
    }
    // These stay null unless something is recorded, so the answer shows null rather than an empty
    // object or array where nothing happened.
    json::value created = nullptr, not_created = nullptr, gone = nullptr, not_gone = nullptr;
    if (const json::value* create = args.if_contains("create"); create && create->is_object()) {
        json::object made, refused;
        for (const auto& [creation_id, email] : create->get_object()) {
            const json::object* e = email.if_object();
            const json::value* boxes = e ? e->if_contains("mailboxIds") : nullptr;
            // A draft must name at least one mailbox. A refused entry uses up no draft number and
            // leaves the state alone, and the loop goes on with the others.
            if (!boxes || !boxes->is_object() || boxes->get_object().empty()) {
                refused[creation_id] = json::object{{"type", "invalidProperties"}};
                continue;
            }
            // The numbering is shared by all accounts, so an id is never given out twice, not even
            // to different credentials.
            const std::uint64_t number = next_draft_++;
            // A copy in the default memory resource: the request's own
            // resource ends with the request.
            json::object stored = stored_draft(json::object(*e, json::storage_ptr()), number);
            // The reply's fields must be read before stored is moved into the map below.
            made[creation_id] = json::object{{"id", stored.at("id")},
                                             {"blobId", stored.at("blobId")},
                                             {"threadId", stored.at("threadId")},
                                             {"size", stored.at("size")}};
            account.drafts.emplace(number, std::move(stored));
            // The state advances by one per change, not per call: two creations and one
            // destruction starting from "e4" end at "e7".
            ++account.state;
            ++created_;
        }
        if (!made.empty()) created = std::move(made);
        if (!refused.empty()) not_created = std::move(refused);
    }
    if (const json::value* destroy = args.if_contains("destroy"); destroy && destroy->is_array()) {
        json::array done;
        json::object refused;
        for (const json::value& id : destroy->get_array()) {
            const json::string* text = id.if_string();
            const std::uint64_t n = text ? draft_number(view(*text)) : 0;
            // A canned id has number 0 and so cannot be destroyed; it is reported as notFound,
            // like an unknown draft. Naming the same draft twice destroys it once and reports the
            // second mention as notFound.
            if (n && account.drafts.erase(n)) {
                done.push_back(id);
                ++account.state;
                ++destroyed_;
            } else if (text) {
                refused[*text] = json::object{{"type", "notFound"}};
            }
        }
        if (!done.empty()) gone = std::move(done);
        if (!refused.empty()) not_gone = std::move(refused);
    }
    return json::object{{"accountId", account_id_},
                        {"oldState", old_state},
                        {"newState", "e" + std::to_string(account.state)},
                        {"created", std::move(created)},
                        {"notCreated", std::move(not_created)},
                        {"destroyed", std::move(gone)},
                        {"notDestroyed", std::move(not_gone)},
                        {"updated", nullptr},
                        {"notUpdated", nullptr}};
}

json::value MailStore::email_query(std::string_view credential, const json::object& args) {
    const json::value* filter = args.if_contains("filter");
    if (!filter || !names_drafts(*filter)) return nullptr;
    // Reads a non-negative integer argument. The parser may deliver integers as signed or
    // unsigned, so both are accepted; -5 becomes 0, while an absent value, a fraction or a string
    // gives the fallback.
    auto number = [&](std::string_view key, std::uint64_t fallback) {
        const json::value* v = args.if_contains(key);
        return v && v->is_uint64() ? v->get_uint64()
               : v && v->is_int64()
                   ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, v->get_int64()))
                   : fallback;
    };
    const std::uint64_t position = number("position", 0);
    const std::uint64_t limit = number("limit", 50);
    json::array ids;
    std::size_t total = 0;
    {
        // Total and ids are read under one lock so that they describe the same moment; the answer
        // is built after it is released.
        std::lock_guard guard(lock_);
        const auto it = accounts_.find(std::string(credential));
        if (it != accounts_.end()) {
            const auto& drafts = it->second.drafts;
            total = drafts.size();
            std::uint64_t index = 0;
            // Draft numbers grow with creation, so walking the map backwards lists the newest
            // first. With drafts 3, 5 and 8, position 1 and limit 1, draft 8 is passed over, "Md5"
            // is taken and the loop stops, while total stays 3. A position past the end gives no
            // ids.
            for (auto d = drafts.rbegin(); d != drafts.rend() && ids.size() < limit; ++d, ++index)
                if (index >= position) ids.push_back(d->second.at("id"));
        }
    }
    json::object out{{"accountId", account_id_},
                     {"queryState", "q" + std::to_string(total)},
                     {"canCalculateChanges", false},
                     {"position", position},
                     {"ids", std::move(ids)}};
    const json::value* calculate = args.if_contains("calculateTotal");
    if (calculate && calculate->is_bool() && calculate->get_bool()) out["total"] = total;
    return out;
}

}  // namespace bench
