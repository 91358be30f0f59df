// bench-sessions: signed-in users working at once, and a check that nothing
// they saved was lost.
//
// Signs in S users (user1..userS@DOMAIN, lab sign-in mode) one after another,
// waiting out the gateway's sign-in window whenever it answers 429; then runs
// every session at once for D seconds, each on its own keep-alive connection
// and thread, repeating: list (the first load, or the Drafts mailbox every
// other round), read one message's details, download one attachment (its
// length checked against the listing), save a draft. Every second save
// replaces the draft saved before it. Afterwards each user's Drafts mailbox is
// read page by page through the gateway and compared with what that user
// saved: every draft still current must be there with its subject, and no
// replaced or foreign one. Prints one key=value line:
//
//   sessions= signed_in= seconds= requests= failed= list_p50_us= list_p99_us=
//   read_... download_... save_... drafts_saved= drafts_replaced= drafts_found=
//   drafts_missing= drafts_stray= status=CODE:N,...
//
//   bench-sessions --url http://127.0.0.1:PORT [-s SESSIONS] [-d SECONDS]
//                  [--domain DOMAIN] [--password TEXT] [--sign-in-limit SECONDS]
//
// Every answer other than the expected 200 counts under failed=, and the first
// few are shown on standard error. Only 127.0.0.1 is accepted as target; the run
// is bounded by the sign-in limit, the duration and a 30 s timeout per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "latency.hpp"
#include "loopback.hpp"
#include "loopback_url.hpp"

namespace bench {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    int sessions = 96;
    double seconds = 60;
    double sign_in_limit = 420;
    std::string domain = "keldmarch.test";
    std::string password = "bench-password";
};

struct Reply {
    int status = 0;  // 0: no answer (transport failure)
    std::vector<std::string> set_cookies;
    std::string body;
};

bool parse_url(std::string_view url, Options& o) {
    auto target = parse_loopback_url(url);
    // Narrower than the shared parser, which takes the whole 127 range: connect_to() is given only
    // the port, so the host cannot vary.
    if (!target || target->host != "127.0.0.1") return false;  // where the gateway listens
    o.host = std::move(target->host);
    o.port = target->port;
    return true;
}

