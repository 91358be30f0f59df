// bench-floor: the fastest that one first-load GET /api/mail could ever be.
//
// Sends straight to the mail server (the stand-in) the same upstream
// requests, with the same bodies and in the same order, that the gateway
// makes for one first load of the message list:
//
//   GET  session resource
//   POST Mailbox/get                          ("m")
//   POST Email/query + Email/get of the Inbox ("q", "g", with calculateTotal)
//   POST Identity/get                         ("i", with the submission capability)
//   POST Email/query + Email/get of Junk      (first-load slice)
//   POST Email/query + Email/get of Sent      (first-load slice)
//
// over one keep-alive connection, one sequence after another (concurrency
// 1), and times each whole sequence. Prints one key=value line:
//
//   sequences= p50_us= p90_us= p99_us= max_us= mean_us= bytes_per_sequence=
//
//   bench-floor --url http://127.0.0.1:PORT/jmap/session [-d SECONDS] [-n SEQUENCES]
//               [--user ADDRESS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_reply.hpp"
#include "latency.hpp"

namespace bench {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsingMail =
    R"(["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"])";
constexpr std::string_view kUsingSubmission =
    R"(["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"])";
constexpr std::string_view kEmailGet =
    R"(["Email/get",{"#ids":{"name":"Email/query","path":"/ids","resultOf":"q"},"accountId":"ACCOUNT","fetchAllBodyValues":true,"maxBodyValueBytes":32768,"properties":["id","threadId","mailboxIds","from","to","cc","bcc","subject","receivedAt","preview","messageId","inReplyTo","references","textBody","htmlBody","bodyValues","keywords","hasAttachment","attachments"]},"g"])";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// JSON text of a string (ids of the stand-in need no escapes, but a real
// server's might).
std::string quoted(std::string_view s) {
    return json::serialize(json::string(s));
}

std::string envelope(std::string_view calls, std::string_view using_list) {
    return R"({"methodCalls":[)" + std::string(calls) + R"(],"using":)" + std::string(using_list) +
           "}";
}

std::string mailbox_get(const std::string& account) {
    return envelope(
        R"(["Mailbox/get",{"accountId":)" + quoted(account) +
            R"(,"properties":["id","name","parentId","role","sortOrder","unreadEmails","totalEmails"]},"m"])",
        kUsingMail);
}

std::string email_page(const std::string& account, const std::string& mailbox, bool first_page) {
    std::string query =
        R"(["Email/query",{"accountId":)" + quoted(account) +
        (first_page ? R"(,"calculateTotal":true)" : "") + R"(,"filter":{"inMailbox":)" +
        quoted(mailbox) +
        R"(},"limit":25,"position":0,"sort":[{"isAscending":false,"property":"receivedAt"}]},"q"])";
    return envelope(
        query + "," + replace_all(std::string(kEmailGet), "\"ACCOUNT\"", quoted(account)),
        kUsingMail);
}

std::string identity_get(const std::string& account) {
    return envelope(R"(["Identity/get",{"accountId":)" + quoted(account) + R"(},"i"])",
                    kUsingSubmission);
}

std::string base64(std::string_view in) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

struct Target {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};

std::optional<Target> parse_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    url.remove_prefix(kScheme.size());
    const std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    Target t;
    t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(0, colon));
    t.port =
        static_cast<std::uint16_t>(std::atoi(std::string(authority.substr(colon + 1)).c_str()));
    in_addr a{};
    if (::inet_pton(AF_INET, t.host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
        return std::nullopt;
    return t;
}

// One blocking keep-alive connection; reconnects when the server closes.
class Connection {
  public:
    explicit Connection(const Target& t) : target_(t) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    struct Answer {
        int status = 0;
        std::string body;
        std::size_t bytes = 0;
    };

    // Sends one request and reads its whole answer; `keep_body` copies it.
    std::optional<Answer> exchange(const std::string& request, bool keep_body) {
        if (fd_ < 0 && !connect()) return std::nullopt;
        for (std::size_t off = 0; off < request.size();) {
            ssize_t w = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return std::nullopt;
            off += static_cast<std::size_t>(w);
        }
        ReplyReader reader;
        Answer a;
        std::size_t header_bytes = 0;
        std::string raw;
        char buf[65536];
        while (!reader.done()) {
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) {
                reader.on_eof();
                if (!reader.done()) return std::nullopt;
                break;
            }
            std::string_view data(buf, static_cast<std::size_t>(r));
            if (keep_body) raw.append(data);
            header_bytes += reader.feed(data);
        }
        a.status = reader.status();
        a.bytes = header_bytes;
        if (keep_body) {
            const std::size_t start = raw.find("\r\n\r\n");
            a.body = start == std::string::npos ? "" : raw.substr(start + 4);
        }
        if (!reader.keep_alive()) {
            ::close(fd_);
            fd_ = -1;
        }
        return a;
    }

  private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(target_.port);
        ::inet_pton(AF_INET, target_.host.c_str(), &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    Target target_;
    int fd_ = -1;
};

std::string request(std::string_view method, std::string_view path, const Target& t,
                    const std::string& authorization, const std::string& body) {
    // The headers that the gateway's HTTP client sends upstream.
    std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + t.host +
                    ":" + std::to_string(t.port) + "\r\nAuthorization: " + authorization +
                    "\r\nAccept: */*\r\n";
    if (method == "POST") {
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    r += "\r\n" + body;
    return r;
}

int usage() {
    std::fputs(
        "usage: bench-floor --url http://127.0.0.1:PORT/jmap/session [-d SECONDS] [-n SEQUENCES]"
        " [--user ADDRESS]\n",
        stderr);
    return 2;
}

int fail(const char* what) {
    std::fprintf(stderr, "bench-floor: %s\n", what);
    return 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    std::optional<Target> session_url;
    double seconds = 5;
    long long max_sequences = 0;
    std::string user = "pilot@keldmarch.test";
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--url") {
            session_url = parse_url(v);
            if (!session_url) return usage();
        } else if (a == "-d") {
            seconds = std::atof(v);
        } else if (a == "-n") {
            max_sequences = std::atoll(v);
        } else if (a == "--user") {
            user = v;
        } else {
            return usage();
        }
    }
    if (!session_url || seconds <= 0 || seconds > 600) return usage();
    const Target& t = *session_url;
    const std::string auth = "Basic " + base64(user + ":bench-password");
    Connection conn(t);

    // Discover the account, the API path and the mailbox ids (not timed).
    const std::string session_request = request("GET", t.path, t, auth, "");
    auto session = conn.exchange(session_request, true);
    if (!session || session->status != 200) return fail("session resource not answered with 200");
    boost::system::error_code ec;
    json::value doc = json::parse(session->body, ec);
    if (ec || !doc.is_object()) return fail("session resource is not JSON");
    const auto* api = doc.as_object().if_contains("apiUrl");
    const auto* primary = doc.as_object().if_contains("primaryAccounts");
    if (!api || !api->is_string() || !primary || !primary->is_object())
        return fail("session resource lacks apiUrl or primaryAccounts");
    const auto* mail = primary->as_object().if_contains("urn:ietf:params:jmap:mail");
    if (!mail || !mail->is_string()) return fail("no mail account");
    const std::string account(mail->get_string());
    std::string api_path(api->get_string());
    if (api_path.starts_with("http://")) {
        const std::size_t slash = api_path.find('/', 7);
        api_path = slash == std::string::npos ? "/" : api_path.substr(slash);
    }

    const std::string mailboxes_request = request("POST", api_path, t, auth, mailbox_get(account));
    auto mailboxes = conn.exchange(mailboxes_request, true);
    if (!mailboxes || mailboxes->status != 200) return fail("Mailbox/get not answered with 200");
    std::string inbox, junk, sent;
    doc = json::parse(mailboxes->body, ec);
    if (ec) return fail("Mailbox/get answer is not JSON");
    try {
        for (const auto& m : doc.at("methodResponses").at(0).at(1).at("list").as_array()) {
            const auto& o = m.as_object();
            if (!o.at("role").is_string()) continue;
            const std::string_view role = o.at("role").get_string();
            const std::string id(o.at("id").as_string());
            if (role == "inbox") inbox = id;
            if (role == "junk") junk = id;
            if (role == "sent") sent = id;
        }
    } catch (const std::exception&) {
        return fail("unexpected Mailbox/get answer");
    }
    if (inbox.empty()) return fail("no Inbox");

    std::vector<std::string> sequence{
        session_request, mailboxes_request,
        request("POST", api_path, t, auth, email_page(account, inbox, true)),
        request("POST", api_path, t, auth, identity_get(account))};
    if (!junk.empty())
        sequence.push_back(request("POST", api_path, t, auth, email_page(account, junk, false)));
    if (!sent.empty())
        sequence.push_back(request("POST", api_path, t, auth, email_page(account, sent, false)));

    Latencies latencies;
    std::size_t bytes = 0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline &&
           (max_sequences == 0 || static_cast<long long>(latencies.count()) < max_sequences)) {
        const auto start = Clock::now();
        bytes = 0;
        for (const auto& r : sequence) {
            auto a = conn.exchange(r, false);
            if (!a || a->status != 200) return fail("an upstream request failed");
            bytes += a->bytes;
        }
        latencies.add(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
    std::printf(
        "sequences=%zu requests_per_sequence=%zu p50_us=%llu p90_us=%llu p99_us=%llu max_us=%llu "
        "mean_us=%.1f bytes_per_sequence=%zu\n",
        latencies.count(), sequence.size(),
        static_cast<unsigned long long>(latencies.percentile(50)),
        static_cast<unsigned long long>(latencies.percentile(90)),
        static_cast<unsigned long long>(latencies.percentile(99)),
        static_cast<unsigned long long>(latencies.max()), latencies.mean(), bytes);
    return 0;
}
