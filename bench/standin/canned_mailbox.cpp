/*
 * Builds the JMAP answers of one invented mail account as finished JSON strings, so that serving
 * one later needs no JSON work. make_canned_mailbox runs the whole job: it writes the session,
 * folder and identity answers from fixed tables, then has messages() generate mail for three
 * folders and page_answer() wrap each batch as an Email/query plus Email/get response. The text,
 * ids and sizes of the messages come from a single Rng with a fixed seed, passed by reference
 * through the helpers. Its state is shared, so an added, removed or moved draw changes what is
 * generated after it. The folder table comes before the messages, because it fills the role ids by
 * which their mailboxes are looked up.
 */
#include "canned_mailbox.hpp"

#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

namespace bench {
namespace {

namespace json = boost::json;

// These URNs serve as keys in three places of the session object: the server's capabilities, the
// account's capabilities and the primary accounts. JMAP clients match them exactly.
constexpr std::string_view kCore = "urn:ietf:params:jmap:core";
constexpr std::string_view kMail = "urn:ietf:params:jmap:mail";
constexpr std::string_view kSubmission = "urn:ietf:params:jmap:submission";

// splitmix64: a fixed sequence on every platform (the standard
// distributions are not portable, so none is used).
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // The state moves on by plain addition, with unsigned wraparound, and the mixing works on
        // the copy in z. The next number therefore depends on the count of calls so far and not on
        // the mixed output.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The result lies in 0 to n - 1, so n must not be 0: the remainder would divide by zero. The
    // slight bias of the remainder is negligible for the small ranges used here.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Both ends are included: between(6, 16) is 6 + below(11), which gives 6 to 16. lo must not
    // exceed hi, since the unsigned difference would wrap around.
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }

  private:
    std::uint64_t state_;
};

// Plain ASCII words, which sentence() relies on when it sets the capital and preview_of() when it
// cuts by bytes. Changing the number of words changes the text generated from the same seed,
// because the index is a remainder by the array's size.
constexpr std::string_view kWords[] = {
    "the",       "quarterly", "report",   "meeting",   "schedule", "budget",    "review",
    "customer",  "delivery",  "harbour",  "warehouse", "invoice",  "forecast",  "update",
    "please",    "confirm",   "attached", "draft",     "version",  "team",      "project",
    "Keldmarch", "north",     "shipment", "contract",  "approval", "deadline",  "Thursday",
    "morning",   "agenda",    "minutes",  "supplier",  "pricing",  "tender",    "council",
    "ferry",     "timetable", "training", "safety",    "audit",    "inventory", "regional",
    "office",    "network",   "upgrade",  "migration", "backup",   "weekend",   "rota",
    "and",       "for",       "with",     "from",      "about",    "before",    "after",
    "we",        "will",      "should",   "could",     "our",      "your",      "their",
    "new",       "final",     "revised",  "short",     "longer",   "careful",   "quick"};

// Makes 6 to 16 words and one closing mark, a question mark for about one sentence in seven. The
// result is thus not empty and ends in exactly one mark, which messages() removes to make a
// subject.
std::string sentence(Rng& rng) {
    std::string s;
    const std::size_t n = rng.between(6, 16);
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view w = kWords[rng.below(std::size(kWords))];
        if (i) s += ' ';
        // Remembers where the word starts, so that the first letter can be changed after
        // appending. Only a lower-case letter is shifted by 32 ('h' 104 becomes 'H' 72);
        // "Keldmarch" and "Thursday" already have their capital and would be spoilt by the shift.
        std::size_t at = s.size();
        s += w;
        if (i == 0 && s[at] >= 'a' && s[at] <= 'z') s[at] = static_cast<char>(s[at] - 32);
    }
    s += rng.below(7) == 0 ? '?' : '.';
    return s;
}

std::string paragraph(Rng& rng) {
    std::string p;
    const std::size_t n = rng.between(3, 7);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) p += ' ';
        p += sentence(rng);
    }
    return p;
}

