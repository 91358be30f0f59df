/*
 * Gathers what a message needs before it can be stored or sent: the session, the folder ids, the
 * sender, and the kept and newly uploaded blobs, joined into one email object. The steps run in
 * sequence and the first error ends them, except that a draft survives an unresolved sender. The
 * caller receives the session along with the result.
 */
#include "mail/compose_message.hpp"

#include <utility>

#include "mail/message_assembly.hpp"
#include "mail/sender_identity.hpp"
#include "mail/standard_mailbox.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {

Task<Result<ComposedMessage>> compose_message(const tenant::Gateway& state, const App& app,
                                              const Draft& draft, const RecipientLists& lists,
                                              std::vector<Attachment> attachments,
                                              ComposeMode mode) {
    auto session = co_await app.session();
    if (!session) co_return pass_up(session);
    auto mailboxes = co_await session->roles();
    if (!mailboxes) co_return pass_up(mailboxes);
    auto drafts_id = co_await ensure_standard_role(*session, *mailboxes, "drafts");
    if (!drafts_id) co_return pass_up(drafts_id);
    // Stays empty in draft mode, where no sent folder is looked up.
    std::string sent_id;
    if (mode == ComposeMode::send) {
        auto sent = co_await ensure_standard_role(*session, *mailboxes, "sent");
        if (!sent) co_return pass_up(sent);
        sent_id = std::move(*sent);
    }

    const std::optional<std::string_view> org_domain =
        state.org_domain ? std::optional<std::string_view>(*state.org_domain) : std::nullopt;
    auto sender = co_await resolve_sender_identity(*session, app.login_address,
                                                   draft.identity_email, org_domain);
    // Without a value when the sender could not be resolved, which only a draft can get past.
    std::optional<std::string> identity_id;
    JsonObject from;
    if (sender) {
        identity_id = std::move(sender->identity_id);
        from = std::move(sender->from);
    } else if (mode == ComposeMode::send) {
        co_return pass_up(sender);
    } else {
        // A sender that cannot be resolved is no reason to lose the draft.
        from = JsonObject{{"email", app.login_address}};
    }

    // Kept blobs are verified before anything is uploaded, so a refused one ends the request
    // without leaving new files on the mail server.
    auto kept = co_await verified_existing_blobs(*session, draft.draft_id, draft.forward_of,
                                                 draft.keep_blobs);
    if (!kept) co_return pass_up(kept);
    auto added = co_await upload_new_attachments(app, *session, std::move(attachments));
    if (!added) co_return pass_up(added);

    JsonObject email =
        compose_email(*drafts_id, from, lists, draft, std::move(*kept), std::move(*added));
    // The session is moved out last, because the steps above still work through it.
    co_return ComposedMessage{std::move(*session), std::move(*drafts_id), std::move(sent_id),
                              std::move(identity_id), std::move(email)};
}

}  // namespace keldmarch_mail
