// The upstream client on libcurl's multi interface.
//
// Every event loop drives its own transfers: `send` builds an easy handle
// and hands it to the loop of the awaiting coroutine, whose multi handle
// (and connection cache) curl's socket interface ties to the loop's reactor.
// No worker thread ever waits on the network, an exchange costs no hand-over
// between threads, and the answers of the parallel steps of one request are
// read by the threads that parse them.
#include "core/http/upstream_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/http/message.hpp"
#include "core/http/runtime.hpp"
#include "core/http/trusted_roots.hpp"

namespace keldmarch_mail {
namespace {

namespace asio = boost::asio;

constexpr long max_cached_connections = 32;
// The most memory that an announced Content-Length reserves ahead of the body.
constexpr std::uint64_t max_reserved_body = 16 * 1024 * 1024;
// The receive buffer of one transfer.
constexpr long receive_buffer_bytes = 256 * 1024;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A header value may hold visible characters, blanks and tabs only: no CR or
// LF that would start a header of its own, no other control character.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool valid_header_name(std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n) {
        const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!token || c == 0) return false;
    }
    return true;
}

// One exchange: the request it keeps alive for curl, the answer being
// collected, and the completion to run when it ends.
struct Transfer {
    using Completion = std::move_only_function<void(Result<UpstreamResponse>)>;

    UpstreamRequest request;
    std::string url;  // the request URL as sent: no user information, no fragment
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* authorization_node = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    UpstreamResponse response;
    std::optional<std::string> failure;  // set when the body went past `max_body`
    Completion complete;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        // curl copied the header lines into nodes of its own; wipe the
        // credential before the node goes back to the allocator.
        if (authorization_node)
            OPENSSL_cleanse(authorization_node->data, std::strlen(authorization_node->data));
        curl_slist_free_all(header_list);
        // A request body may carry secrets too (the PKCE verifier and code of
        // a token request); curl only pointed at it.
        wipe_string(request.body);
    }

    void too_large() {
        failure = "response body exceeds " + std::to_string(*request.max_body) + " bytes";
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line (after an interim 1xx answer): start over.
        t.response.headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;  // the blank line that ends the header block
    std::string name(line.substr(0, colon));
    for (char& c : name) c = lower(c);
    std::string value(trim(line.substr(colon + 1)));
    if (name == "content-length") {
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        const bool parsed = ec == std::errc() && end == value.data() + value.size();
        if (parsed && t.request.max_body && length > *t.request.max_body) {
            t.too_large();
            return 0;
        }
        // The body then arrives into one buffer instead of a growing one; an
        // announced length is only a hint, so the reservation is capped.
        if (parsed) t.response.body.reserve(std::min<std::uint64_t>(length, max_reserved_body));
    }
    t.response.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.request.max_body && t.response.body.size() + n > *t.request.max_body) {
        t.too_large();
        return 0;  // curl ends the transfer with a write error
    }
    t.response.body.append(data, n);
    return n;
}

// The URL as it goes on the wire: absolute http or https, without user
// information (which curl would otherwise turn into Basic credentials) and
// without a fragment.
Result<std::string> wire_url(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return fail("invalid request url: " + parsed.error().message());
    boost::urls::url u(*parsed);
    if (u.scheme_id() != boost::urls::scheme::http && u.scheme_id() != boost::urls::scheme::https)
        return fail("invalid request url: the scheme must be http or https");
    if (!u.has_authority() || u.encoded_host().empty()) return fail("invalid request url: no host");
    u.remove_userinfo();
    u.remove_fragment();
    return std::string(u.buffer());
}

// Ends a transfer: its answer, or the failure that stopped it.
void finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = static_cast<unsigned>(status);
        t.complete(std::move(t.response));
        return;
    }
    const std::string context = "error sending request for url (" + t.url + ")";
    if (t.failure) {
        t.complete(std::unexpected(Error::too_large(std::move(*t.failure)).context(context)));
        return;
    }
    std::string detail = t.error_buffer[0] ? t.error_buffer : curl_easy_strerror(code);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    t.complete(std::unexpected(Error::transport(std::move(detail)).context(context)));
}