// Adds whole paragraphs until the target is reached, so the sum normally ends somewhat above
// `bytes`; a target of 0 gives no paragraphs.
std::vector<std::string> paragraphs(Rng& rng, std::size_t bytes) {
    std::vector<std::string> out;
    std::size_t size = 0;
    while (size < bytes) {
        out.push_back(paragraph(rng));
        // The 2 stands for the blank line, "\n\n", that plain_text() puts after a paragraph, so
        // the target covers the text as it will be joined.
        size += out.back().size() + 2;
    }
    return out;
}

std::string plain_text(const std::vector<std::string>& paras, std::string_view signature) {
    // This greeting is exactly 8 characters long, six for "Hello," and two line feeds. messages()
    // skips that many to start the preview at the first paragraph, so the two must change
    // together.
    std::string t = "Hello,\n\n";
    for (const auto& p : paras) t += p + "\n\n";
    t += "Best regards,\n";
    t += signature;
    t += "\n";
    return t;
}

// An HTML newsletter as mail clients write it: head with a style sheet,
// nested divs, a table, a list and entities, about `bytes` long.
std::string html_document(Rng& rng, std::size_t bytes) {
    std::string h =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Newsletter</title>"
        "<style>body{font-family:Arial,sans-serif;color:#222}table{border-collapse:collapse}"
        "td,th{padding:4px 8px;border:1px solid #ccc}.muted{color:#888}</style></head>"
        "<body><div class=\"wrapper\"><!-- header --><header><h1>Keldmarch Harbour "
        "Bulletin</h1><p class=\"muted\">Issue &#8470; 42 &mdash; news &amp; notices</p>"
        "</header>";
    int section = 0;
    // Keeps 400 bytes back for the footer and adds whole sections, so the length only comes near
    // `bytes`. With a target of 14000, a new section starts while the document is shorter than
    // 13600; a long last section can carry it past the target. A target smaller than the head
    // yields just head and footer.
    while (h.size() + 400 < bytes) {
        // The sections take turns by number and not by chance, so a document with at least four of
        // them has a heading, a table, a list and a styled block with a link.
        switch (section++ % 4) {
            case 0:
                h += "<h2>" + sentence(rng) + "</h2><p>" + paragraph(rng) + "</p>";
                break;
            case 1:
                h += "<table><tr><th>Item</th><th>Status</th><th>Owner</th></tr>";
                for (int r = 0; r < 4; ++r) {
                    h += "<tr><td>" + std::string(kWords[rng.below(std::size(kWords))]) +
                         "</td><td>" + (rng.below(2) ? "done" : "open") + "</td><td>" +
                         std::string(kWords[rng.below(std::size(kWords))]) + "</td></tr>";
                }
                h += "</table>";
                break;
            case 2:
                h += "<ul>";
                for (int r = 0; r < 3; ++r) h += "<li>" + sentence(rng) + "</li>";
                h += "</ul>";
                break;
            default:
                h += "<div style=\"margin:8px 0\"><p>" + paragraph(rng) +
                     "&nbsp;<a href=\"https://example.org/more\">Read&nbsp;more</a></p><br>"
                     "</div>";
                break;
        }
    }
    h += "<footer><p class=\"muted\">You receive this bulletin as a member of the harbour "
         "list. &copy; 2026 Keldmarch</p></footer></div></body></html>";
    return h;
}

// Turns line breaks and tabs into spaces, joins runs of spaces and drops leading ones: "\na\n\nb"
// becomes "a b". JMAP limits a preview to 256 characters; this counts bytes, which is the same for
// the ASCII text made here, while other text could be cut inside a character.
std::string preview_of(std::string_view text) {
    std::string p;
    for (char c : text) {
        if (p.size() >= 256) break;
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (c == ' ' && (p.empty() || p.back() == ' ')) continue;
        p += c;
    }
    return p;
}

