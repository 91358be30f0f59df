#pragma once
// Error values of the gateway's internal steps.
//
// An `Error` is a message with a chain of context messages, outermost first:
//
//     auto text = read(path);                        // fails with "No such file"
//     if (!text) return pass_up(text, "set MAIL_PASSWORD_FILE");
//     // chain: "set MAIL_PASSWORD_FILE", "No such file"
//
// Handlers never show an error's text to the browser: a mail-server failure
// becomes `Failure::backend(err)`; only the operator's debug output and the
// start-up failure print the chain. A caller that answers some failures
// differently tests the error's kind, never its text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldmarch_mail {

// What an error reports, set where the error is made; context added later
// keeps it.
enum class ErrorKind {
    invalid,      // a check failed, or an answer or a setting could not be used
    transport,    // the peer was not reached, or the exchange broke off or ran out of time
    http_status,  // the peer answered with an error status (`Error::status`)
    too_large,    // an answer body went past the limit that the request set
};

class [[nodiscard]] Error {
  public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::invalid) : kind_(kind) {
        chain_.push_back(std::move(message));
    }
    [[nodiscard]] static Error transport(std::string message) {
        return Error(std::move(message), ErrorKind::transport);
    }
    [[nodiscard]] static Error http_status(unsigned status, std::string message) {
        Error e(std::move(message), ErrorKind::http_status);
        e.status_ = status;
        return e;
    }
    [[nodiscard]] static Error too_large(std::string message) {
        return Error(std::move(message), ErrorKind::too_large);
    }

    // This error with `outer` put in front of its chain.
    [[nodiscard]] Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& {
        return Error(*this).context(std::move(outer));
    }

    ErrorKind kind() const { return kind_; }
    // The HTTP status of an `http_status` error; 0 for every other kind.
    unsigned status() const { return status_; }

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    // Every message, outermost first; never empty.
    const std::vector<std::string>& chain() const { return chain_; }
    // The chain on one line: "outer: inner: cause".
    std::string joined(std::string_view separator = ": ") const;
    // The chain on several lines, for the start-up failure after "Error: ":
    // the outer message, then "Caused by:" and each cause indented below it.
    std::string describe() const;

  private:
    std::vector<std::string> chain_;
    ErrorKind kind_;
    unsigned status_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// An unexpected value holding a new error, for `return fail("missing id");`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

// The error of a failed result, passed up unchanged, or under a context:
//
//     auto url = resolve_reference(base, text);
//     if (!url) return pass_up(url);                      // co_return in a coroutine
//     if (!path) return pass_up(path, "set MAIL_PASSWORD_FILE");
// (Any failed std::expected passes up the same way, an `Outcome` included.)
template <class T, class E>
[[nodiscard]] std::unexpected<E> pass_up(std::expected<T, E>& failed) {
    return std::unexpected<E>(std::move(failed.error()));
}
template <class T>
[[nodiscard]] std::unexpected<Error> pass_up(Result<T>& failed, std::string outer) {
    return std::unexpected<Error>(std::move(failed.error()).context(std::move(outer)));
}

}  // namespace keldmarch_mail