// The transfers of one event loop. Each loop has its own multi handle, and
// so its own connection cache, driven by the loop's reactor through curl's
// socket interface: an exchange never leaves the thread that awaits it, and
// the parallel steps of one request (on different loops) read their answers
// on different threads. A loop is run by one thread, so nothing here locks.
//
// The service lives as long as its loop; shutting the loop down drops the
// transfers still in flight with the coroutines waiting on them.
class LoopTransfers final : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit LoopTransfers(asio::execution_context& context) : service(context) {}
    ~LoopTransfers() override { close(); }

    // Starts `t` on this loop; called on the loop's thread.
    void start(const Executor& executor, std::unique_ptr<Transfer> t) {
        if (!multi_ && !open(executor)) {
            t->complete(std::unexpected(
                Error::transport("cannot create the HTTP client (curl_multi_init failed)")));
            return;
        }
        if (const CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
            t->complete(std::unexpected(
                Error::transport(std::string("cannot start request: ") + curl_multi_strerror(rc))));
            return;
        }
        CURL* easy = t->easy;
        active_.emplace(easy, std::move(t));
    }

  private:
    // A socket that curl asked to watch.
    struct Watch {
        Watch(const Executor& executor, curl_socket_t socket)
            : descriptor(executor, socket), fd(socket) {}
        asio::posix::stream_descriptor descriptor;  // never closes the socket: curl does
        curl_socket_t fd;
        int wanted = 0;        // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
        bool reading = false;  // a wait for readability is pending
        bool writing = false;
        // Cleared when curl stops using the socket; waits still pending then
        // see it and end without touching the watch.
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    };

    void shutdown() override { close(); }

    bool open(const Executor& executor) {
        multi_ = curl_multi_init();
        if (!multi_) return false;
        executor_ = executor;
        timer_.emplace(executor);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_cached_connections);
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &LoopTransfers::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &LoopTransfers::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        return true;
    }

    void close() {
        if (!multi_) return;
        for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
        active_.clear();
        curl_multi_cleanup(multi_);  // closes the cached connections
        multi_ = nullptr;
        for (auto& [fd, watch] : watches_) forget(*watch);
        watches_.clear();
        timer_.reset();
    }

    static void forget(Watch& watch) {
        *watch.alive = false;
        boost::system::error_code ignored;
        watch.descriptor.cancel(ignored);
        (void)watch.descriptor.release();
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto& self = *static_cast<LoopTransfers*>(user);
        auto it = self.watches_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != self.watches_.end()) {
                forget(*it->second);
                self.watches_.erase(it);
            }
            return 0;
        }
        if (it == self.watches_.end()) {
            try {
                it = self.watches_.emplace(fd, std::make_unique<Watch>(self.executor_, fd)).first;
            } catch (const std::exception&) {
                return -1;  // curl fails the transfers on this socket
            }
        }
        it->second->wanted = what;
        self.arm(*it->second);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& self = *static_cast<LoopTransfers*>(user);
        if (!self.timer_) return 0;
        self.timer_->cancel();
        if (timeout_ms < 0) return 0;
        self.timer_->expires_after(std::chrono::milliseconds(timeout_ms));
        self.timer_->async_wait([&self](boost::system::error_code ec) {
            if (!ec) self.act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    void arm(Watch& watch) {
        using wait_type = asio::posix::descriptor_base::wait_type;
        if ((watch.wanted & CURL_POLL_IN) && !watch.reading)
            wait(watch, wait_type::wait_read, CURL_CSELECT_IN, &Watch::reading);
        if ((watch.wanted & CURL_POLL_OUT) && !watch.writing)
            wait(watch, wait_type::wait_write, CURL_CSELECT_OUT, &Watch::writing);
    }

    void wait(Watch& watch, asio::posix::descriptor_base::wait_type type, int event,
              bool Watch::*pending) {
        watch.*pending = true;
        watch.descriptor.async_wait(type, [this, &watch, alive = watch.alive, event,
                                           pending](boost::system::error_code ec) {
            if (!*alive) return;
            watch.*pending = false;
            if (ec == asio::error::operation_aborted) return;
            act(watch.fd, ec ? CURL_CSELECT_ERR : event);
            // curl may have stopped using the socket meanwhile.
            if (*alive) arm(watch);
        });
    }

    // Lets curl act on a ready socket (or on its timer) and ends the
    // transfers that are done.
    void act(curl_socket_t fd, int events) {
        if (!multi_) return;
        int running = 0;
        curl_multi_socket_action(multi_, fd, events, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi_, easy);
            auto node = active_.extract(easy);
            if (!node.empty()) finish(*node.mapped(), code);
        }
    }

    CURLM* multi_ = nullptr;
    Executor executor_;
    std::optional<asio::steady_timer> timer_;
    std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
};