// Formats the time as the UTCDate that JMAP uses. gmtime_r keeps the result independent of the
// machine's time zone, and the 20 characters plus the terminator fit the buffer for four-digit
// years.
std::string utc_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Takes one draw from the generator for each digit, so changing an id's length also shifts the
// text generated after it.
std::string hex_id(Rng& rng, std::size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s += kHex[rng.below(16)];
    return s;
}

// Describes a part without holding its content: the text sits in "bodyValues" under the same part
// id, and the two must agree. The defaults suit an inline text part; messages() overwrites name,
// disposition and charset for an attachment.
json::object body_part(std::string_view part_id, std::string blob_id, std::size_t size,
                       std::string_view type) {
    return json::object{{"partId", part_id},      {"blobId", blob_id}, {"size", size},
                        {"name", nullptr},        {"type", type},      {"charset", "utf-8"},
                        {"disposition", nullptr}, {"cid", nullptr},    {"language", nullptr},
                        {"location", nullptr}};
}

json::object body_value(std::string value) {
    return json::object{
        {"value", std::move(value)}, {"isEncodingProblem", false}, {"isTruncated", false}};
}

json::array address_list(std::string_view name, std::string_view email) {
    return json::array{json::object{{"name", name}, {"email", email}}};
}

struct Person {
    std::string_view name;
    std::string_view email;
};

constexpr Person kCorrespondents[] = {
    {"Ingrid Haldorsen", "ingrid.haldorsen@northwind-shipping.example"},
    {"Tomas Brekke", "tomas@brekke-consulting.example"},
    {"Harbour Office", "office@keldmarch-harbour.example"},
    {"Maren Solvik", "maren.solvik@fjordline.example"},
    {"Accounts Payable", "ap@vestby-supplies.example"},
    {"Olav Lund", "olav.lund@keldmarch.test"},
    {"Sigrid Aune", "sigrid.aune@keldmarch.test"},
    {"IT Service Desk", "servicedesk@keldmarch.test"},
};

constexpr Person kSpammers[] = {
    {"Prize Department", "winner@lucky-draw.example"},
    {"Crypto Advisor", "profit@fastcoin.example"},
    {"Parcel Service", "tracking@parcel-notice.example"},
};

// `plain` has one text part, `alternative` the same text also as HTML, and `html_only` a generated
// newsletter with no text version.
enum class Shape { plain, alternative, html_only };

// One batch of messages. `ids` and `list` run in the same order, since page_answer() writes the
// first as the query's result and the second as the objects fetched for it.
struct Generated {
    std::vector<std::string> ids;
    json::array list;
};