// Setting bit 0x20 maps A-Z onto a-z ('C' is 0x43 and becomes 0x63), so "Content-Length" matches
// "content-length". The sizes are compared first, which keeps std::equal inside b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// One keep-alive HTTP/1.1 connection with blocking calls. A request is sent
// at most once: a connection the server closed is replaced before sending,
// never after.
class Connection {
  public:
    explicit Connection(const Options& o) : o_(o) {}
    ~Connection() { close(); }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Blocks until the whole answer is read. A failure on the way closes the socket and returns a
    // Reply with status 0, so half an answer is not left in front of the next one, and the
    // following call connects anew.
    Reply send(std::string_view method, std::string_view target,
               const std::vector<std::string>& headers, std::string_view body = {}) {
        // After a POST has gone out, a lost answer does not tell whether it took effect, so
        // nothing is repeated. Checking first keeps an idle close by the server from costing a
        // request.
        if (fd_ >= 0 && closed_by_peer()) close();
        if (fd_ < 0 && !open()) return {};
        std::string r = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.port) + "\r\n";
        for (const auto& h : headers) r += h + "\r\n";
        if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        r += "\r\n";
        r += body;
        // send() may accept only part of the data, so the loop continues from what was taken.
        for (std::size_t sent = 0; sent < r.size();) {
            const ssize_t w = ::send(fd_, r.data() + sent, r.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) {
                close();
                return {};
            }
            sent += static_cast<std::size_t>(w);
        }
        Reply reply;
        if (!read_reply(reply)) {
            close();
            return {};
        }
        return reply;
    }

  private:
    bool open() {
        fd_ = connect_to(o_.port);
        if (fd_ < 0) return false;
        // Bounds each blocking send or recv call. When it runs out the call returns -1, which
        // fails the request like any other socket error.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Bytes left over from a former socket would otherwise be parsed as the start of the next
        // answer.
        buffer_.clear();
        return true;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Without waiting, asks whether the idle socket has news. Nothing to report means it is still
    // open. Otherwise one byte is peeked, not consumed: 0 is an orderly close and -1 an error, and
    // both count as closed.
    bool closed_by_peer() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

    // False stands alike for end of stream, an error and the timeout; read_reply() turns each into
    // a failed answer.
    bool fill() {
        char buf[65536];
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(r));
        return true;
    }

    // Takes one answer off the front of buffer_, reading more whenever it runs short. Whatever
    // arrives beyond it stays there for the next call, so each branch has to erase exactly the
    // bytes it used.
    bool read_reply(Reply& reply) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        // In "HTTP/1.1 200" the code starts at offset 9 and the text is 12 characters long, hence
        // the minimum.
        if (head.size() < 12 || !head.starts_with("HTTP/1.")) return false;
        reply.status = std::atoi(head.c_str() + 9);
        std::size_t length = 0;
        // HTTP/1.1 keeps a connection open by default and HTTP/1.0 does not; a Connection header
        // below overrides either.
        bool chunked = false, keep = head.starts_with("HTTP/1.1");
        // at points to the line break before a header, so the line starts at at + 2 and runs to
        // the next break. The last header has no break after it, because head was cut before the
        // blank line, and so takes the rest.
        for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string_view line = std::string_view(head).substr(
                at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (iequals(name, "content-length")) {
                length = std::strtoull(std::string(value).c_str(), nullptr, 10);
            } else if (iequals(name, "transfer-encoding")) {
                chunked = value.find("chunked") != std::string_view::npos;
            } else if (iequals(name, "connection")) {
                keep = !iequals(value, "close");
            } else if (iequals(name, "set-cookie")) {
                reply.set_cookies.emplace_back(value);
            }
        }
        if (chunked) {
            for (;;) {
                std::size_t nl;
                while ((nl = buffer_.find("\r\n")) == std::string::npos)
                    if (!fill()) return false;
                // The size is hexadecimal and parsing stops at the first other character: "1a" is
                // 26 bytes, so the loop below waits for 28, the data and its line break.
                const std::size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
                buffer_.erase(0, nl + 2);
                while (buffer_.size() < size + 2)
                    if (!fill()) return false;
                reply.body.append(buffer_, 0, size);
                buffer_.erase(0, size + 2);
                // Checked after the erase, so the line break that follows the zero-size chunk is
                // gone too and does not precede the next status line.
                if (size == 0) break;
            }
        } else {
            while (buffer_.size() < length)
                if (!fill()) return false;
            reply.body = buffer_.substr(0, length);
            buffer_.erase(0, length);
        }
        // The answer is already complete, so the call still succeeds; the next send() opens a new
        // socket.
        if (!keep) close();
        return true;
    }

    const Options& o_;
    int fd_ = -1;
    std::string buffer_;
};

// The values index latencies and kOpNames, so both must keep this order; kOps is the count and has
// to stay last.
enum Op { kList, kRead, kDownload, kSave, kOps };
constexpr const char* kOpNames[kOps] = {"list", "read", "download", "save"};

struct Attachment {
    std::string email_id, blob_id;
    std::size_t size;
};

// What the first load shows: messages to read and attachments to download.
struct Catalogue {
    std::vector<std::string> messages;
    std::vector<Attachment> attachments;
};

struct Draft {
    std::string subject;
    bool current = true;  // false once a later save replaced it
};

// Figures of all sessions together. lock guards the plain members while the session threads run;
// main() reads them after the joins.
struct Shared {
    std::mutex lock;
    Latencies latencies[kOps];
    std::map<std::string, long long> statuses;  // "route:status"
    long long requests = 0, failed = 0;
    int shown = 0;
    std::atomic<bool> stop{false};

    // Takes the lock itself, and std::mutex is not recursive, so a caller must not hold it. Only
    // the first ten failures are printed, with at most 200 characters of the body, while failed
    // counts them all.
    void note_failure(std::string_view what, const Reply& r) {
        std::lock_guard guard(lock);
        ++failed;
        if (shown++ < 10) {
            std::fprintf(stderr, "bench-sessions: %.*s answered %d: %.200s\n",
                         static_cast<int>(what.size()), what.data(), r.status, r.body.c_str());
        }
    }
};

