/*
 * Builds the JSON of an outgoing message from checked input. Kept attachments and new uploads both
 * end up as parts made by `attachment_part`, so `compose_email` can treat the two lists alike.
 * Kept references are matched against a fresh listing from the mail server, while each new file is
 * uploaded first to obtain its blob id. Only the first two steps talk to the server;
 * `compose_email` just arranges what they give it.
 */
#include "mail/message_assembly.hpp"

#include <map>
#include <optional>
#include <utility>

#include "core/helpers.hpp"
#include "core/json_lookup.hpp"

namespace keldmarch_mail {
namespace {

JsonObject attachment_part(std::string_view blob_id, std::string_view name, std::string_view type) {
    JsonObject part;
    part["blobId"] = blob_id;
    part["disposition"] = "attachment";
    part["name"] = name;
    part["type"] = type;
    return part;
}

Json sources_call(std::string_view account_id, const std::vector<std::string_view>& ids) {
    JsonArray id_list;
    for (const auto id : ids) id_list.emplace_back(id);
    JsonObject arguments;
    arguments["accountId"] = account_id;
    arguments["ids"] = std::move(id_list);
    arguments["properties"] = JsonArray{"id", "attachments"};
    // The call id "src" must match the one that `verified_existing_blobs` looks up in the answer.
    return JsonArray{JsonArray{"Email/get", std::move(arguments), "src"}};
}

// Fallback name and type of a listed attachment, already passed through `file_name` and
// `media_type`, so a lookup can use them as they are.
struct Offered {
    std::string name;
    std::string type;
};

// The attachments that the answer lists, by blob id; the last listing of a
// blob gives its fallbacks.
std::map<std::string, Offered, std::less<>> offered_attachments(const Json& arguments) {
    std::map<std::string, Offered, std::less<>> offered;
    const auto* list = member(arguments, "list");
    if (!list || !list->is_array()) return offered;
    for (const auto& email : list->get_array()) {
        const auto* attachments = member(email, "attachments");
        // A message without an attachment array, or an attachment without a text blob id, adds
        // nothing; the rest of the listing still counts.
        if (!attachments || !attachments->is_array()) continue;
        for (const auto& attachment : attachments->get_array()) {
            const auto blob_id = text_member(attachment, "blobId");
            if (!blob_id) continue;
            Offered entry;
            const auto name = text_member(attachment, "name");
            entry.name = (name ? file_name(*name) : std::nullopt).value_or("attachment.bin");
            entry.type = media_type(text_member(attachment, "type"));
            // The same blob may be listed on both the draft and the forwarded message; the later
            // listing replaces the earlier one, and the map owns its strings.
            offered.insert_or_assign(std::string(*blob_id), std::move(entry));
        }
    }
    return offered;
}

JsonArray recipient_entries(const std::vector<std::string>& addresses) {
    JsonArray out;
    out.reserve(addresses.size());
    for (const auto& address : addresses) out.emplace_back(JsonObject{{"email", address}});
    return out;
}

}  // namespace

Task<Result<JsonArray>> verified_existing_blobs(const Session& session, std::string_view draft_id,
                                                std::string_view forward_of,
                                                const std::vector<ExistingBlobRef>& keep_blobs) {
    if (keep_blobs.empty()) co_return JsonArray{};
    std::vector<std::string_view> sources;
    // An unusable id is dropped without an error, so a draft that forwards nothing still has its
    // own attachments looked up.
    for (const auto id : {draft_id, forward_of})
        if (safe_id(id)) sources.push_back(id);
    if (sources.empty()) co_return JsonArray{};

    auto answer = co_await session.call(sources_call(session.account_id, sources), false);
    if (!answer) co_return pass_up(answer);
    auto arguments = method(*answer, "src", "Email/get");
    if (!arguments) co_return pass_up(arguments);
    const auto offered = offered_attachments(**arguments);

    JsonArray parts;
    // Walking the references, not the map, keeps the requested order: for references c, x, a and
    // listed blobs a, b, c the parts are c, a. A blob referenced twice gives two parts.
    for (const auto& ref : keep_blobs) {
        const auto found = offered.find(ref.blob_id);
        if (found == offered.end()) continue;
        // The name and the type fall back independently, so a reference may keep its own name and
        // still take the listed type.
        const auto name = file_name(ref.name).value_or(found->second.name);
        const auto type = ref.media_type.empty() ? found->second.type : media_type(ref.media_type);
        parts.emplace_back(attachment_part(ref.blob_id, name, type));
    }
    co_return parts;
}

Task<Result<JsonArray>> upload_new_attachments(const App& app, const Session& session,
                                               std::vector<Attachment> files) {
    JsonArray parts;
    // Each upload is awaited before the next request is built, so parts and files stay in step and
    // a failure leaves later files unsent.
    for (auto& file : files) {
        UpstreamRequest request;
        request.method = "POST";
        request.url = std::string(session.upload_url.buffer());
        request.headers.emplace_back("Content-Type", file.media_type);
        // Only the bytes are moved out; the name and media type are still needed for the part once
        // the upload has been answered.
        request.body = std::move(file.bytes);
        auto answer = co_await app.exchange_json(std::move(request));
        if (!answer) co_return pass_up(answer);
        const auto blob_id = text_member(*answer, "blobId");
        if (!blob_id) co_return std::unexpected(Error("attachment upload returned no blob id"));
        // The part takes the media type sent with the upload, not one the answer may report.
        parts.emplace_back(attachment_part(*blob_id, file.name, file.media_type));
    }
    co_return parts;
}

JsonObject compose_email(std::string_view drafts_id, const JsonObject& from,
                         const RecipientLists& lists, const Draft& draft, JsonArray kept,
                         JsonArray added) {
    JsonObject email;
    JsonObject mailbox_ids;
    mailbox_ids[drafts_id] = true;
    email["mailboxIds"] = std::move(mailbox_ids);
    email["keywords"] = JsonObject{{"$draft", true}, {"$seen", true}};
    // JMAP address fields are lists, so even the single sender is wrapped in an array.
    email["from"] = JsonArray{from};
    email["to"] = recipient_entries(lists.to);
    if (!lists.cc.empty()) email["cc"] = recipient_entries(lists.cc);
    if (!lists.bcc.empty()) email["bcc"] = recipient_entries(lists.bcc);
    email["subject"] = draft.subject;
    // The "partId" here must equal the key under "bodyValues" below; that is how the mail server
    // finds the content of this part.
    JsonObject text_part{{"partId", "text"}, {"type", "text/plain"}};
    if (kept.empty() && added.empty()) {
        email["bodyStructure"] = std::move(text_part);
    } else {
        JsonArray sub_parts;
        // The text part comes first and accounts for the 1: two kept and one new attachment make
        // four sub-parts.
        sub_parts.reserve(1 + kept.size() + added.size());
        sub_parts.emplace_back(std::move(text_part));
        for (auto& part : kept) sub_parts.emplace_back(std::move(part));
        for (auto& part : added) sub_parts.emplace_back(std::move(part));
        email["bodyStructure"] =
            JsonObject{{"subParts", std::move(sub_parts)}, {"type", "multipart/mixed"}};
    }
    email["bodyValues"] = JsonObject{{"text", JsonObject{{"value", draft.text}}}};
    if (!draft.reply.empty()) {
        email["inReplyTo"] = JsonArray{draft.reply};
        // The thread reference is the replied-to id alone; earlier ids of the thread are not
        // added.
        email["references"] = JsonArray{draft.reply};
    }
    return email;
}

}  // namespace keldmarch_mail