// `count` messages of one mailbox, newest first.
Generated messages(Rng& rng, std::string_view mailbox_id, std::string_view prefix,
                   std::size_t count, bool outgoing, bool spam, std::string_view me,
                   std::time_t newest) {
    Generated g;
    std::time_t when = newest;
    for (std::size_t i = 0; i < count; ++i) {
        // The number restarts at 1000 for each call, so the prefix alone keeps ids of different
        // batches apart: "Mi1000" in the Inbox, "Mj1000" in Junk. A new batch needs a prefix of
        // its own.
        const std::string id = std::string(prefix) + std::to_string(1000 + i);
        const std::string thread = "T" + hex_id(rng, 10);
        const Person other = spam ? kSpammers[rng.below(std::size(kSpammers))]
                                  : kCorrespondents[rng.below(std::size(kCorrespondents))];
        // Three HTML-only newsletters in the Inbox, some HTML alternatives
        // elsewhere, the rest plain text.
        Shape shape = Shape::plain;
        // The shape depends on the position, not on the generator. In a batch of 25 incoming
        // messages, 3, 11 and 19 become newsletters and 1, 5, 9, 13, 17 and 21 get an HTML
        // alternative; spam has the alternative throughout.
        if (!outgoing && !spam && (i == 3 || i == 11 || i == 19)) {
            shape = Shape::html_only;
        } else if (spam || i % 4 == 1) {
            shape = Shape::alternative;
        }
        // Positions 2, 8, 14 and 20 of a batch of 25 carry a file.
        const bool attachment = !spam && i % 6 == 2;

        json::object e;
        e["id"] = id;
        e["threadId"] = thread;
        e["mailboxIds"] = json::object{{mailbox_id, true}};
        if (outgoing) {
            e["from"] = address_list("Pilot User", me);
            e["to"] = address_list(other.name, other.email);
        } else {
            e["from"] = address_list(other.name, other.email);
            e["to"] = address_list("Pilot User", me);
        }
        e["cc"] = i % 5 == 0
                      ? json::value(address_list("Sigrid Aune", "sigrid.aune@keldmarch.test"))
                      : json::value(nullptr);
        e["bcc"] = nullptr;
        std::string subject = sentence(rng);
        // Drops the closing '.' or '?', as subjects have none. sentence() returns at least six
        // words, so there is a character to remove.
        subject.pop_back();
        if (i % 3 == 2) subject = "Re: " + subject;
        e["subject"] = subject;
        // The date is written before the clock steps back, so the first message carries exactly
        // `newest`. Each later one is 5 minutes to 2 hours older than the one before, which keeps
        // the batch sorted newest first.
        e["receivedAt"] = utc_date(when);
        when -= static_cast<std::time_t>(rng.between(300, 7200));
        e["messageId"] = json::array{"<" + hex_id(rng, 16) + "@mail.keldmarch.test>"};
        // The same test as for the "Re: " prefix, so the messages that look like replies are those
        // with reply headers. The parent id is newly drawn and not taken from another message of
        // the batch.
        if (i % 3 == 2) {
            const std::string parent = "<" + hex_id(rng, 16) + "@mail.keldmarch.test>";
            e["inReplyTo"] = json::array{parent};
            e["references"] = json::array{parent};
        } else {
            e["inReplyTo"] = nullptr;
            e["references"] = nullptr;
        }

        json::array text_body;
        json::array html_body;
        json::object values;
        std::string preview_source;
        if (shape == Shape::html_only) {
            std::string html = html_document(rng, rng.between(19000, 21500));
            // The size must be read before the string is moved into the values below; afterwards
            // its length is no longer reliable.
            html_body.push_back(body_part("1", "B" + hex_id(rng, 20), html.size(), "text/html"));
            // The preview comes from a separate paragraph, which avoids having to extract text
            // from the HTML.
            preview_source = paragraph(rng);
            values["1"] = body_value(std::move(html));
        } else {
            const auto paras = paragraphs(rng, rng.between(2048, 8000));
            std::string text = plain_text(paras, outgoing ? "Pilot User" : other.name);
            text_body.push_back(body_part("1", "B" + hex_id(rng, 20), text.size(), "text/plain"));
            if (shape == Shape::alternative) {
                std::string html = "<html><body><p>Hello,</p>";
                for (const auto& p : paras) html += "<p>" + p + "</p>";
                html += "<p>Best regards,<br>" + std::string(other.name) + "</p></body></html>";
                html_body.push_back(
                    body_part("2", "B" + hex_id(rng, 20), html.size(), "text/html"));
                values["2"] = body_value(std::move(html));
            } else {
                // A message without HTML lists its text part in "htmlBody" too, as JMAP servers
                // do. It is a copy of the same entry, so both lists lead to the value under part
                // id "1".
                html_body.push_back(text_body.back());
            }
            // Skips the 8 characters of the greeting. This has to happen before the text is moved
            // away on the next line.
            preview_source = text.substr(8);
            values["1"] = body_value(std::move(text));
        }
        e["preview"] = preview_of(preview_source);
        e["textBody"] = std::move(text_body);
        e["htmlBody"] = std::move(html_body);
        e["bodyValues"] = std::move(values);

        json::object keywords;
        // Incoming messages at positions 0, 7, 14 and so on stay unread. That gives 4 unread among
        // the Inbox's 25 and 2 among Junk's 8, the numbers in the folder table; sent mail is
        // marked read throughout. Changing this rule or a batch size calls for changing those
        // numbers too.
        if (i % 7 != 0 || outgoing) keywords["$seen"] = true;
        if (i % 9 == 4) keywords["$flagged"] = true;
        if (i % 3 == 2 && outgoing) keywords["$answered"] = true;
        e["keywords"] = std::move(keywords);
        e["hasAttachment"] = attachment;
        json::array attachments;
        if (attachment) {
            // Only a description: the size is a random number between 40000 and 900000 with no
            // bytes behind it, and part "3" gets no entry in the body values.
            json::object a = body_part("3", "B" + hex_id(rng, 20), rng.between(40000, 900000),
                                       "application/pdf");
            a["name"] = "report-" + std::to_string(i) + ".pdf";
            a["disposition"] = "attachment";
            a["charset"] = nullptr;
            attachments.push_back(std::move(a));
        }
        e["attachments"] = std::move(attachments);

        g.ids.push_back(id);
        g.list.push_back(std::move(e));
    }
    return g;
}