class CurlClient final : public UpstreamClient, public std::enable_shared_from_this<CurlClient> {
  public:
    CurlClient(Options options, std::string roots)
        : options_(std::move(options)), roots_(std::move(roots)) {}

    Task<Result<UpstreamResponse>> send(UpstreamRequest request) override {
        // The coroutine frame holds the client, so it outlives every exchange
        // in flight (whose easy handle points at the client's trusted roots).
        const std::shared_ptr<CurlClient> self = shared_from_this();
        auto transfer = prepare(std::move(request));
        if (!transfer) co_return pass_up(transfer);
        Result<UpstreamResponse> result =
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result<UpstreamResponse>)>(
                Initiation{self.get()}, boost::asio::use_awaitable, std::move(*transfer));
        co_return result;
    }

  private:
    struct Initiation {
        CurlClient* client;
        template <class Handler>
        void operator()(Handler handler, std::unique_ptr<Transfer> t) const {
            const Executor executor = asio::get_associated_executor(handler);
            auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            t->complete = [handler = std::move(handler),
                           work = std::move(work)](Result<UpstreamResponse> result) mutable {
                boost::asio::post(
                    work, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
            };
            // The transfer runs on the loop of the awaiting coroutine.
            asio::use_service<LoopTransfers>(asio::query(executor, asio::execution::context))
                .start(executor, std::move(t));
        }
    };

    Result<std::unique_ptr<Transfer>> prepare(UpstreamRequest request) {
        auto t = std::make_unique<Transfer>();
        t->request = std::move(request);
        auto url = wire_url(t->request.url);
        if (!url) return pass_up(url);
        t->url = std::move(*url);
        const std::string& method = t->request.method;
        if (method != "GET" && method != "POST" && method != "HEAD")
            return fail("unsupported request method " + method);
        if (auto headers = add_header_lines(*t); !headers) return pass_up(headers);
        t->easy = curl_easy_init();
        if (!t->easy)
            return std::unexpected(
                Error::transport("cannot create a transfer (curl_easy_init failed)"));
        set_options(*t);
        return t;
    }

    // The request's header lines for curl, the Authorization line kept apart
    // so that it can be wiped.
    static Result<void> add_header_lines(Transfer& t) {
        for (const auto& [name, value] : t.request.headers) {
            if (!valid_header_name(name) || !valid_header_value(value))
                return fail("invalid header " + name + " for url (" + t.url + ")");
            t.header_list = curl_slist_append(t.header_list, (name + ": " + value).c_str());
        }
        if (!t.request.authorization.empty()) {
            // Checked and built without a temporary copy of the secret.
            if (!valid_header_value(t.request.authorization.view()))
                return fail("invalid Authorization header value for url (" + t.url + ")");
            SecretString line("Authorization: ");
            line.append(t.request.authorization.view());
            t.header_list = curl_slist_append(t.header_list, line.c_str());
            curl_slist* last = t.header_list;
            while (last && last->next) last = last->next;
            t.authorization_node = last;
        }
        // No "Expect: 100-continue" round trip before a POST body.
        if (t.request.method == "POST") t.header_list = curl_slist_append(t.header_list, "Expect:");
        return {};
    }

    void set_options(Transfer& t) {
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
        curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        // No proxy, whatever http_proxy, HTTPS_PROXY, ALL_PROXY or NO_PROXY say.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        const long timeout_ms = static_cast<long>(options_.timeout.count());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        // TLS 1.2 or 1.3, peer and host name verified against our roots only.
        curl_easy_setopt(e, CURLOPT_SSLVERSION,
                         static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                             static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        // curl copies the roots into every transfer's connection settings
        // (a few hundred kilobytes), so a plain-HTTP request, which never
        // follows a redirect to TLS, goes without them.
        if (iequals(std::string_view(t.url).substr(0, 6), "https:")) {
            curl_blob roots{roots_.data(), roots_.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
        }

        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        // Message lists arrive as a few hundred kilobytes: read them in large
        // pieces, not curl's default 16 KiB (a system call and a callback each).
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        if (t.request.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (t.request.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(t.request.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
        }
    }

    Options options_;
    std::string roots_;  // PEM text of every trusted root, shared by all transfers
};

}  // namespace

Result<std::shared_ptr<UpstreamClient>> UpstreamClient::create(Options options) {
    global_init_once();
    auto roots = http::trusted_roots_pem(options.extra_roots_pem);
    if (!roots) return pass_up(roots);
    auto client = std::make_shared<CurlClient>(std::move(options), std::move(*roots));
    return client;
}

}  // namespace keldmarch_mail
