/*
 * Answers JMAP mail calls from JSON arrays held in memory, so a test server can list, query,
 * change and submit messages without a real backend. seed() and the two /set creation paths bring
 * given objects to one full form with defaults filled in, which is why the handlers can read
 * members such as id, threadId and parentId directly. A handler first checks the account, then
 * takes lock_, works on the arrays and returns a list of [name, arguments, call id] entries.
 * Changes raise the counters behind the "e" and "m" state strings, which ifInState is compared
 * with. Scripted failures sit beside this under a lock of their own and can answer a call in place
 * of its handler.
 */
#include "support/fake_mail_store.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

namespace keldmarch_test {
namespace {

// Received date of a message that names none, whether seeded or created. Messages left at this
// default tie when sorted by date and so keep their stored order.
constexpr std::string_view default_received_at = "2026-01-05T09:00:00Z";
// Passed to utf8_prefix as a byte limit, so text made of two-byte characters gets a preview of 128
// characters.
constexpr std::size_t preview_chars = 256;

// What email_get returns when the call has no "properties" list. The stored "headers" member is
// not among these names, so a caller has to ask for it or for a "header:" property. The views
// point at string literals and stay valid for the whole run.
const std::vector<std::string_view>& default_email_properties() {
    static const std::vector<std::string_view> names = {
        "id",         "blobId",     "threadId",      "mailboxIds",
        "keywords",   "size",       "receivedAt",    "messageId",
        "inReplyTo",  "references", "sender",        "from",
        "to",         "cc",         "bcc",           "replyTo",
        "subject",    "sentAt",     "hasAttachment", "preview",
        "bodyValues", "textBody",   "htmlBody",      "attachments"};
    return names;
}

// Thrown by the filter and sort helpers and caught in email_query, which turns it into an error
// response. It does not derive from std::exception, so a helper that throws it has to be called
// inside a try block that catches this type. Elsewhere it just carries the two texts into
// error_response.
struct MethodError {
    std::string type;
    std::string description;
};

// An empty description is left out of the answer rather than sent as empty text, as with
// accountNotFound and stateMismatch.
JsonArray error_response(const std::string& call_id, const MethodError& error) {
    JsonObject args{{"type", error.type}};
    if (!error.description.empty()) args["description"] = error.description;
    return JsonArray{JsonArray{"error", std::move(args), call_id}};
}

// The entry is wrapped in an outer list because one call can be answered by several entries:
// email_submission_set appends those of an Email/set to its own.
JsonArray response(std::string_view name, JsonObject args, const std::string& call_id) {
    return JsonArray{JsonArray{name, std::move(args), call_id}};
}

// The answer of a /get method.
JsonArray get_response(std::string_view name, std::string_view account_id, std::string state,
                       JsonArray list, JsonArray not_found, const std::string& call_id) {
    return response(name,
                    JsonObject{{"accountId", account_id},
                               {"state", std::move(state)},
                               {"list", std::move(list)},
                               {"notFound", std::move(not_found)}},
                    call_id);
}

// Gives null both when the member is absent and when it has another type, so callers cannot tell
// the two apart. The pointer leads into `o` and is good only while `o` is left unchanged.
const JsonObject* object_member(const JsonObject& o, std::string_view name) {
    const auto* m = o.if_contains(name);
    return m ? m->if_object() : nullptr;
}

// Same contract as object_member. A member that is null or not a list reads as absent, so "ids":
// null makes mailbox_get list the whole store.
const JsonArray* array_member(const JsonObject& o, std::string_view name) {
    const auto* m = o.if_contains(name);
    return m ? m->if_array() : nullptr;
}

// Returns a copy, and empty text for a member that is absent, null or not text. Callers that need
// to refuse a missing value test for empty.
std::string string_member(const JsonObject& o, std::string_view name) {
    const auto* m = o.if_contains(name);
    const auto* s = m ? m->if_string() : nullptr;
    return s ? std::string(*s) : std::string();
}

// True only for the JSON boolean true; a number 1 or the text "true" counts as false, as does an
// absent member.
bool flag_member(const JsonObject& o, std::string_view name) {
    const auto* m = o.if_contains(name);
    return m && m->is_bool() && m->get_bool();
}

// Accepts whole numbers in either the signed or the unsigned representation. A double, a text or a
// null gives nullopt, which callers turn into an error or a default.
std::optional<std::int64_t> integer(const Json& v) {
    if (const auto* i = v.if_int64()) return *i;
    // The range is checked before the cast, because an unsigned value above INT64_MAX does not fit
    // the result and would come out negative.
    if (const auto* u = v.if_uint64(); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

// Folds byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// the negative values that bytes of UTF-8 text have where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only the haystack is folded here, so the needle must already be in lower case; one with a
// capital letter would find nothing. An empty needle is found in every text.
bool contains_folded(std::string_view haystack, const std::string& folded_needle) {
    return lower(haystack).find(folded_needle) != std::string::npos;
}

// "name email" of every address of a list, for text matching.
std::string addresses_text(const JsonObject& email, std::string_view list_name) {
    std::string out;
    if (const auto* list = array_member(email, list_name)) {
        for (const auto& a : *list) {
            if (const auto* o = a.if_object()) {
                out += string_member(*o, "name");
                out += ' ';
                out += string_member(*o, "email");
                // The line break keeps a needle from matching across the end of one address and
                // the start of the next.
                out += '\n';
            }
        }
    }
    return out;
}

// Joins the values of all body parts, plain and HTML alike, each followed by a line break.
// seeded_email also uses the length of this text as the default message size, so a change to the
// separators shifts those sizes.
std::string body_text(const JsonObject& email) {
    std::string out;
    if (const auto* values = object_member(email, "bodyValues")) {
        for (const auto& [part, v] : *values) {
            if (const auto* o = v.if_object()) {
                out += string_member(*o, "value");
                out += '\n';
            }
        }
    }
    return out;
}

// A keyword counts as set only when its member is true. The name is compared exactly, with no
// folding of case.
bool keyword_set(const JsonObject& email, std::string_view keyword) {
    const auto* keywords = object_member(email, "keywords");
    return keywords && flag_member(*keywords, keyword);
}

// Membership is read from the message itself; mailboxes hold no list of their messages.
// mailbox_get and mailbox_set therefore scan the messages to count or find those of one mailbox.
bool in_mailbox(const JsonObject& email, std::string_view mailbox) {
    const auto* ids = object_member(email, "mailboxIds");
    return ids && flag_member(*ids, mailbox);
}

// A missing or non-integer size counts as 0, so filters and sorting by size work on it without an
// error.
std::int64_t size_of(const JsonObject& email) {
    const auto* m = email.if_contains("size");
    return m ? integer(*m).value_or(0) : 0;
}

// --- filters ----------------------------------------------------------------

bool condition_holds(const JsonObject& email, std::string_view name, const Json& value) {
    // Reads the condition value as folded text, ready to be a needle for contains_folded. It is
    // called only by the conditions that need text, so the others can take a list, a boolean or a
    // number. The MethodError ends the whole query, not just the test of this message.
    const auto text = [&]() -> std::string {
        const auto* s = value.if_string();
        if (!s) throw MethodError{"invalidArguments", "filter " + std::string(name) + " not text"};
        return lower(*s);
    };
    if (name == "inMailbox") {
        const auto* id = value.if_string();
        if (!id) throw MethodError{"invalidArguments", "inMailbox not text"};
        return in_mailbox(email, *id);
    }
    if (name == "inMailboxOtherThan") {
        const auto* excluded = value.if_array();
        if (!excluded) throw MethodError{"invalidArguments", "inMailboxOtherThan not a list"};
        const auto* ids = object_member(email, "mailboxIds");
        if (!ids) return false;
        // Holds as soon as one mailbox of the message is outside the list. A message in a and b
        // passes for the list [a], because b is not excluded, and fails for [a, b].
        for (const auto& [id, on] : *ids) {
            if (!on.is_bool() || !on.get_bool()) continue;
            if (std::none_of(excluded->begin(), excluded->end(),
                             [&](const Json& e) { return e.is_string() && e.get_string() == id; }))
                return true;
        }
        return false;
    }
    if (name == "hasKeyword" || name == "notKeyword") {
        const auto* keyword = value.if_string();
        if (!keyword) throw MethodError{"invalidArguments", "keyword not text"};
        // For notKeyword the right side is false, so the condition holds exactly when the keyword
        // is not set.
        return keyword_set(email, *keyword) == (name == "hasKeyword");
    }
    if (name == "hasAttachment") {
        if (!value.is_bool()) throw MethodError{"invalidArguments", "hasAttachment not a boolean"};
        // A message without the flag compares as false and so matches a filter value of false.
        return flag_member(email, "hasAttachment") == value.get_bool();
    }
    if (name == "text") {
        const std::string needle = text();
        // One hit in the subject, the preview, an address list or a body is enough. The body text
        // includes HTML source, so a needle can also match markup.
        return contains_folded(string_member(email, "subject"), needle) ||
               contains_folded(string_member(email, "preview"), needle) ||
               contains_folded(addresses_text(email, "from"), needle) ||
               contains_folded(addresses_text(email, "to"), needle) ||
               contains_folded(addresses_text(email, "cc"), needle) ||
               contains_folded(addresses_text(email, "bcc"), needle) ||
               contains_folded(body_text(email), needle);
    }
    // The condition names equal the member names of the address lists, so the name is passed on as
    // the list to read.
    if (name == "from" || name == "to" || name == "cc" || name == "bcc")
        return contains_folded(addresses_text(email, name), text());
    if (name == "subject") return contains_folded(string_member(email, "subject"), text());
    if (name == "body") return contains_folded(body_text(email), text());
    if (name == "before" || name == "after") {
        const auto* at = value.if_string();
        if (!at) throw MethodError{"invalidArguments", "date not text"};
        const std::string received = string_member(email, "receivedAt");
        // Dates are compared as text, which gives time order as long as both sides use the same
        // fixed-width UTC form, as the default date does. "before" leaves out the bound and
        // "after" includes it, so a message received exactly then matches "after" only.
        return name == "before" ? received < std::string_view(*at)
                                : received >= std::string_view(*at);
    }
    if (name == "minSize" || name == "maxSize") {
        const auto bound = integer(value);
        if (!bound) throw MethodError{"invalidArguments", "size not a number"};
        // The lower bound is included and the upper one is not: a message of 100 bytes passes
        // minSize 100 and fails maxSize 100.
        return name == "minSize" ? size_of(email) >= *bound : size_of(email) < *bound;
    }
    // An unknown condition is an error rather than a silent match, so a misspelt filter shows up
    // in the answer once a message is tested against it.
    throw MethodError{"unsupportedFilter", "no filter condition " + std::string(name)};
}

// Walks the filter tree recursively for one message. An object with "operator" is an inner node
// whose members other than "conditions" are not looked at; an object without it is a leaf whose
// members must all hold. A null filter and an empty object both match.
bool matches(const JsonObject& email, const Json& filter) {
    if (filter.is_null()) return true;
    const auto* f = filter.if_object();
    if (!f) throw MethodError{"invalidArguments", "filter not an object"};
    if (const auto* op = f->if_contains("operator")) {
        const auto* conditions = array_member(*f, "conditions");
        if (!op->is_string() || !conditions)
            throw MethodError{"invalidArguments", "filter operator without conditions"};
        const std::string_view name = op->get_string();
        // The three operators stop at the first condition that decides the result. With an empty
        // list AND and NOT hold and OR does not. NOT over several conditions means that none of
        // them holds, not that at least one fails.
        const auto holds = [&](const Json& c) { return matches(email, c); };
        if (name == "AND") return std::all_of(conditions->begin(), conditions->end(), holds);
        if (name == "OR") return std::any_of(conditions->begin(), conditions->end(), holds);
        if (name == "NOT") return std::none_of(conditions->begin(), conditions->end(), holds);
        throw MethodError{"unsupportedFilter", "no filter operator " + std::string(name)};
    }
    for (const auto& [name, value] : *f)
        if (!condition_holds(email, name, value)) return false;
    return true;
}

// --- sorting ----------------------------------------------------------------

using Order = std::function<int(const JsonObject&, const JsonObject&)>;

// Needs only operator< and returns -1, 0 or 1. Keeping to these values lets comparator reverse an
// order by negating the result.
template <typename T>
int compare(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Sorting by an address list looks at its first entry alone and at the address, not the name. A
// message with an empty or missing list gives empty text and comes first in ascending order.
std::string first_address(const JsonObject& email, std::string_view list) {
    const auto* l = array_member(email, list);
    if (!l || l->empty() || !l->front().is_object()) return {};
    return lower(string_member(l->front().get_object(), "email"));
}

// Checks one "sort" entry and returns a function that orders two messages by it. The checks run
// once, before sorting starts, so an unsupported property is reported even when no message was
// found. The returned function owns a copy of the property name, since the local one is gone by
// the time it runs.
Order comparator(const Json& entry) {
    const auto* c = entry.if_object();
    const auto* property = c ? c->if_contains("property") : nullptr;
    if (!property || !property->is_string())
        throw MethodError{"invalidArguments", "sort entry without property"};
    // An absent isAscending means ascending. When the member is present, only the value true keeps
    // that direction.
    const bool ascending = !c->contains("isAscending") || flag_member(*c, "isAscending");
    const std::string name(property->get_string());
    Order order;
    if (name == "receivedAt" || name == "sentAt") {
        order = [name](const JsonObject& a, const JsonObject& b) {
            return compare(string_member(a, name), string_member(b, name));
        };
    } else if (name == "subject") {
        order = [](const JsonObject& a, const JsonObject& b) {
            return compare(lower(string_member(a, "subject")), lower(string_member(b, "subject")));
        };
    } else if (name == "size") {
        order = [](const JsonObject& a, const JsonObject& b) {
            return compare(size_of(a), size_of(b));
        };
    } else if (name == "from" || name == "to") {
        order = [name](const JsonObject& a, const JsonObject& b) {
            return compare(first_address(a, name), first_address(b, name));
        };
    } else {
        throw MethodError{"unsupportedSort", "no sort by " + name};
    }
    if (ascending) return order;
    // Negation swaps the unequal pairs but leaves 0 as it is, so ties still fall through to the
    // next sort entry. Reversing the sorted list instead would also reverse the ties.
    return [order](const JsonObject& a, const JsonObject& b) { return -order(a, b); };
}

// --- reading messages -----------------------------------------------------------

// Header text in the asText form: unfolded, trimmed.
std::string header_as_text(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only the line break characters are dropped; the space or tab that starts a continuation
        // line stays as the separator. "a\r\n b" becomes "a b".
        if (raw[i] == '\r' || raw[i] == '\n') continue;
        out += raw[i];
    }
    // A value made of blanks alone has no first character to keep and gives empty text; without
    // this case the substr below would start at npos and throw.
    const auto first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(" \t");
    return out.substr(first, last - first + 1);
}

// The value of a "header:Name[:form][:all]" property from the stored headers.
Json header_property(const JsonObject& email, std::string_view property) {
    // The property is split at its colons, so "header:List-Id:asText:all" gives the four pieces
    // header, List-Id, asText and all. The name is piece 1, the form is piece 2 if given, and
    // "all" is the last piece.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto colon = property.find(':', start);
        pieces.emplace_back(property.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // The size test keeps a header that is itself called "all" from being read as the suffix:
    // "header:all" has only two pieces. In "header:X:all" the third piece is the suffix and no
    // form is given, so the raw value is used.
    const bool all = pieces.size() > 2 && pieces.back() == "all";
    const bool as_text = pieces.size() > 2 && pieces[2] == "asText";
    // Header names are compared in lower case on both sides, so "subject" finds a stored
    // "Subject".
    const std::string wanted = lower(pieces.size() > 1 ? pieces[1] : "");
    JsonArray values;
    if (const auto* headers = array_member(email, "headers")) {
        for (const auto& h : *headers) {
            const auto* o = h.if_object();
            if (!o || lower(string_member(*o, "name")) != wanted) continue;
            const std::string raw = string_member(*o, "value");
            // Only asText changes the value; for another form or none the stored text is returned
            // unchanged.
            values.emplace_back(as_text ? header_as_text(raw) : raw);
        }
    }
    // With "all" the result is a list in stored order, empty when no header matches. Otherwise it
    // is a single value, the last matching header, or null when there is none.
    if (all) return values;
    if (values.empty()) return nullptr;
    return values.back();
}

// Cuts to at most max_bytes without splitting a UTF-8 character. The loop steps back while the
// first dropped byte is a continuation byte. For the three bytes of "aé" and a limit of 2, byte 2
// is a continuation byte, so the cut moves to 1, where the character starts, and "a" remains. The
// early return also guarantees that text[cut] exists.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Collects into a set because one part can stand in both lists: seeded_email puts an HTML part
// into textBody as well when no plain text is given. Its value is then returned once.
void add_part_ids(const JsonObject& email, std::string_view list, std::set<std::string>& ids) {
    if (const auto* parts = array_member(email, list))
        for (const auto& p : *parts)
            if (const auto* o = p.if_object()) ids.insert(string_member(*o, "partId"));
}

// Selects the body values by the fetch flags of the Email/get call. With none of the flags set the
// result is an empty object, even if the message has bodies.
JsonObject body_values(const JsonObject& email, const JsonObject& args) {
    std::set<std::string> wanted;
    const auto* stored = object_member(email, "bodyValues");
    if (!stored) return {};
    // Fetching everything takes the ids from the stored values, not from the part lists, so it
    // also finds a value that neither textBody nor htmlBody refers to.
    if (flag_member(args, "fetchAllBodyValues")) {
        for (const auto& [part, v] : *stored) wanted.insert(std::string(part));
    } else {
        if (flag_member(args, "fetchTextBodyValues")) add_part_ids(email, "textBody", wanted);
        if (flag_member(args, "fetchHTMLBodyValues")) add_part_ids(email, "htmlBody", wanted);
    }
    // 0 stands for no limit. An absent, negative or non-integer maxBodyValueBytes ends up as 0 and
    // so leaves the values whole.
    std::uint64_t max_bytes = 0;
    if (const auto* m = args.if_contains("maxBodyValueBytes"))
        max_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(integer(*m).value_or(0), 0));
    JsonObject out;
    for (const auto& part : wanted) {
        const auto* v = stored->if_contains(part);
        const auto* o = v ? v->if_object() : nullptr;
        // A part can be listed in the structure without having a stored value; it is skipped and
        // gets no empty entry.
        if (!o) continue;
        const std::string value = string_member(*o, "value");
        const std::string kept = max_bytes ? utf8_prefix(value, max_bytes) : value;
        // isTruncated is set when the cut shortened the value or when the seed already marked it
        // so. A value of 10 bytes under a limit of 4 gives at most 4 bytes and true; under a limit
        // of 10 it stays whole.
        out[part] = JsonObject{
            {"value", kept},
            {"isEncodingProblem", flag_member(*o, "isEncodingProblem")},
            {"isTruncated", flag_member(*o, "isTruncated") || kept.size() < value.size()}};
    }
    return out;
}

// --- seeding ----------------------------------------------------------------

[[noreturn]] void bad_seed(const std::string& what) {
    // The type matters: create_email catches std::invalid_argument from seeded_email and reports
    // it as a refused creation. With another type the exception would leave the Email/set handler.
    throw std::invalid_argument("seed: " + what);
}

// Builds the description of a body part, not its content. The content goes into "bodyValues" under
// the same part id, which is how preview_of and body_values find it.
JsonObject text_part(std::string part_id, std::string_view type, std::size_t size) {
    return JsonObject{{"partId", std::move(part_id)}, {"blobId", nullptr}, {"type", type},
                      {"charset", "utf-8"},           {"size", size},      {"name", nullptr},
                      {"disposition", nullptr},       {"cid", nullptr}};
}

// Takes the first textBody part that has a stored value and ignores later ones, even when that
// first value is empty. For a message with HTML alone this part is the HTML source, so its tags
// appear in the preview.
std::string preview_of(const JsonObject& email) {
    const auto* parts = array_member(email, "textBody");
    const auto* values = object_member(email, "bodyValues");
    if (!parts || !values) return {};
    for (const auto& p : *parts) {
        const auto* o = p.if_object();
        if (!o) continue;
        const auto* v = values->if_contains(string_member(*o, "partId"));
        if (!v || !v->is_object()) continue;
        std::string collapsed;
        for (char c : string_member(v->get_object(), "value")) {
            const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
            // Leading blanks are dropped and a run of blanks becomes one space, since a blank is
            // skipped when the output is empty or already ends in a space. " a\n\n b " becomes "a
            // b ", with one trailing space left.
            if (space && (collapsed.empty() || collapsed.back() == ' ')) continue;
            collapsed += space ? ' ' : c;
        }
        return utf8_prefix(collapsed, preview_chars);
    }
    return {};
}

// Brings one message to the full stored form; seed() and create_email both rely on it. `mailbox`
// tells whether an id names a known mailbox, which during seeding means the new set and not the
// stored one. The order of the steps counts: shorthands are expanded first, then defaults filled,
// then preview and size derived from the finished bodies. Members given explicitly are kept as
// they are.
JsonObject seeded_email(const Json& given, const std::function<bool(std::string_view)>& mailbox) {
    const auto* in = given.if_object();
    if (!in) bad_seed("an email is not an object");
    JsonObject email = *in;
    const std::string id = string_member(email, "id");
    if (id.empty()) bad_seed("an email without an id");
    const auto* boxes = object_member(email, "mailboxIds");
    if (!boxes || boxes->empty()) bad_seed("email " + id + " without mailboxIds");
    // A mailbox id must be known and its value must be true. Entries with false are refused here,
    // so code that counts mailboxIds members can take the number of members as the number of
    // mailboxes.
    for (const auto& [box, on] : *boxes)
        if (!mailbox(box) || !on.is_bool() || !on.get_bool())
            bad_seed("email " + id + " names no mailbox " + std::string(box));

    // Shorthands: "text" (a text/plain body) and "html" (a text/html body,
    // also the text body when there is no plain one).
    if (const auto* text = email.if_contains("text"); text && text->is_string()) {
        const std::string value(text->get_string());
        email["textBody"] = JsonArray{text_part("1", "text/plain", value.size())};
        // emplace_object replaces the whole member, so body values given next to the "text"
        // shorthand are dropped and part "1" is the only one.
        email["bodyValues"].emplace_object()["1"] = JsonObject{{"value", value}};
    }
    if (const auto* html = email.if_contains("html"); html && html->is_string()) {
        const std::string value(html->get_string());
        const JsonObject part = text_part("2", "text/html", value.size());
        email["htmlBody"] = JsonArray{part};
        // Without a plain text the HTML part serves as the text body too. The test works because
        // "text" is erased only further down; moving that erase up would let the HTML part replace
        // the plain one.
        if (!email.contains("text")) email["textBody"] = JsonArray{part};
        // The object is created only when missing, so that the value stored as part "1" by the
        // "text" shorthand survives next to part "2".
        if (!email["bodyValues"].is_object()) email["bodyValues"] = JsonObject{};
        email["bodyValues"].get_object()["2"] = JsonObject{{"value", value}};
    }
    // The shorthands are input only. Left in place they would be stored and show up in contents()
    // and in Email/get.
    email.erase("text");
    email.erase("html");

    // Sets a member only when it is absent. One that is present with null counts as given and
    // stays null.
    const auto fill = [&](std::string_view name, auto&& value) {
        if (!email.contains(name)) email[name] = std::forward<decltype(value)>(value);
    };
    // A message without a thread becomes a thread of its own, named by its id. To group messages,
    // a seed gives them the same threadId.
    fill("threadId", id);
    fill("blobId", "blob-" + id);
    fill("keywords", JsonObject{});
    fill("receivedAt", default_received_at);
    // Has to follow the line for receivedAt, whose value it takes. The value is copied first
    // because adding a member may move the existing ones, which would leave a reference to
    // receivedAt dangling.
    fill("sentAt", Json(email.at("receivedAt")));
    for (const char* list : {"from", "to", "cc", "bcc"}) fill(list, JsonArray{});
    fill("sender", nullptr);
    fill("replyTo", nullptr);
    fill("subject", "");
    fill("messageId", JsonArray{"<" + id + "@fake.test>"});
    fill("inReplyTo", nullptr);
    fill("references", nullptr);
    fill("textBody", JsonArray{});
    fill("htmlBody", JsonArray{});
    fill("attachments", JsonArray{});
    fill("bodyValues", JsonObject{});
    fill("headers", JsonArray{});
    const auto has_attachments = [&] {
        const auto* attachments = array_member(email, "attachments");
        return attachments && !attachments->empty();
    };
    // Runs after "attachments" has been filled. An explicit hasAttachment wins, so a seed can set
    // the flag without listing attachments.
    fill("hasAttachment", has_attachments());
    fill("preview", preview_of(email));
    if (!email.contains("size")) {
        // The default size is the length of body_text plus the attachment sizes. The text "hello"
        // with one attachment of 100 bytes gives 5 + 1 + 100 = 106, the 1 being the line break
        // that body_text adds. Attachments without an integer size add nothing.
        std::int64_t size = static_cast<std::int64_t>(body_text(email).size());
        if (const auto* attachments = array_member(email, "attachments"))
            for (const auto& a : *attachments)
                if (const auto* o = a.if_object())
                    if (const auto* s = o->if_contains("size")) size += integer(*s).value_or(0);
        email["size"] = size;
    }
    return email;
}

// Fills the members that mailbox_set and mailbox_inside read with at(), parentId and role among
// them; at() throws when a member is absent. The id must not be empty, and the name must be text
// but may be empty.
JsonObject seeded_mailbox(const Json& given) {
    const auto* in = given.if_object();
    if (!in) bad_seed("a mailbox is not an object");
    JsonObject box = *in;
    if (string_member(box, "id").empty()) bad_seed("a mailbox without an id");
    if (!box.contains("name") || !box.at("name").is_string())
        bad_seed("mailbox " + string_member(box, "id") + " without a name");
    if (!box.contains("parentId")) box["parentId"] = nullptr;
    if (!box.contains("role")) box["role"] = nullptr;
    if (!box.contains("sortOrder")) box["sortOrder"] = 0;
    if (!box.contains("isSubscribed")) box["isSubscribed"] = true;
    return box;
}

}  // namespace

// The store starts out seeded, so it can answer calls without further setup. The standard contents
// have no blobs, which matters because seed() accepts blobs only after install().
FakeMailStore::FakeMailStore(std::string account_id) : account_id_(std::move(account_id)) {
    seed(standard_contents());
}

// Builds a new value on each call, in the shape that seed() takes. "submissions" and "blobs" are
// absent, which seed() reads as none.
Json FakeMailStore::standard_contents() {
    // The server's default mailboxes, without the counts that the store works out.
    Json boxes = FakeMailServer::default_mailboxes();
    for (auto& box : boxes.as_array()) {
        box.as_object().erase("unreadEmails");
        box.as_object().erase("totalEmails");
    }
    return JsonObject{
        {"mailboxes", std::move(boxes)},
        {"emails", JsonArray{}},
        {"identities", JsonArray{JsonObject{{"id", "id1"},
                                            {"name", "Test User"},
                                            {"email", std::string(FakeMailServer::username)}}}}};
}

// Registers one handler per method, each bound to this object by plain pointer. The store must
// therefore stay alive and at the same address for as long as the server can call it, and the
// server must outlive the store's use of server_.
void FakeMailStore::install(FakeMailServer& server) {
    using namespace std::placeholders;
    server.on_method_responses("Mailbox/get", std::bind(&FakeMailStore::mailbox_get, this, _1, _2));
    server.on_method_responses("Email/query", std::bind(&FakeMailStore::email_query, this, _1, _2));
    server.on_method_responses("Email/get", std::bind(&FakeMailStore::email_get, this, _1, _2));
    server.on_method_responses("Thread/get", std::bind(&FakeMailStore::thread_get, this, _1, _2));
    server.on_method_responses("Identity/get",
                               std::bind(&FakeMailStore::identity_get, this, _1, _2));
    server.on_method_responses("Email/set", std::bind(&FakeMailStore::email_set, this, _1, _2));
    server.on_method_responses("EmailSubmission/set",
                               std::bind(&FakeMailStore::email_submission_set, this, _1, _2));
    server.on_method_responses("Mailbox/set", std::bind(&FakeMailStore::mailbox_set, this, _1, _2));
    server.on_method_responses("EmailSubmission/query",
                               std::bind(&FakeMailStore::email_submission_query, this, _1, _2));
    server.on_method_responses("EmailSubmission/get",
                               std::bind(&FakeMailStore::email_submission_get, this, _1, _2));
    server.intercept_calls(std::bind(&FakeMailStore::scripted, this, _1, _2, _3));
    // server_ is set under the lock because seed() and create_email read it under the same lock,
    // possibly on another thread.
    std::lock_guard lock(lock_);
    server_ = &server;
}

// Replaces the stored contents; nothing is merged with what was there. The new lists are built and
// checked in local variables before the lock is taken, so an error in one of them throws with the
// old contents still in place.
void FakeMailStore::seed(const Json& contents) {
    const auto* in = contents.if_object();
    if (!in) bad_seed("not an object");
    JsonArray boxes, emails, identities;
    // Ids collected so far, used to refuse duplicates. The mailbox ids also serve the check of
    // mailboxIds, so the mailboxes have to be read before the emails.
    std::set<std::string> box_ids, email_ids;
    if (const auto* list = array_member(*in, "mailboxes")) {
        for (const auto& b : *list) {
            JsonObject box = seeded_mailbox(b);
            if (!box_ids.insert(string_member(box, "id")).second)
                bad_seed("mailbox " + string_member(box, "id") + " given twice");
            boxes.emplace_back(std::move(box));
        }
    }
    const auto known = [&](std::string_view id) { return box_ids.contains(std::string(id)); };
    if (const auto* list = array_member(*in, "emails")) {
        for (const auto& e : *list) {
            JsonObject email = seeded_email(e, known);
            if (!email_ids.insert(string_member(email, "id")).second)
                bad_seed("email " + string_member(email, "id") + " given twice");
            emails.emplace_back(std::move(email));
        }
    }
    if (const auto* list = array_member(*in, "identities")) {
        for (const auto& i : *list) {
            const auto* o = i.if_object();
            if (!o || string_member(*o, "id").empty() || string_member(*o, "email").empty())
                bad_seed("an identity needs an id and an email");
            // Only id and email are required of an identity; a missing name becomes empty text and
            // a missing mayDelete becomes false.
            JsonObject identity = *o;
            if (!identity.contains("name")) identity["name"] = "";
            if (!identity.contains("mayDelete")) identity["mayDelete"] = false;
            identities.emplace_back(std::move(identity));
        }
    }
    JsonArray submissions;
    if (const auto* list = array_member(*in, "submissions")) {
        for (const auto& given : *list) {
            const auto* o = given.if_object();
            if (!o || string_member(*o, "id").empty() || string_member(*o, "emailId").empty())
                bad_seed("a submission needs an id and an emailId");
            // The emailId must be present but is not looked up among the emails, so a submission
            // can name a message that is not in the store.
            JsonObject submission = *o;
            if (!submission.contains("undoStatus")) submission["undoStatus"] = "final";
            submissions.emplace_back(std::move(submission));
        }
    }
    std::vector<std::array<std::string, 3>> blobs;  // blob id, content, type
    if (const auto* list = array_member(*in, "blobs")) {
        for (const auto& given : *list) {
            const auto* o = given.if_object();
            if (!o || string_member(*o, "blobId").empty() || !o->contains("content") ||
                !o->at("content").is_string())
                bad_seed("a blob needs a blobId and a text content");
            blobs.push_back({string_member(*o, "blobId"), string_member(*o, "content"),
                             string_member(*o, "type")});
        }
    }
    // The pointer is copied out under the lock and used after its release, so lock_ is not held
    // while the blobs are handed to the server.
    FakeMailServer* server = nullptr;
    {
        std::lock_guard lock(lock_);
        mailboxes_ = std::move(boxes);
        emails_ = std::move(emails);
        identities_ = std::move(identities);
        // The remembered creation ids point to messages of the old contents. Without clearing
        // them, a later submission of "#k" would resolve to a message that the new seed has
        // replaced.
        created_ids_.clear();
        submissions_ = std::move(submissions);
        // Moves the states on, so a client that holds a state from before the seed gets
        // stateMismatch on its next conditional change.
        changed();
        server = server_;
    }
    if (!blobs.empty() && !server) bad_seed("blobs need the store installed on a server");
    for (auto& [blob_id, content, type] : blobs)
        server->put_blob(account_id_, std::move(blob_id), std::move(content), std::move(type));
}

// Returns a copy taken under the lock, in the stored form with defaults filled in. Submissions are
// read through submissions() instead, and blobs are not part of it.
Json FakeMailStore::contents() const {
    std::lock_guard lock(lock_);
    return JsonObject{{"mailboxes", mailboxes_}, {"emails", emails_}, {"identities", identities_}};
}

// The same string that Email/get reports as its state, so it can be passed as ifInState of an
// Email/set.
std::string FakeMailStore::email_state() const {
    std::lock_guard lock(lock_);
    return "e" + std::to_string(email_state_);
}

// Both counters move because mailbox_get derives its totals from the messages: a changed message
// can change a mailbox's counts. It takes no lock itself, so the caller must hold lock_.
void FakeMailStore::changed() {
    ++email_state_;
    ++mailbox_state_;
}

// Returns the refusal to send back, or nullopt when the call may go on. After nullopt the
// arguments are known to be an object, which the handlers rely on when they call get_object()
// without a test. It runs before lock_ is taken and reads just account_id_.
std::optional<JsonArray> FakeMailStore::wrong_account(const Json& args,
                                                      const std::string& call_id) const {
    const auto* o = args.if_object();
    if (!o) return error_response(call_id, {"invalidArguments", "arguments not an object"});
    if (string_member(*o, "accountId") != account_id_)
        return error_response(call_id, {"accountNotFound", ""});
    return std::nullopt;
}

// Linear search that expects the caller to hold lock_. The pointer leads into emails_ and is
// invalid once a message is added or erased.
const JsonObject* FakeMailStore::find_email(std::string_view id) const {
    for (const auto& e : emails_)
        if (e.get_object().at("id").get_string() == id) return &e.get_object();
    return nullptr;
}

// Shares the search with the const version. Casting const away is allowed because this overload is
// called on a non-const store, whose emails_ is not const either.
JsonObject* FakeMailStore::find_email(std::string_view id) {
    return const_cast<JsonObject*>(std::as_const(*this).find_email(id));
}

// Takes no lock; create_email and mailbox_set call it while lock_ is already held.
bool FakeMailStore::has_mailbox(std::string_view id) const {
    return std::any_of(mailboxes_.begin(), mailboxes_.end(),
                       [&](const Json& b) { return b.get_object().at("id").get_string() == id; });
}

// Lists mailboxes with counts worked out from the messages at the time of the call. Without an
// "ids" list it returns all of them; otherwise the answer follows the requested order, and an id
// asked for twice is listed twice.
JsonArray FakeMailStore::mailbox_get(const Json& args, const std::string& call_id) const {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    const auto& a = args.get_object();
    std::lock_guard lock(lock_);
    std::vector<const JsonObject*> chosen;
    JsonArray not_found;
    if (const auto* ids = array_member(a, "ids")) {
        for (const auto& id : *ids) {
            const auto it = std::find_if(mailboxes_.begin(), mailboxes_.end(), [&](const Json& b) {
                return id.is_string() && b.get_object().at("id") == id;
            });
            if (it == mailboxes_.end())
                not_found.push_back(id);
            else
                chosen.push_back(&it->get_object());
        }
    } else {
        for (const auto& b : mailboxes_) chosen.push_back(&b.get_object());
    }
    const auto* properties = array_member(a, "properties");
    JsonArray list;
    for (const auto* box : chosen) {
        const std::string id = string_member(*box, "id");
        // Threads are counted through sets of threadId, so several messages of one thread count
        // once. Two messages of one thread in this mailbox, one of them read, give 2 emails, 1
        // unread, 1 thread and 1 unread thread. Only messages in this mailbox are looked at, not
        // the rest of the thread.
        std::int64_t total = 0, unread = 0;
        std::set<std::string> threads, unread_threads;
        for (const auto& e : emails_) {
            const auto& email = e.get_object();
            if (!in_mailbox(email, id)) continue;
            ++total;
            const std::string thread = string_member(email, "threadId");
            threads.insert(thread);
            if (!keyword_set(email, "$seen")) {
                ++unread;
                unread_threads.insert(thread);
            }
        }
        JsonObject full = *box;
        full["totalEmails"] = total;
        full["unreadEmails"] = unread;
        full["totalThreads"] = threads.size();
        full["unreadThreads"] = unread_threads.size();
        full["myRights"] =
            JsonObject{{"mayReadItems", true}, {"mayAddItems", true},    {"mayRemoveItems", true},
                       {"maySetSeen", true},   {"maySetKeywords", true}, {"mayCreateChild", true},
                       {"mayRename", true},    {"mayDelete", true},      {"maySubmit", true}};
        if (!properties) {
            list.emplace_back(std::move(full));
            continue;
        }
        // The id is included whether asked for or not. A requested property that the mailbox lacks
        // is answered with null, not with an error.
        JsonObject picked{{"id", id}};
        for (const auto& p : *properties)
            if (p.is_string())
                picked[p.get_string()] =
                    full.contains(p.get_string()) ? full.at(p.get_string()) : Json(nullptr);
        list.emplace_back(std::move(picked));
    }
    return get_response("Mailbox/get", account_id_, "m" + std::to_string(mailbox_state_),
                        std::move(list), std::move(not_found), call_id);
}

// Runs in fixed steps: filter, sort, collapse threads, then cut out the requested window.
// Position, anchor and total all refer to the list left after collapsing, so the order of these
// steps affects the answer. Errors from the filter and sort helpers arrive as MethodError and
// become the answer.
JsonArray FakeMailStore::email_query(const Json& args, const std::string& call_id) const {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    const auto& a = args.get_object();
    std::lock_guard lock(lock_);
    try {
        const Json filter = a.contains("filter") ? a.at("filter") : Json(nullptr);
        std::vector<const JsonObject*> found;
        for (const auto& e : emails_)
            if (matches(e.get_object(), filter)) found.push_back(&e.get_object());

        std::vector<Order> orders;
        if (const auto* sort = array_member(a, "sort"))
            for (const auto& entry : *sort) orders.push_back(comparator(entry));
        // The first sort entry that tells two messages apart decides. When none does, the stable
        // sort keeps stored order, so repeated queries over the same contents give the same pages.
        std::stable_sort(found.begin(), found.end(), [&](const JsonObject* x, const JsonObject* y) {
            for (const auto& order : orders)
                if (const int c = order(*x, *y); c != 0) return c < 0;
            return false;
        });
        // Keeps the first message of each thread, so it has to run after the sort: sorted by
        // receivedAt descending, that is the newest match. `seen` is held by reference so that
        // copies of the predicate share it.
        if (flag_member(a, "collapseThreads")) {
            std::set<std::string> seen;
            std::erase_if(found, [&](const JsonObject* e) {
                return !seen.insert(string_member(*e, "threadId")).second;
            });
        }

        const auto total = static_cast<std::int64_t>(found.size());
        std::int64_t position = 0;
        // An anchor that is not null takes precedence, and "position" is then ignored. The anchor
        // is searched in the collapsed list, so a message hidden behind another of its thread is
        // reported as anchorNotFound.
        if (const auto* anchor = a.if_contains("anchor"); anchor && !anchor->is_null()) {
            const auto at = std::find_if(found.begin(), found.end(), [&](const JsonObject* e) {
                return e->at("id") == *anchor;
            });
            if (at == found.end()) throw MethodError{"anchorNotFound", ""};
            const std::optional<std::int64_t> offset =
                a.contains("anchorOffset") ? integer(a.at("anchorOffset")) : 0;
            if (!offset) throw MethodError{"invalidArguments", "anchorOffset not a number"};
            // The offset is added to the anchor's index and the sum is kept from going below 0. An
            // anchor at index 5 with offset -2 starts at 3; one at index 1 with offset -3 starts
            // at 0.
            position = std::max<std::int64_t>(0, (at - found.begin()) + *offset);
        } else if (const auto* p = a.if_contains("position")) {
            const auto given = integer(*p);
            if (!given) throw MethodError{"invalidArguments", "position not a number"};
            // A negative position counts from the end: with 10 results, -3 starts at 7 and -20 at
            // 0. A position past the end is kept as given and yields an empty list.
            position = *given < 0 ? std::max<std::int64_t>(0, total + *given) : *given;
        }
        // Without a limit, or with null, the window reaches to the end of the list. A limit of 0
        // is accepted and returns no ids, which together with calculateTotal gives a pure count.
        std::int64_t limit = total;
        if (const auto* l = a.if_contains("limit"); l && !l->is_null()) {
            const auto given = integer(*l);
            if (!given || *given < 0) throw MethodError{"invalidArguments", "limit not a count"};
            limit = *given;
        }
        JsonArray ids;
        // The window also ends at the last result: with 10 results, position 8 and limit 5 return
        // the ids at 8 and 9.
        for (std::int64_t i = position; i < total && i < position + limit; ++i)
            ids.push_back(found[static_cast<std::size_t>(i)]->at("id"));

        JsonObject out{{"accountId", account_id_},
                       {"queryState", "e" + std::to_string(email_state_)},
                       {"canCalculateChanges", false},
                       {"position", position},
                       {"ids", std::move(ids)}};
        // The total is sent only on request and counts the results after collapsing, not those in
        // the window.
        if (flag_member(a, "calculateTotal")) out["total"] = total;
        return response("Email/query", std::move(out), call_id);
    } catch (const MethodError& error) {
        return error_response(call_id, error);
    }
}

// Returns the requested properties of the chosen messages. The property list is worked out before
// lock_ is taken because it depends on the arguments alone. Entries in "properties" that are not
// text are skipped.
JsonArray FakeMailStore::email_get(const Json& args, const std::string& call_id) const {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    const auto& a = args.get_object();
    std::vector<std::string> properties;
    if (const auto* given = array_member(a, "properties")) {
        for (const auto& p : *given)
            if (p.is_string()) properties.emplace_back(p.get_string());
    } else {
        for (auto name : default_email_properties()) properties.emplace_back(name);
    }
    // The id goes in even when not asked for, so a client can match the answers to its request. An
    // empty property list therefore returns objects with just the id.
    if (std::find(properties.begin(), properties.end(), "id") == properties.end())
        properties.insert(properties.begin(), "id");

    std::lock_guard lock(lock_);
    std::vector<const JsonObject*> chosen;
    JsonArray not_found;
    // A null or absent "ids" returns all messages. Unlike mailbox_get, another type is refused
    // here instead of being read as absent.
    if (const auto* ids = a.if_contains("ids"); ids && !ids->is_null()) {
        if (!ids->is_array())
            return error_response(call_id, {"invalidArguments", "ids not a list"});
        for (const auto& id : ids->get_array()) {
            const JsonObject* email = id.is_string() ? find_email(id.get_string()) : nullptr;
            if (email)
                chosen.push_back(email);
            else
                not_found.push_back(id);
        }
    } else {
        for (const auto& e : emails_) chosen.push_back(&e.get_object());
    }
    JsonArray list;
    for (const auto* email : chosen) {
        JsonObject out;
        for (const auto& name : properties) {
            // "header:" properties and bodyValues are computed per request, the latter from the
            // fetch flags in the call's arguments. The rest are copied from the stored message,
            // with null for a name it does not have.
            if (name.starts_with("header:"))
                out[name] = header_property(*email, name);
            else if (name == "bodyValues")
                out[name] = body_values(*email, a);
            else
                out[name] = email->contains(name) ? email->at(name) : Json(nullptr);
        }
        list.emplace_back(std::move(out));
    }
    return get_response("Email/get", account_id_, "e" + std::to_string(email_state_),
                        std::move(list), std::move(not_found), call_id);
}

// Threads are not stored; a thread is the set of messages that share a threadId, so it vanishes
// with its last message. The ids are required, and a call without a list gets requestTooLarge.
JsonArray FakeMailStore::thread_get(const Json& args, const std::string& call_id) const {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    const auto* ids = array_member(args.get_object(), "ids");
    if (!ids) return error_response(call_id, {"requestTooLarge", "every thread is not served"});
    std::lock_guard lock(lock_);
    JsonArray list, not_found;
    for (const auto& id : *ids) {
        std::vector<const JsonObject*> members;
        for (const auto& e : emails_)
            if (id.is_string() && e.get_object().at("threadId") == id)
                members.push_back(&e.get_object());
        if (members.empty()) {
            not_found.push_back(id);
            continue;
        }
        // Members are listed oldest first by the text of receivedAt, and messages with equal dates
        // stay in stored order.
        std::stable_sort(members.begin(), members.end(), [](const auto* x, const auto* y) {
            return string_member(*x, "receivedAt") < string_member(*y, "receivedAt");
        });
        JsonArray email_ids;
        for (const auto* m : members) email_ids.push_back(m->at("id"));
        list.push_back(JsonObject{{"id", id}, {"emailIds", std::move(email_ids)}});
    }
    return get_response("Thread/get", account_id_, "e" + std::to_string(email_state_),
                        std::move(list), std::move(not_found), call_id);
}

// The state is the fixed "i1", as no /set handler here changes identities. Without an "ids" list
// the whole array is returned.
JsonArray FakeMailStore::identity_get(const Json& args, const std::string& call_id) const {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    std::lock_guard lock(lock_);
    JsonArray list, not_found;
    if (const auto* ids = array_member(args.get_object(), "ids")) {
        for (const auto& id : *ids) {
            const auto it = std::find_if(identities_.begin(), identities_.end(),
                                         [&](const Json& i) { return i.at("id") == id; });
            if (it == identities_.end())
                not_found.push_back(id);
            else
                list.push_back(*it);
        }
    } else {
        list = identities_;
    }
    return get_response("Identity/get", account_id_, "i1", std::move(list), std::move(not_found),
                        call_id);
}

// Handles create, then update, then destroy in one hold of lock_, so other threads see the state
// before or after the whole call. An entry that fails is reported under its own id and the
// remaining ones still run. create_email and find_email depend on the lock taken here.
JsonArray FakeMailStore::email_set(const Json& args, const std::string& call_id) {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    const auto& a = args.get_object();
    std::lock_guard lock(lock_);
    const std::string old_state = "e" + std::to_string(email_state_);
    // Checked before the first change, so a mismatch leaves the store untouched. An absent or null
    // ifInState skips the check.
    if (const auto* expected = a.if_contains("ifInState"); expected && !expected->is_null()) {
        if (!expected->is_string() || expected->get_string() != old_state)
            return error_response(call_id, {"stateMismatch", ""});
    }

    JsonObject created, not_created, updated, not_updated, not_destroyed;
    JsonArray destroyed;
    if (const auto* create = object_member(a, "create")) {
        std::map<std::string, std::string> ids;
        for (const auto& [creation_id, email] : *create) {
            auto made = email.is_object()
                            ? create_email(email.get_object())
                            : std::unexpected(JsonObject{{"type", "invalidArguments"}});
            if (!made) {
                not_created[creation_id] = std::move(made.error());
                continue;
            }
            ids[std::string(creation_id)] = string_member(*made, "id");
            created[creation_id] = std::move(*made);
        }
        // Remembers which creation id became which message, so that a later EmailSubmission/set
        // can refer to it as "#k". The map is replaced, not extended: it holds the creations of
        // the latest Email/set that created something, and calls that only update or destroy leave
        // it alone.
        if (!ids.empty()) created_ids_ = std::move(ids);
    }

    if (const auto* update = object_member(a, "update")) {
        for (const auto& [id, patch_value] : *update) {
            JsonObject* email = find_email(id);
            if (!email) {
                not_updated[id] = JsonObject{{"type", "notFound"}};
                continue;
            }
            const auto* patch = patch_value.if_object();
            // The patch is applied to a copy, which replaces the message only after the checks
            // have passed. An invalid path in the middle thus leaves none of the earlier ones
            // behind.
            JsonObject next = *email;
            std::string invalid;
            // A patch that is not an object is read as an empty one here and then refused below,
            // where `patch` is tested again.
            for (const auto& [path, value] : patch ? *patch : JsonObject{}) {
                const std::string_view p = path;
                // A path is either a whole property or one member of it: "keywords/$seen" splits
                // into keywords and $seen. Without a slash `slash` is npos, and substr then
                // returns the whole path.
                const auto slash = p.find('/');
                const std::string_view property = p.substr(0, slash);
                // Keywords and mailbox membership are the parts of a stored message that can
                // change here. Another property ends the patch and is named in the error.
                if (property != "keywords" && property != "mailboxIds") {
                    invalid = std::string(p);
                    break;
                }
                if (slash == std::string_view::npos) {
                    if (!value.is_object()) {
                        invalid = std::string(p);
                        break;
                    }
                    next[property] = value;
                    continue;
                }
                std::string key(p.substr(slash + 1));
                // Undoes JSON Pointer escaping, where "~1" stands for a slash and "~0" for a
                // tilde. The order matters: "~01" holds no "~1", so it becomes "~1" as intended,
                // while decoding "~0" first would go on to turn it into a slash.
                for (std::size_t at; (at = key.find("~1")) != std::string::npos;)
                    key.replace(at, 2, "/");
                for (std::size_t at; (at = key.find("~0")) != std::string::npos;)
                    key.replace(at, 2, "~");
                auto& target = next[property];
                if (!target.is_object()) target = JsonObject{};
                // null removes the member and true sets it; another value, false included, makes
                // the patch invalid. Removing a member that is not there is no error.
                if (value.is_null())
                    target.get_object().erase(key);
                else if (value.is_bool() && value.get_bool())
                    target.get_object()[key] = true;
                else {
                    invalid = std::string(p);
                    break;
                }
            }
            // Membership is checked after the whole patch, so moving a message with
            // "mailboxIds/a": null and "mailboxIds/b": true works in either order. The result must
            // name at least one mailbox, each known and set to true.
            const auto* boxes = object_member(next, "mailboxIds");
            if (invalid.empty() && (!patch || !boxes || boxes->empty())) invalid = "mailboxIds";
            if (invalid.empty())
                for (const auto& [box, on] : *boxes)
                    if (!has_mailbox(box) || !on.is_bool() || !on.get_bool())
                        invalid = "mailboxIds";
            if (!invalid.empty()) {
                not_updated[id] =
                    JsonObject{{"type", "invalidProperties"}, {"properties", JsonArray{invalid}}};
                continue;
            }
            *email = std::move(next);
            // null tells the client that the message changed as it asked and that there are no
            // further properties to report.
            updated[id] = nullptr;
        }
    }

    if (const auto* destroy = array_member(a, "destroy")) {
        for (const auto& id : *destroy) {
            // The position is looked up again for each id because the erase below shifts the
            // messages behind it. An id listed twice is destroyed once and then reported as
            // notFound.
            const auto it = std::find_if(emails_.begin(), emails_.end(), [&](const Json& e) {
                return id.is_string() && e.get_object().at("id") == id;
            });
            if (it == emails_.end()) {
                // The answer is keyed by text, so ids that are not text share the key "?".
                not_destroyed[id.is_string() ? id.get_string() : "?"] =
                    JsonObject{{"type", "notFound"}};
                continue;
            }
            emails_.erase(it);
            destroyed.push_back(id);
        }
    }
    // The state moves once per call, however many entries succeeded. When nothing was changed it
    // stays, and newState equals oldState. This has to come before the answer is built, which
    // reads the new counter.
    if (!created.empty() || !updated.empty() || !destroyed.empty()) changed();

    const auto or_null = [](auto&& value) -> Json {
        if (value.empty()) return nullptr;
        return Json(std::move(value));
    };
    return response("Email/set",
                    JsonObject{{"accountId", account_id_},
                               {"oldState", old_state},
                               {"newState", "e" + std::to_string(email_state_)},
                               {"created", or_null(std::move(created))},
                               {"updated", or_null(std::move(updated))},
                               {"destroyed", or_null(std::move(destroyed))},
                               {"notCreated", or_null(std::move(not_created))},
                               {"notUpdated", or_null(std::move(not_updated))},
                               {"notDestroyed", or_null(std::move(not_destroyed))}},
                    call_id);
}

// --- creating messages and submitting them ----------------------------------

namespace {

// The Email/set create properties that `create_email` takes.
bool creatable(std::string_view property) {
    // Properties outside this list are refused before the message is built. That keeps a client
    // from choosing its own id or threadId, or from reaching the "text" and "html" shorthands that
    // seeded_email would expand.
    static const std::set<std::string_view> names = {
        "mailboxIds", "keywords",   "from",       "to",           "cc",         "bcc",
        "replyTo",    "sender",     "subject",    "sentAt",       "receivedAt", "messageId",
        "inReplyTo",  "references", "bodyValues", "bodyStructure"};
    return names.contains(property);
}

// The per-entry error of a /set answer, naming the one property at fault. It stands under the
// entry's id and, unlike error_response, does not end the call.
JsonObject invalid_properties(std::string_view property) {
    return JsonObject{{"type", "invalidProperties"}, {"properties", JsonArray{property}}};
}

}  // namespace

// --- folders --------------------------------------------------------------------

namespace {

// What one /set call did, for its answer.
struct SetOutcome {
    // The order of these members is relied on: mailbox_set unpacks the struct by position, and
    // five of the six have the same type, so swapping two of them would compile and mix up the
    // answer.
    JsonObject created, updated, not_created, not_updated, not_destroyed;
    JsonArray destroyed;
};

// The answer of a /set call: the members of `head` (the account and the
// states), then those of `done`, each null when it is empty.
JsonArray set_response(std::string_view name, JsonObject head, SetOutcome done,
                       const std::string& call_id) {
    const auto or_null = [](auto&& value) -> Json {
        if (value.empty()) return nullptr;
        return Json(std::move(value));
    };
    // The results are moved out of `done`, and a list or object without entries becomes null, so a
    // client sees at once which kinds of change happened.
    head["created"] = or_null(std::move(done.created));
    head["updated"] = or_null(std::move(done.updated));
    head["destroyed"] = or_null(std::move(done.destroyed));
    head["notCreated"] = or_null(std::move(done.not_created));
    head["notUpdated"] = or_null(std::move(done.not_updated));
    head["notDestroyed"] = or_null(std::move(done.not_destroyed));
    return response(name, std::move(head), call_id);
}

}  // namespace

// Checks one creation, builds the message and stores it, returning the summary for "created" or
// the error for "notCreated". The caller must hold lock_ and raise the state afterwards. The
// message is added as the last step, so a refusal leaves the stored messages as they were.
std::expected<JsonObject, JsonObject> FakeMailStore::create_email(const JsonObject& create) {
    for (const auto& [property, value] : create)
        if (!creatable(property)) return std::unexpected(invalid_properties(property));
    const auto* keywords = object_member(create, "keywords");
    if (keywords)
        for (const auto& [keyword, on] : *keywords)
            if (!on.is_bool() || !on.get_bool())
                return std::unexpected(invalid_properties("keywords"));

    // The body: one text part, alone or first in multipart/mixed, its value
    // in "bodyValues"; the other parts attachments of stored blobs.
    const auto* structure = object_member(create, "bodyStructure");
    if (!structure) return std::unexpected(invalid_properties("bodyStructure"));
    std::vector<const JsonObject*> parts;
    // With "subParts" the structure is a container and must be multipart/mixed; without it the
    // structure itself is the single part. Nested containers are not unfolded, so the parts are
    // the direct children.
    if (const auto* sub_parts = array_member(*structure, "subParts")) {
        if (string_member(*structure, "type") != "multipart/mixed")
            return std::unexpected(invalid_properties("bodyStructure"));
        for (const auto& part : *sub_parts) {
            if (!part.is_object()) return std::unexpected(invalid_properties("bodyStructure"));
            parts.push_back(&part.get_object());
        }
    } else {
        parts.push_back(structure);
    }
    // The empty test comes first because front() on an empty list is undefined. The first part
    // becomes the text body, so it has to be text/plain; later parts are treated as attachments
    // whatever their type.
    if (parts.empty() || string_member(*parts.front(), "type") != "text/plain")
        return std::unexpected(invalid_properties("bodyStructure"));
    const std::string text_id = string_member(*parts.front(), "partId");
    const auto* values = object_member(create, "bodyValues");
    const auto* text_value = values ? values->if_contains(text_id) : nullptr;
    // The text part refers to its content through partId, so an empty id or one without an entry
    // in bodyValues leaves no text to store.
    if (text_id.empty() || !text_value || !text_value->is_object())
        return std::unexpected(invalid_properties("bodyValues"));

    JsonArray attachments, missing;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const JsonObject& part = *parts[i];
        const std::string blob_id = string_member(part, "blobId");
        // Stays empty until the blob is found, which tells an unknown blob from one of size 0. The
        // server's blobs are asked first, then the attachments of stored messages. The second
        // source lets a message reuse an attachment that was seeded as a description without
        // content, as when forwarding.
        std::optional<std::int64_t> size;
        if (server_)
            if (auto bytes = server_->blob(account_id_, blob_id))
                size = static_cast<std::int64_t>(bytes->size());
        for (const auto& e : emails_) {
            if (size) break;
            if (const auto* listed = array_member(e.get_object(), "attachments"))
                for (const auto& a : *listed)
                    if (a.is_object() && string_member(a.get_object(), "blobId") == blob_id)
                        size = a.get_object().contains("size")
                                   ? integer(a.get_object().at("size")).value_or(0)
                                   : 0;
        }
        // Unknown blobs are collected instead of ending the loop, so the blobNotFound error can
        // name them together.
        if (blob_id.empty() || !size) {
            missing.emplace_back(blob_id);
            continue;
        }
        // Part ids go on from the text body, to which seeded_email gives "1": the part at index 1
        // becomes "2", the next one "3". The ids the client sent for these parts are not kept.
        attachments.push_back(JsonObject{
            {"partId", std::to_string(i + 1)},
            {"blobId", blob_id},
            {"type",
             Json(part.contains("type") ? part.at("type") : Json("application/octet-stream"))},
            {"name", part.contains("name") ? part.at("name") : Json(nullptr)},
            {"disposition", part.contains("disposition") ? part.at("disposition") : Json(nullptr)},
            {"charset", nullptr},
            {"cid", nullptr},
            {"size", *size}});
    }
    if (!missing.empty())
        return std::unexpected(
            JsonObject{{"type", "blobNotFound"}, {"notFound", std::move(missing)}});

    // Creations refused further up do not use up a number; one refused for its mailboxes below
    // does, so the numbers can have gaps.
    const std::string id = "created-" + std::to_string(next_created_++);
    // The text goes in through the "text" shorthand, so seeded_email derives the body parts, the
    // preview and the size just as for a seeded message.
    JsonObject given{{"id", id},
                     {"text", string_member(text_value->get_object(), "value")},
                     {"attachments", std::move(attachments)}};
    // bodyStructure and bodyValues have been turned into the text and the attachments above; the
    // other properties are passed on unchanged.
    for (const auto& [property, value] : create)
        if (property != "bodyStructure" && property != "bodyValues") given[property] = value;
    // `keywords` is null when the member is absent or not an object. Setting an empty object
    // covers both cases, while the default in seeded_email applies only to an absent member.
    if (!keywords) given["keywords"] = JsonObject{};
    JsonObject email;
    try {
        // The given value is an object with a non-empty id, so the mailbox checks are what can
        // still throw here. That is why the handler below names mailboxIds.
        email = seeded_email(given, [this](std::string_view box) { return has_mailbox(box); });
    } catch (const std::invalid_argument&) {
        return std::unexpected(invalid_properties("mailboxIds"));
    }
    // The summary holds what the client could not know beforehand. It is built before the message
    // is moved into emails_, after which `email` no longer holds its members.
    JsonObject summary{{"id", id},
                       {"blobId", email.at("blobId")},
                       {"threadId", email.at("threadId")},
                       {"size", email.at("size")}};
    emails_.emplace_back(std::move(email));
    return summary;
}

// Works in two phases. Submissions are recorded under lock_, and the lock is released at the end
// of the inner block because submissions() and email_set, used further down, take it themselves.
// No message is sent anywhere; a submission is just stored with the status "final".
JsonArray FakeMailStore::email_submission_set(const Json& args, const std::string& call_id) {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    const auto& a = args.get_object();
    JsonObject created, not_created;
    JsonObject patches;  // message id to the patch to apply
    {
        std::lock_guard lock(lock_);
        if (const auto* create = object_member(a, "create")) {
            for (const auto& [creation_id, value] : *create) {
                const auto* submission = value.if_object();
                if (!submission) {
                    not_created[creation_id] = JsonObject{{"type", "invalidArguments"}};
                    continue;
                }
                std::string email_id = string_member(*submission, "emailId");
                // "#k" refers to the message created as k in the latest Email/set that created
                // something. An unknown reference becomes empty text and is refused below as an
                // invalid emailId.
                if (email_id.starts_with("#")) {
                    const auto it = created_ids_.find(email_id.substr(1));
                    email_id = it == created_ids_.end() ? std::string() : it->second;
                }
                const std::string identity_id = string_member(*submission, "identityId");
                const bool identity_known =
                    std::any_of(identities_.begin(), identities_.end(), [&](const Json& i) {
                        return string_member(i.get_object(), "id") == identity_id;
                    });
                if (email_id.empty() || !find_email(email_id)) {
                    not_created[creation_id] = invalid_properties("emailId");
                    continue;
                }
                if (!identity_known) {
                    not_created[creation_id] = invalid_properties("identityId");
                    continue;
                }
                // Ids follow the number of stored submissions: with two stored, the next is S3.
                // The handlers only append to the list, so numbers given here do not repeat until
                // the next seed.
                const std::string id = "S" + std::to_string(submissions_.size() + 1);
                // Stores the resolved message id, not the "#k" form, since the creation ids are
                // forgotten with the next creating Email/set.
                submissions_.push_back(JsonObject{{"id", id},
                                                  {"emailId", email_id},
                                                  {"identityId", identity_id},
                                                  {"undoStatus", "final"}});
                created[creation_id] = JsonObject{{"id", id}, {"undoStatus", "final"}};
                // Patches are keyed by "#" plus the creation id of the submission, while email_set
                // expects message ids, hence the change of key. Only accepted submissions get
                // here, so a refused one leaves its message unchanged. If two submissions share a
                // message, the later patch wins.
                if (const auto* on_success = object_member(a, "onSuccessUpdateEmail"))
                    if (const auto* patch = on_success->if_contains("#" + std::string(creation_id)))
                        patches[email_id] = *patch;
            }
        }
    }
    const auto or_null = [](JsonObject value) -> Json {
        if (value.empty()) return nullptr;
        return Json(std::move(value));
    };
    JsonArray out = response("EmailSubmission/set",
                             JsonObject{{"accountId", account_id_},
                                        {"oldState", nullptr},
                                        {"newState", "s" + std::to_string(submissions().size())},
                                        {"created", or_null(std::move(created))},
                                        {"notCreated", or_null(std::move(not_created))}},
                             call_id);
    // The updates run as an ordinary Email/set, with its checks and state change, and its answer
    // follows the submission's under the same call id. This is typically how a sent message leaves
    // the drafts mailbox.
    if (!patches.empty())
        for (auto& update : email_set(
                 JsonObject{{"accountId", account_id_}, {"update", std::move(patches)}}, call_id))
            out.push_back(std::move(update));
    return out;
}

// Returns a copy and takes lock_ itself, so it must not be called by code that already holds it.
JsonArray FakeMailStore::submissions() const {
    std::lock_guard lock(lock_);
    return submissions_;
}

// Returns submission ids in stored order. The filter member it looks at is emailIds; others have
// no effect on the result. The state is the number of submissions, which grows with each accepted
// one.
JsonArray FakeMailStore::email_submission_query(const Json& args,
                                                const std::string& call_id) const {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    const auto& a = args.get_object();
    // An unset value means no filter and accepts everything, while an empty set comes from an
    // empty list and matches nothing.
    std::optional<std::set<std::string>> email_ids;
    if (const auto* filter = object_member(a, "filter"))
        if (const auto* list = array_member(*filter, "emailIds")) {
            email_ids.emplace();
            for (const auto& id : *list)
                if (id.is_string()) email_ids->insert(std::string(id.get_string()));
        }
    // A limit that is negative or not an integer is ignored, unlike in email_query, which refuses
    // it.
    std::size_t limit = SIZE_MAX;
    if (const auto* given = a.if_contains("limit"))
        if (const auto n = integer(*given); n && *n >= 0) limit = static_cast<std::size_t>(*n);
    std::lock_guard lock(lock_);
    JsonArray ids;
    std::size_t total = 0;
    for (const auto& s : submissions_) {
        const auto& submission = s.get_object();
        if (email_ids && !email_ids->contains(string_member(submission, "emailId"))) continue;
        // Counted before the limit applies: five matches with a limit of 2 return two ids and a
        // total of 5.
        ++total;
        if (ids.size() < limit) ids.push_back(submission.at("id"));
    }
    return response("EmailSubmission/query",
                    JsonObject{{"accountId", account_id_},
                               {"queryState", "s" + std::to_string(submissions_.size())},
                               {"canCalculateChanges", false},
                               {"position", 0},
                               {"ids", std::move(ids)},
                               {"total", total}},
                    call_id);
}

JsonArray FakeMailStore::email_submission_get(const Json& args, const std::string& call_id) const {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    const auto& a = args.get_object();
    const auto* properties = array_member(a, "properties");
    std::lock_guard lock(lock_);
    // Reduces a submission to the requested properties, with the id included and null for those it
    // lacks. Without a "properties" list the whole submission is returned.
    const auto picked = [&](const JsonObject& submission) {
        if (!properties) return submission;
        JsonObject out{{"id", submission.at("id")}};
        for (const auto& p : *properties)
            if (p.is_string())
                out[p.get_string()] = submission.contains(p.get_string())
                                          ? submission.at(p.get_string())
                                          : Json(nullptr);
        return out;
    };
    JsonArray list, not_found;
    if (const auto* ids = array_member(a, "ids")) {
        for (const auto& id : *ids) {
            const auto it =
                std::find_if(submissions_.begin(), submissions_.end(),
                             [&](const Json& s) { return s.get_object().at("id") == id; });
            if (it == submissions_.end())
                not_found.push_back(id);
            else
                list.emplace_back(picked(it->get_object()));
        }
    } else {
        for (const auto& s : submissions_) list.emplace_back(picked(s.get_object()));
    }
    return get_response("EmailSubmission/get", account_id_,
                        "s" + std::to_string(submissions_.size()), std::move(list),
                        std::move(not_found), call_id);
}

// Walks from `id` up through the parents and tells whether `ancestor` is met on the way. A mailbox
// counts as inside itself. With c under b under a, the walk from c finds a, while the walk from a
// ends at its null parent and does not find c. The caller must hold lock_.
bool FakeMailStore::mailbox_inside(std::string_view id, std::string_view ancestor) const {
    // Bounded by the number of mailboxes, so a seeded cycle ends the walk.
    std::string cursor(id);
    for (std::size_t steps = 0; steps <= mailboxes_.size(); ++steps) {
        if (cursor == ancestor) return true;
        const auto it = std::find_if(mailboxes_.begin(), mailboxes_.end(), [&](const Json& b) {
            return b.get_object().at("id").get_string() == cursor;
        });
        if (it == mailboxes_.end()) return false;
        const auto* parent = it->get_object().at("parentId").if_string();
        if (!parent) return false;
        cursor = std::string(*parent);
    }
    // Reached only by a walk of more steps than there are mailboxes, which means a cycle.
    // Answering true makes mailbox_set refuse the move.
    return true;
}

// Follows the same scheme as email_set: one hold of lock_, an optional ifInState check, then
// create, update and destroy with a result per entry. A new or changed mailbox goes through apply
// and refusal before it is stored, so later entries are checked against the results of earlier
// ones.
JsonArray FakeMailStore::mailbox_set(const Json& args, const std::string& call_id) {
    if (auto refused = wrong_account(args, call_id)) return *refused;
    const auto& a = args.get_object();
    std::lock_guard lock(lock_);
    const std::string old_state = "m" + std::to_string(mailbox_state_);
    if (const auto* expected = a.if_contains("ifInState"); expected && !expected->is_null()) {
        if (!expected->is_string() || expected->get_string() != old_state)
            return error_response(call_id, {"stateMismatch", ""});
    }
    const auto invalid = [](std::string_view property, std::string description) {
        return JsonObject{{"type", "invalidProperties"},
                          {"properties", JsonArray{property}},
                          {"description", std::move(description)}};
    };
    // The pointer leads into mailboxes_ and is lost when a mailbox is added or removed, so the
    // loops below look it up again for each entry.
    const auto find_box = [&](std::string_view id) -> JsonObject* {
        for (auto& b : mailboxes_)
            if (b.get_object().at("id").get_string() == id) return &b.get_object();
        return nullptr;
    };
    // The refusal of `box` (its whole next state) among the others, if any.
    const auto refusal = [&](const JsonObject& box) -> std::optional<JsonObject> {
        const std::string id = string_member(box, "id");
        const auto* name = box.at("name").if_string();
        if (!name || name->empty()) return invalid("name", "a mailbox needs a name");
        // at() throws on an absent member. It works here because both seeded_mailbox and the
        // creation below set parentId and role on each mailbox.
        const Json& parent = box.at("parentId");
        if (!parent.is_null()) {
            if (!parent.is_string() || !has_mailbox(parent.get_string()))
                return invalid("parentId", "no such parent mailbox");
            // The walk starts at the new parent, so it meets `id` when the parent is the mailbox
            // itself or lies somewhere below it. Allowing that would cut the branch off from the
            // top level and form a cycle.
            if (mailbox_inside(parent.get_string(), id))
                return invalid("parentId", "a mailbox cannot move inside itself");
        }
        const Json& role = box.at("role");
        if (!role.is_null() && !role.is_string()) return invalid("role", "role not text");
        for (const auto& other : mailboxes_) {
            const auto& o = other.get_object();
            // An update is compared with a store that still holds the old version of the same
            // mailbox; without this line, keeping its own name or role would count as a clash.
            if (o.at("id") == box.at("id")) continue;
            // A role belongs to one mailbox in the whole account, while a name has to be unique
            // only under the same parent. Names are compared exactly, so "Work" and "work" can
            // stand side by side.
            if (!role.is_null() && o.at("role") == role)
                return invalid("role", "another mailbox has this role");
            if (o.at("parentId") == parent && o.at("name") == box.at("name"))
                return invalid("name", "a sibling mailbox has this name");
        }
        return std::nullopt;
    };
    // `patch` applied to `box`; an error names a property it cannot set.
    const auto apply = [&](JsonObject& box, const JsonObject& patch) -> std::optional<JsonObject> {
        // Stops at the first property it cannot set, with the earlier ones already written. It
        // must therefore be given a copy or a new mailbox, not a stored one. The types of name,
        // parentId and role are left to refusal, which sees the whole result.
        for (const auto& [property, value] : patch) {
            if (property == "name" || property == "parentId" || property == "role")
                box[property] = value;
            else if (property == "sortOrder" && integer(value))
                box[property] = value;
            else if (property == "isSubscribed" && value.is_bool())
                box[property] = value;
            else
                return invalid(property, "cannot be set");
        }
        return std::nullopt;
    };

    SetOutcome done;
    // Names for the members of `done`, bound by position in the order SetOutcome declares them.
    // They are references, so filling them fills the answer.
    auto& [created, updated, not_created, not_updated, not_destroyed, destroyed] = done;
    bool emails_changed = false;
    if (const auto* create = object_member(a, "create")) {
        for (const auto& [creation_id, given] : *create) {
            std::string id;
            // Repeats while the id is taken, because a seeded mailbox may already use an id of
            // this form. A creation that is refused has used up its number.
            do id = "mb" + std::to_string(next_mailbox_++);
            while (has_mailbox(id));
            JsonObject box{{"id", id},        {"name", nullptr}, {"parentId", nullptr},
                           {"role", nullptr}, {"sortOrder", 0},  {"isSubscribed", true}};
            const auto* patch = given.if_object();
            auto error = patch ? apply(box, *patch) : invalid("", "not an object");
            if (!error) error = refusal(box);
            if (error) {
                not_created[creation_id] = std::move(*error);
                continue;
            }
            // Stored before the next entry is looked at, so a second creation with the same name
            // and parent in one call is refused.
            mailboxes_.emplace_back(std::move(box));
            created[creation_id] = JsonObject{{"id", id},
                                              {"totalEmails", 0},
                                              {"unreadEmails", 0},
                                              {"totalThreads", 0},
                                              {"unreadThreads", 0},
                                              {"sortOrder", 0},
                                              {"isSubscribed", true}};
        }
    }
    if (const auto* update = object_member(a, "update")) {
        for (const auto& [id, patch] : *update) {
            JsonObject* box = find_box(id);
            if (!box) {
                not_updated[id] = JsonObject{{"type", "notFound"}};
                continue;
            }
            // Changes go to a copy, so a refusal by either check leaves the stored mailbox as it
            // was.
            JsonObject next = *box;
            auto error =
                patch.is_object() ? apply(next, patch.get_object()) : invalid("", "not an object");
            if (!error) error = refusal(next);
            if (error) {
                not_updated[id] = std::move(*error);
                continue;
            }
            *box = std::move(next);
            updated[id] = nullptr;
        }
    }
    if (const auto* destroy = array_member(a, "destroy")) {
        const bool remove_emails = flag_member(a, "onDestroyRemoveEmails");
        for (const auto& given : *destroy) {
            // An id that is not text is turned into empty text. Mailboxes have non-empty ids, so
            // it ends up as notFound under the empty key.
            const std::string id = given.is_string() ? std::string(given.get_string()) : "";
            if (!find_box(id)) {
                not_destroyed[id] = JsonObject{{"type", "notFound"}};
                continue;
            }
            // A mailbox with children is not destroyed. Entries run in list order, so a parent and
            // its child can go in one call if the child is listed first.
            if (std::any_of(mailboxes_.begin(), mailboxes_.end(), [&](const Json& b) {
                    return b.get_object().at("parentId") == given;
                })) {
                not_destroyed[id] = JsonObject{{"type", "mailboxHasChild"}};
                continue;
            }
            const auto holds = [&](const Json& e) { return in_mailbox(e.get_object(), id); };
            if (std::any_of(emails_.begin(), emails_.end(), holds)) {
                if (!remove_emails) {
                    not_destroyed[id] = JsonObject{{"type", "mailboxHasEmail"}};
                    continue;
                }
                // Messages only here go; the others just leave this mailbox.
                emails_.erase(
                    std::remove_if(emails_.begin(), emails_.end(),
                                   [&](const Json& e) {
                                       // `holds` is tested first: it guarantees that mailboxIds is
                                       // an object, so the pointer from object_member is not null.
                                       // A size of 1 then means that this mailbox is the message's
                                       // only one.
                                       return holds(e) &&
                                              object_member(e.get_object(), "mailboxIds")->size() ==
                                                  1;
                                   }),
                    emails_.end());
                // Comes after the removal above. The messages left that were in this mailbox are
                // in at least one more, so taking the id out does not leave one without a mailbox.
                // Done the other way round, the size test would no longer recognise the messages
                // to remove.
                for (auto& e : emails_) e.get_object()["mailboxIds"].get_object().erase(id);
                emails_changed = true;
            }
            // The search cannot fail, because find_box has found this id above and nothing since
            // then has changed the mailboxes.
            mailboxes_.erase(std::find_if(mailboxes_.begin(), mailboxes_.end(), [&](const Json& b) {
                return b.get_object().at("id") == given;
            }));
            destroyed.push_back(given);
        }
    }
    // The states move separately: removing a mailbox without messages changes the mailbox state
    // alone, so an Email/set that carries the earlier email state is still accepted.
    if (!created.empty() || !updated.empty() || !destroyed.empty()) ++mailbox_state_;
    if (emails_changed) ++email_state_;
    return set_response("Mailbox/set",
                        JsonObject{{"accountId", account_id_},
                                   {"oldState", old_state},
                                   {"newState", "m" + std::to_string(mailbox_state_)}},
                        std::move(done), call_id);
}

// --- failures on purpose ------------------------------------------------------------

void FakeMailStore::refuse_call(std::string method, std::size_t nth, JsonObject error) {
    // nth counts the calls of this method from the moment of registration, with 1 for the next
    // one. The script is used once and then dropped. The whole call is answered with `error`, so
    // its handler's changes do not happen.
    std::lock_guard lock(script_lock_);
    scripts_.push_back({std::move(method), nth, Scripted::Kind::refuse_call, std::move(error), {}});
}

void FakeMailStore::refuse_changes(std::string method, std::size_t nth, JsonObject set_error) {
    // Meant for /set methods: the call is answered normally, but with `set_error` for each entry
    // it asked to create, update or destroy. Counting works as for refuse_call.
    std::lock_guard lock(script_lock_);
    scripts_.push_back(
        {std::move(method), nth, Scripted::Kind::refuse_changes, std::move(set_error), {}});
}

void FakeMailStore::before_call(std::string method, std::size_t nth, std::function<void()> action) {
    // Runs `action` at the nth call without answering it, which lets a test change the store
    // between two calls of a client, for instance to provoke a stateMismatch.
    std::lock_guard lock(script_lock_);
    scripts_.push_back({std::move(method), nth, Scripted::Kind::before, {}, std::move(action)});
}

// Decides whether scripts answer this call, returning nullopt when none does. It counts down the
// scripts of the method, runs the actions that are due and builds a refusal if one is due. The
// store's data and lock_ are not touched here, only by what an action does.
std::optional<JsonArray> FakeMailStore::scripted(const std::string& method, const Json& args,
                                                 const std::string& call_id) {
    // Holds copies, so the due scripts can be erased from scripts_ and run after script_lock_ is
    // released. An action may then register further scripts or seed the store without blocking on
    // that lock.
    std::vector<Scripted> due;
    {
        std::lock_guard lock(script_lock_);
        // Every script of this method counts down on the call, not just the first. Two scripts
        // registered together with nth 1 and 2 therefore fire on the first and the second call.
        for (auto& script : scripts_)
            if (script.method == method && --script.remaining == 0) due.push_back(script);
        std::erase_if(scripts_, [](const Scripted& script) { return script.remaining == 0; });
    }
    std::optional<JsonArray> answer;
    for (const auto& script : due) {
        // Actions run in order of registration, even when an earlier script has already supplied
        // the answer.
        if (script.kind == Scripted::Kind::before) {
            script.action();
        } else if (answer) {
            continue;  // the first refusal answers
        } else if (script.kind == Scripted::Kind::refuse_call) {
            answer = JsonArray{JsonArray{"error", script.error, call_id}};
        } else {
            // Builds the refusal from the ids in the call alone, without looking whether they
            // exist. Arguments that are not an object give an answer with all results null.
            const auto* a = args.if_object();
            SetOutcome refused;
            if (const auto* create = a ? object_member(*a, "create") : nullptr)
                for (const auto& [id, ignored] : *create) refused.not_created[id] = script.error;
            if (const auto* update = a ? object_member(*a, "update") : nullptr)
                for (const auto& [id, ignored] : *update) refused.not_updated[id] = script.error;
            if (const auto* destroy = a ? array_member(*a, "destroy") : nullptr)
                for (const auto& id : *destroy)
                    if (id.is_string()) refused.not_destroyed[id.get_string()] = script.error;
            // The head has no oldState or newState, because the refusal is made without reading
            // the store's state counters.
            answer = set_response(method, JsonObject{{"accountId", account_id_}},
                                  std::move(refused), call_id);
        }
    }
    return answer;
}

}  // namespace keldmarch_test