// `g`'s messages made HTML-only newsletters of `parts` HTML parts each, about
// `part_bytes` long, listed in "textBody" and "htmlBody" as RFC 8621 servers
// list the parts of an HTML-only message.
void make_heavy(Rng& rng, Generated& g, std::size_t parts, std::size_t part_bytes) {
    // Replaces the bodies, their values and the preview, and leaves the ids, addresses, dates,
    // keywords and attachments from messages() as they are. Part ids count from "1" within each
    // message.
    for (auto& message : g.list) {
        json::object& e = message.as_object();
        json::array body;
        json::object values;
        for (std::size_t p = 1; p <= parts; ++p) {
            std::string html = html_document(rng, part_bytes);
            const std::string part_id = std::to_string(p);
            body.push_back(body_part(part_id, "B" + hex_id(rng, 20), html.size(), "text/html"));
            values[part_id] = body_value(std::move(html));
        }
        // The copy has to come first: the next line moves the array away, and in the reverse order
        // "textBody" would get what the move left behind.
        e["textBody"] = body;
        e["htmlBody"] = std::move(body);
        e["bodyValues"] = std::move(values);
        e["preview"] = preview_of(paragraph(rng));
    }
}

// Answers two chained calls in one response, with call ids "q" for the query and "g" for the
// fetch. The batch is only read, so one batch can be serialized twice, with and without the total.
std::string page_answer(const std::string& account, const Generated& g, bool with_total,
                        std::size_t total) {
    json::array ids;
    for (const auto& id : g.ids) ids.push_back(json::string(id));
    // Describes the first page: position 0 with the ids of the batch. The total is passed
    // separately because a folder may hold far more than the page shows, such as 1243 messages
    // against 25 for the Inbox.
    json::object query{{"accountId", account},
                       {"queryState", "q7301"},
                       {"canCalculateChanges", false},
                       {"position", 0},
                       {"ids", std::move(ids)}};
    if (with_total) query["total"] = total;
    json::object get{
        {"accountId", account}, {"state", "e5512"}, {"list", g.list}, {"notFound", json::array{}}};
    json::value doc = json::object{
        {"methodResponses", json::array{json::array{"Email/query", std::move(query), "q"},
                                        json::array{"Email/get", std::move(get), "g"}}},
        {"sessionState", "s0921"}};
    return json::serialize(doc);
}

}  // namespace

