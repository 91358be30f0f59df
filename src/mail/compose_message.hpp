#pragma once
// The steps that saving a draft and sending share, from a checked compose
// request to the Email object to create, in their fixed order: the session,
// the mailbox list, the standard mailboxes (Drafts, and Sent when sending,
// each created when missing), the sender identity, the kept attachments, the
// uploads of the new files and the Email object itself.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "mail/compose_input.hpp"
#include "mail/compose_validation.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail {

struct ComposedMessage {
    Session session;  // the request's, refers to the App
    std::string drafts_id;
    std::string sent_id;                     // sending only
    std::optional<std::string> identity_id;  // none for a draft whose sender did not resolve
    JsonObject email;                        // the draft Email object, in Drafts
};

// In `ComposeMode::send` the Sent mailbox is ensured after Drafts and a
// sender identity that cannot be resolved fails; in `ComposeMode::draft` the
// draft is built from {"email": login address} instead (neither answered nor
// audited). Any other failure of a step fails at once. The arguments must
// outlive the task.
[[nodiscard]] Task<Result<ComposedMessage>> compose_message(const tenant::Gateway& state,
                                                            const App& app, const Draft& draft,
                                                            const RecipientLists& lists,
                                                            std::vector<Attachment> attachments,
                                                            ComposeMode mode);

}  // namespace keldmarch_mail
