#pragma once
// GET /api/directory?q=...: up to 20 recipient suggestions for the compose
// form, from these sources in turn: the mail server's directory of
// principals and the user's contact cards (each only when the session offers
// its capability), the correspondents of the user's 30 newest messages, the
// exact addresses among the recipient rules, and the user's own address.
//
// Answer: {"directoryEnabled", "entries": [{"email", "name", "source"}...],
// "sources": [...]}: "sources" names, in order, those of "directory",
// "contacts" and "recent" that answered with a list; "directoryEnabled" says
// whether the directory did. A source that fails in any way is left out
// silently; only a session that cannot be opened fails the request (502).
// The search text (trimmed, at most 128 bytes, no control character) goes to
// the mail server as typed and is matched here ignoring ASCII case.
#include <string>

#include "core/http/message.hpp"
#include "core/http/rejection.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail::diagnostics {

// The query string of GET /api/directory: "q", empty when absent. A repeated
// "q" is the framework's rejection; other names are ignored.
struct DirectoryQuery {
    std::string q;

    [[nodiscard]] static Extracted<DirectoryQuery> extract(const Request& request);
};

// The handler (behind the request boundary).
[[nodiscard]] Task<Answer> directory(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail::diagnostics