// One account and what it is known to have saved. sign_in() sets the cookie, first_load() the
// token and catalogue, and save() the drafts. During the run only the user's own session thread
// touches it, so it has no lock.
struct User {
    int number;
    std::string cookie;  // "name=value"
    std::string csrf;
    std::map<std::string, Draft> drafts;  // by Email id
    long long saved = 0, replaced = 0;
    Catalogue catalogue;
};

std::string json_text(const json::value& v) {
    const json::string* s = v.if_string();
    return s ? std::string(*s) : std::string();
}

// Null when v is no object or lacks the key. The result points into v, so the parsed document must
// outlive it.
const json::value* find(const json::value& v, std::string_view key) {
    const json::object* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

// Tolerates gaps: a missing list adds nothing, a message without a text id is skipped with its
// attachments, and an attachment needs both a blobId and a numeric size.
void add_messages(const json::value* list, Catalogue& c) {
    if (!list || !list->is_array()) return;
    for (const json::value& m : list->get_array()) {
        const json::value* id = find(m, "id");
        if (!id || !id->is_string()) continue;
        c.messages.push_back(json_text(*id));
        const json::value* atts = find(m, "attachments");
        if (!atts || !atts->is_array()) continue;
        for (const json::value& a : atts->get_array()) {
            const json::value* blob = find(a, "blobId");
            const json::value* size = find(a, "size");
            if (blob && blob->is_string() && size && size->is_number())
                c.attachments.push_back(
                    {json_text(*id), json_text(*blob), size->to_number<std::size_t>()});
        }
    }
}

// One user's work on one connection. first_load() has to succeed before run(), which relies on a
// filled catalogue, and verify() belongs after run(), when the user's drafts no longer change.
class Session {
  public:
    Session(const Options& o, User& u, Shared& shared)
        : o_(o), user_(u), shared_(shared), conn_(o) {}

    // GET /api/mail: the CSRF token of the session and the catalogue.
    bool first_load() {
        Reply r = timed(kList, "GET", "/api/mail", {});
        // timed() has already counted and reported this, so calling fail() here would count it
        // twice.
        if (r.status != 200) return false;
        json::error_code ec;
        const json::value doc = json::parse(r.body, ec);
        if (ec) return fail("list", r);
        if (const json::value* csrf = find(doc, "csrf")) user_.csrf = json_text(*csrf);
        // Filled aside and moved in only when it has messages and attachments. A failed reload
        // during run() thus keeps the former catalogue, and the modulo there does not divide by
        // zero.
        Catalogue c;
        for (const char* key : {"messages", "junk", "sent"}) add_messages(find(doc, key), c);
        if (c.messages.empty() || c.attachments.empty()) return fail("list (empty)", r);
        user_.catalogue = std::move(c);
        return true;
    }

    void run(Clock::time_point deadline) {
        // Starts users at different points so that they do not all ask for the same message. User
        // 1 begins with round 7920, which is even and reloads everything; user 2 begins with 15839
        // and lists the drafts. With 50 messages they read numbers 20 and 39.
        std::uint64_t round = static_cast<std::uint64_t>(user_.number) * 7919;
        std::string previous;  // the draft the next save replaces
        while (Clock::now() < deadline && !shared_.stop) {
            ++round;
            // A reference, so a reload below takes effect for the reads of the same round.
            const Catalogue& c = user_.catalogue;
            if (round % 2 == 0) {
                (void)first_load();
            } else {
                (void)timed(kList, "GET", "/api/mail?mailbox=drafts", {});
            }
            // Checked between requests so that none starts after the deadline; one already under
            // way is still finished.
            if (Clock::now() >= deadline) break;
            (void)timed(kRead, "GET",
                        "/api/mail/details?id=" + c.messages[round % c.messages.size()], {});
            if (Clock::now() >= deadline) break;
            const Attachment& a = c.attachments[round % c.attachments.size()];
            Reply file =
                timed(kDownload, "GET", "/api/attachments/" + a.email_id + "/" + a.blob_id, {});
            // A 200 with the wrong length passes timed() as a success, so it is counted as failed
            // here.
            if (file.status == 200 && file.body.size() != a.size) fail("download (length)", file);
            if (Clock::now() >= deadline) break;
            save(previous);
        }
    }

    // Reads the user's Drafts mailbox through the gateway; counts into
    // found / missing / stray.
    void verify(long long& found, long long& missing, long long& stray) {
        std::set<std::string> seen;
        // A page with fewer than 50 entries is the last: 120 drafts arrive as 50, 50 and 20. The
        // bound on position stops the loop after 2000 pages in any case.
        for (std::uint64_t position = 0; position < 100000; position += 50) {
            // Sent without timed(), so these reads stay out of the request count, the latencies
            // and the status list, although a failed one still counts under failed.
            const Reply r = conn_.send(
                "GET", "/api/mail?mailbox=drafts&limit=50&position=" + std::to_string(position),
                headers(false));
            if (r.status != 200) {
                fail("verify", r);
                break;
            }
            json::error_code ec;
            const json::value doc = json::parse(r.body, ec);
            const json::value* list = ec ? nullptr : find(doc, "messages");
            if (!list || !list->is_array()) {
                fail("verify", r);
                break;
            }
            for (const json::value& m : list->get_array()) {
                const json::value* id = find(m, "id");
                const json::value* subject = find(m, "subject");
                const std::string key = id ? json_text(*id) : std::string();
                const auto it = user_.drafts.find(key);
                // The tests run in order, so insert() is reached only by a known, current draft
                // with the right subject. A listed draft with another subject therefore counts as
                // stray here and as missing below. A second listing of the same id is stray, and
                // so is a draft that was there before the run.
                if (it == user_.drafts.end() || !it->second.current || !subject ||
                    json_text(*subject) != it->second.subject || !seen.insert(key).second) {
                    ++stray;
                }
            }
            if (list->get_array().size() < 50) break;
        }
        // Compares from the other side. With 7 drafts saved and 3 of them replaced, 4 are current;
        // if one was not seen, found grows by 3 and missing by 1. Pages not read after a failure
        // leave their drafts missing.
        for (const auto& [id, draft] : user_.drafts)
            if (draft.current) (seen.contains(id) ? found : missing) += 1;
    }

  private:
    // Reads need only the session cookie; a POST also carries the origin and the token that
    // first_load() stored.
    std::vector<std::string> headers(bool post) const {
        std::vector<std::string> h{"Cookie: " + user_.cookie};
        if (post) {
            h.push_back("Origin: http://" + o_.host + ":" + std::to_string(o_.port));
            h.push_back("x-mail-csrf: " + user_.csrf);
            h.push_back("Content-Type: application/json");
        }
        return h;
    }

    bool fail(std::string_view what, const Reply& r) {
        shared_.note_failure(what, r);
        return false;
    }

    // Sends one request and books it under op. The time includes a reconnect if one was needed,
    // and failed calls are booked as well, with no answer appearing as status 0, for example
    // "save:0".
    Reply timed(Op op, std::string_view method, const std::string& target, std::string_view body) {
        const auto start = Clock::now();
        Reply r = conn_.send(method, target, headers(method == "POST"), body);
        // The clock is read before the lock is taken, so waiting for other sessions does not count
        // as latency.
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        {
            std::lock_guard guard(shared_.lock);
            ++shared_.requests;
            shared_.latencies[op].add(static_cast<std::uint64_t>(us));
            ++shared_.statuses[std::string(kOpNames[op]) + ":" + std::to_string(r.status)];
        }
        // Outside the block above, because fail() leads to note_failure(), which takes the same
        // lock.
        if (r.status != 200) fail(std::string(method) + " " + target, r);
        return r;
    }

    void save(std::string& previous) {
        // The number makes each stored subject distinct, which verify() relies on: user 3 with 4
        // drafts saved sends "Bench draft 3-5". saved grows only on success, so a failed attempt
        // leaves its number to the next one.
        const std::string subject =
            "Bench draft " + std::to_string(user_.number) + "-" + std::to_string(user_.saved + 1);
        json::object body{{"to", "colleague@keldmarch.test"},
                          {"subject", subject},
                          {"text", "Notes for " + subject + ".\nSecond line of the draft."}};
        if (!previous.empty()) body["draft_id"] = previous;
        Reply r = timed(kSave, "POST", "/api/drafts", json::serialize(body));
        // previous stays as it is, so the next round tries to replace the same draft.
        if (r.status != 200) return;
        json::error_code ec;
        const json::value doc = json::parse(r.body, ec);
        const json::value* id = ec ? nullptr : find(doc, "id");
        const json::value* saved = ec ? nullptr : find(doc, "saved");
        const json::value* retained = ec ? nullptr : find(doc, "previousDraftRetained");
        // The save counts only if the answer confirms it in full: a text id, saved being true and
        // a statement about the previous draft.
        if (!id || !id->is_string() || !saved || !saved->is_bool() || !saved->get_bool() ||
            !retained || !retained->is_bool()) {
            fail("save (answer)", r);
            return;
        }
        ++user_.saved;
        if (!previous.empty()) {
            // If the gateway says it kept the old draft, that one stays current and verify()
            // expects both. Otherwise it is marked as replaced, and finding it later makes it
            // stray.
            if (retained->get_bool()) {
                fail("save (previous draft retained)", r);
            } else {
                user_.drafts[previous].current = false;
                ++user_.replaced;
            }
        }
        const std::string new_id = json_text(*id);
        // Done after the previous draft was marked, so if the gateway reused the id, the entry
        // ends up current with the new subject.
        user_.drafts[new_id] = Draft{subject, true};
        // Every second save replaces the one before it; the next starts anew.
        previous = previous.empty() ? new_id : std::string();
    }

    const Options& o_;
    User& user_;
    Shared& shared_;
    Connection conn_;
};

// The gateway's CSRF token from its page: the first run of 32 lower-case
// hexadecimal digits.
std::string page_token(const Options& o) {
    Connection conn(o);
    const Reply r = conn.send("GET", "/", {});
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::size_t run = 0;
    for (std::size_t i = 0; i < r.body.size(); ++i) {
        // run counts the digits in a row and any other character resets it. If they fill positions
        // 100 to 131, run reaches 32 at i = 131 and the token starts at 131 - 31 = 100.
        run = hex(r.body[i]) ? run + 1 : 0;
        if (run == 32) return r.body.substr(i - 31, 32);
    }
    // Empty when the page could not be fetched or holds no such run; sign_in() then gives up.
    return {};
}

// Signs in every user in turn; false when the limit ran out first.
bool sign_in(const Options& o, std::vector<User>& users, Shared& shared) {
    const std::string token = page_token(o);
    if (token.empty()) {
        std::fprintf(stderr, "bench-sessions: no CSRF token on the page\n");
        return false;
    }
    const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o.sign_in_limit));
    Connection conn(o);
    // The token from the page serves for signing in only; the later POSTs use the one each session
    // gets from first_load().
    const std::vector<std::string> headers{
        "Origin: http://" + o.host + ":" + std::to_string(o.port), "x-mail-csrf: " + token,
        "Content-Type: application/json"};
    for (User& u : users) {
        const std::string body = json::serialize(
            json::object{{"email", "user" + std::to_string(u.number) + "@" + o.domain},
                         {"password", o.password}});
        for (;;) {
            // Checked before each attempt, not during one, so the last request or pause may run
            // past the limit.
            if (Clock::now() > limit) return false;
            Reply r = conn.send("POST", "/api/login", headers, body);
            // A 429 is expected here and not counted as failed; the same user is tried again after
            // a pause. Another status than 200 ends the sign-in for everyone.
            if (r.status == 429) {  // the sign-in window is full
                std::this_thread::sleep_for(std::chrono::seconds(2));
                continue;
            }
            if (r.status != 200) {
                shared.note_failure("sign-in", r);
                return false;
            }
            for (const auto& c : r.set_cookies) {
                // Takes the first cookie only and cuts its attributes: "sid=abc; Path=/" becomes
                // "sid=abc". Without a semicolon the whole text is kept.
                u.cookie = c.substr(0, c.find(';'));
                break;
            }
            break;
        }
        if (u.number % 20 == 0) std::fprintf(stderr, "bench-sessions: %d signed in\n", u.number);
    }
    return true;
}