// `origin` goes in front of paths that start with a slash, so it should come without one at its
// end.
CannedMailbox make_canned_mailbox(const std::string& origin) {
    CannedMailbox c;
    c.account_id = "ac7f3k9";
    c.login_address = "pilot@keldmarch.test";
    const std::string& a = c.account_id;

    // The account id appears here as the key under "accounts" and as the value of each primary
    // account, and again as "accountId" in the answers below. Using the one string for all keeps
    // them consistent for a client that starts from this object.
    json::value session = json::object{
        {"capabilities",
         json::object{{kCore, json::object{{"maxSizeUpload", 50000000},
                                           {"maxConcurrentUpload", 4},
                                           {"maxSizeRequest", 10000000},
                                           {"maxConcurrentRequests", 4},
                                           {"maxCallsInRequest", 16},
                                           {"maxObjectsInGet", 500},
                                           {"maxObjectsInSet", 500},
                                           {"collationAlgorithms",
                                            json::array{"i;ascii-numeric", "i;ascii-casemap",
                                                        "i;unicode-casemap"}}}},
                      {kMail, json::object{}},
                      {kSubmission, json::object{}}}},
        {"accounts",
         json::object{
             {a, json::object{{"name", c.login_address},
                              {"isPersonal", true},
                              {"isReadOnly", false},
                              {"accountCapabilities",
                               json::object{{kCore, json::object{}},
                                            {kMail, json::object{{"maxMailboxDepth", 10},
                                                                 {"maxSizeAttachmentsPerEmail",
                                                                  50000000}}},
                                            {kSubmission, json::object{}}}}}}}},
        {"primaryAccounts", json::object{{kCore, a}, {kMail, a}, {kSubmission, a}}},
        {"username", c.login_address},
        {"apiUrl", origin + "/jmap/api"},
        {"downloadUrl", origin + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}"},
        {"uploadUrl", origin + "/jmap/upload/{accountId}/"},
        {"eventSourceUrl",
         origin + "/jmap/eventsource?types={types}&closeafter={closeafter}&ping={ping}"},
        {"state", "s0921"}};
    c.session_resource = json::serialize(session);

    // An empty `parent` or `role` means none and is written as null. A parent is given by the id
    // of another row, as "Harbour tender" does with "mb7prj".
    struct Folder {
        std::string_view id, name, parent, role;
        int sort;
        std::size_t unread, total;
    };
    // The unread counts of Inbox, Junk and Sent (4, 2 and 0) match what messages() generates. The
    // totals describe the whole folder and may exceed the messages on its page.
    const Folder folders[] = {
        {"mb1nbx", "Inbox", "", "inbox", 1, 4, 1243},
        {"mb2drf", "Drafts", "", "drafts", 2, 0, 4},
        {"mb3snt", "Sent", "", "sent", 3, 0, 611},
        {"mb4jnk", "Junk", "", "junk", 4, 2, 8},
        {"mb5trs", "Trash", "", "trash", 5, 0, 57},
        {"mb6arc", "Archive", "", "archive", 6, 0, 3480},
        {"mb7prj", "Projects", "", "", 10, 2, 96},
        {"mb8hbr", "Harbour tender", "mb7prj", "", 10, 1, 31},
        {"mb9rcp", "Receipts", "", "", 20, 0, 212},
    };
    json::array list;
    for (const auto& f : folders) {
        // Only folders with a role can be found by role later. The lookups below use at(), which
        // throws if "inbox", "junk" or "sent" is absent from this table.
        if (!f.role.empty()) c.role_ids[std::string(f.role)] = std::string(f.id);
        list.push_back(json::object{
            {"id", f.id},
            {"name", f.name},
            {"parentId", f.parent.empty() ? json::value(nullptr) : json::value(f.parent)},
            {"role", f.role.empty() ? json::value(nullptr) : json::value(f.role)},
            {"sortOrder", f.sort},
            {"unreadEmails", f.unread},
            {"totalEmails", f.total}});
    }
    c.mailbox_get = json::serialize(json::value(json::object{
        {"methodResponses", json::array{json::array{"Mailbox/get",
                                                    json::object{{"accountId", a},
                                                                 {"state", "m3310"},
                                                                 {"list", std::move(list)},
                                                                 {"notFound", json::array{}}},
                                                    "m"}}},
        {"sessionState", "s0921"}}));

    // Two identities that differ where it matters to a client: the first has the login address, a
    // text signature and may not be deleted; the second has another address and empty signatures
    // and may be deleted.
    json::array identities;
    identities.push_back(json::object{{"id", "id1"},
                                      {"name", "Pilot User"},
                                      {"email", c.login_address},
                                      {"replyTo", nullptr},
                                      {"bcc", nullptr},
                                      {"textSignature", "Pilot User\nKeldmarch"},
                                      {"htmlSignature", ""},
                                      {"mayDelete", false}});
    identities.push_back(json::object{{"id", "id2"},
                                      {"name", "Keldmarch Support"},
                                      {"email", "support@keldmarch.test"},
                                      {"replyTo", nullptr},
                                      {"bcc", nullptr},
                                      {"textSignature", ""},
                                      {"htmlSignature", ""},
                                      {"mayDelete", true}});
    c.identity_get = json::serialize(json::value(json::object{
        {"methodResponses", json::array{json::array{"Identity/get",
                                                    json::object{{"accountId", a},
                                                                 {"state", "i0007"},
                                                                 {"list", std::move(identities)},
                                                                 {"notFound", json::array{}}},
                                                    "i"}}},
        {"sessionState", "s0921"}}));

    // One generator serves all the batches in turn, so the order of the slices is part of the
    // result: a new slice put first would change the mail of those after it.
    Rng rng(0x6b656c646d617263ull);
    const std::time_t newest = 1773480600;  // 2026-03-14T09:30:00Z
    struct Slice {
        std::string_view role, prefix;
        std::size_t count;
        bool outgoing, spam;
    };
    const Slice slices[] = {{"inbox", "Mi", 25, false, false},
                            {"junk", "Mj", 8, false, true},
                            {"sent", "Ms", 25, true, false}};
    for (const auto& s : slices) {
        const std::string& id = c.role_ids.at(std::string(s.role));
        Generated g =
            messages(rng, id, s.prefix, s.count, s.outgoing, s.spam, c.login_address, newest);
        // The total comes from the folder table, so that the page and the mailbox list give the
        // same number for a folder.
        std::size_t total = 0;
        for (const auto& f : folders)
            if (f.id == id) total = f.total;
        // Both variants hold the same messages and differ only in the query's "total".
        c.page_with_total[id] = page_answer(a, g, true, total);
        c.page_without_total[id] = page_answer(a, g, false, total);
    }
    // Folders without canned messages answer an empty page.
    for (const auto& f : folders) {
        const std::string id(f.id);
        // Skips the folders filled from the slices above, whose pages would otherwise be
        // overwritten with empty ones.
        if (c.page_with_total.contains(id)) continue;
        c.page_with_total[id] = page_answer(a, Generated{}, true, 0);
        c.page_without_total[id] = page_answer(a, Generated{}, false, 0);
    }
    // Generated last, so its draws leave the ordinary pages unchanged. The messages name the Inbox
    // as their mailbox but have the prefix "Mh" and are in none of the Inbox pages.
    Generated heavy =
        messages(rng, c.role_ids.at("inbox"), "Mh", 5, false, false, c.login_address, newest);
    // Five messages of 160 parts at about 14000 bytes come to roughly 11 MB of HTML, before JSON
    // escaping adds to it.
    make_heavy(rng, heavy, 160, 14000);
    c.heavy_page = page_answer(a, heavy, true, 5);
    // Keeps the two-call form of a normal page, with the same call ids "q" and "g". The query
    // fails on its arguments, and the fetch fails in turn because it has no query result to take
    // its ids from.
    c.unknown_mailbox_page = json::serialize(json::value(json::object{
        {"methodResponses",
         json::array{json::array{"error", json::object{{"type", "invalidArguments"}}, "q"},
                     json::array{"error", json::object{{"type", "invalidResultReference"}}, "g"}}},
        {"sessionState", "s0921"}}));
    return c;
}

}  // namespace bench
