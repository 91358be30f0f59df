#pragma once
// Error values of the gateway's internal steps.
//
// An `Error` is a message with a chain of context messages, outermost first:
//
//     Result<std::string> read(path);                     // fails with "No such file"
//     read(path).transform_error(with_context("set MAIL_PASSWORD_FILE"));
//     // chain: "set MAIL_PASSWORD_FILE", "No such file"
//
// Handlers never show an error's text to the browser: a mail-server failure
// becomes `Failure::backend(err)`; only the operator's debug output and the
// start-up failure print the chain.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldmarch_mail {

class [[nodiscard]] Error {
  public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // This error with `outer` put in front of its chain.
    [[nodiscard]] Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& {
        return Error(*this).context(std::move(outer));
    }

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
};

template <class T>
using Result = std::expected<T, Error>;

// An unexpected value holding a new error, for `return fail("missing id");`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

// For `result.transform_error(with_context("read CA file"))`.
[[nodiscard]] inline auto with_context(std::string outer) {
    return [outer = std::move(outer)](Error e) { return std::move(e).context(outer); };
}

}  // namespace keldmarch_mail