int usage() {
    std::fputs(
        "usage: bench-sessions --url http://127.0.0.1:PORT [-s SESSIONS] [-d SECONDS]\n"
        "                      [--domain DOMAIN] [--password TEXT] [--sign-in-limit SECONDS]\n",
        stderr);
    return 2;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    Options o;
    bool have_url = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--url") {
            if (!parse_url(v, o)) return usage();
            have_url = true;
        } else if (a == "-s") {
            o.sessions = std::atoi(v);
        } else if (a == "-d") {
            o.seconds = std::atof(v);
        } else if (a == "--domain") {
            o.domain = v;
        } else if (a == "--password") {
            o.password = v;
        } else if (a == "--sign-in-limit") {
            o.sign_in_limit = std::atof(v);
        } else {
            return usage();
        }
    }
    // Each session gets a thread of its own, so the upper bound also limits the threads.
    if (!have_url || o.sessions < 1 || o.sessions > 1000 || o.seconds <= 0 || o.seconds > 600 ||
        o.sign_in_limit <= 0 || o.sign_in_limit > 1800)
        return usage();

    Shared shared;
    // Sized once: the sessions hold references to these elements, and growing the vector would
    // invalidate them.
    std::vector<User> users(static_cast<std::size_t>(o.sessions));
    for (int i = 0; i < o.sessions; ++i) users[static_cast<std::size_t>(i)].number = i + 1;
    const bool signed_in = sign_in(o, users, shared);
    int count = 0;
    // Counts cookies and not the result of sign_in(), so signed_in= also shows how far an
    // interrupted sign-in came.
    for (const User& u : users) count += u.cookie.empty() ? 0 : 1;

    long long found = 0, missing = 0, stray = 0, saved = 0, replaced = 0;
    double seconds = 0;
    if (signed_in) {
        // Held by pointer because a Session contains a Connection, which can be neither copied nor
        // moved.
        std::vector<std::unique_ptr<Session>> sessions;
        bool ready = true;
        for (User& u : users) {
            sessions.push_back(std::make_unique<Session>(o, u, shared));
            // first_load() stands on the left so that it runs for each user; with ready first, one
            // failure would skip the rest. These loads go through timed(), so they count in
            // requests= and the list figures although the clock has not started.
            ready = sessions.back()->first_load() && ready;
        }
        if (ready) {
            const auto start = Clock::now();
            const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(o.seconds));
            std::vector<std::thread> threads;
            // s refers to an element of sessions, which does not change until the threads are
            // joined.
            for (auto& s : sessions) threads.emplace_back([&s, deadline] { s->run(deadline); });
            for (auto& t : threads) t.join();
            // Measured to the last join, so it can exceed the requested duration by the requests
            // that were still running.
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // Runs one user at a time after all threads have ended, so the counters and drafts
            // need no lock.
            for (auto& s : sessions) s->verify(found, missing, stray);
        }
        for (const User& u : users) {
            saved += u.saved;
            replaced += u.replaced;
        }
    }

    std::string statuses;
    // The key already holds route and status, so an entry reads like "save:200:118".
    for (const auto& [key, n] : shared.statuses) {
        if (!statuses.empty()) statuses += ',';
        statuses += key + ":" + std::to_string(n);
    }
    std::printf("sessions=%d signed_in=%d seconds=%.1f requests=%lld failed=%lld", o.sessions,
                count, seconds, shared.requests, shared.failed);
    // The key names come from kOpNames, so a new Op adds its own three figures here.
    for (int op = 0; op < kOps; ++op) {
        auto& l = shared.latencies[op];
        std::printf(" %s_n=%zu %s_p50_us=%llu %s_p99_us=%llu", kOpNames[op], l.count(),
                    kOpNames[op], static_cast<unsigned long long>(l.percentile(50)), kOpNames[op],
                    static_cast<unsigned long long>(l.percentile(99)));
    }
    std::printf(
        " drafts_saved=%lld drafts_replaced=%lld drafts_found=%lld drafts_missing=%lld "
        "drafts_stray=%lld status=%s\n",
        saved, replaced, found, missing, stray, statuses.empty() ? "none" : statuses.c_str());
    // The line is printed with exit code 0 even after a failed sign-in or with drafts missing, so
    // a caller has to read the figures.
    return 0;
}
