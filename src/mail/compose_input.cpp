/*
 * Turns a compose request, JSON or multipart, into a `Draft`. The JSON path leaves everything to
 * the field table, while the multipart path walks the parts once, files each text under its slot
 * and collects the new files in order. Only after the last part does it parse the kept blobs,
 * check what send mode requires and move the slots into the `Draft`.
 */
#include "mail/compose_input.hpp"

#include <array>
#include <optional>

#include "core/helpers.hpp"
#include "core/http/json_body.hpp"
#include "core/text.hpp"
#include "core/text_encoding.hpp"

namespace keldmarch_mail {
namespace {

// The text fields of the form, each at most once, in `Draft` order.
constexpr std::array<std::string_view, 10> text_fields = {
    "draft_id", "identity_email", "to",    "cc",         "bcc",
    "subject",  "text",           "reply", "forward_of", "keep_blobs",
};
// The order must match `text_fields`, because `text_slot` returns an array index and the code
// below reads the same slots by these names: "subject" is entry 5 and `subject` is 5.
enum Slot { draft_id, identity_email, to, cc, bcc, subject, text, reply, forward_of, keep_blobs };

Failure bad_form(const char* message) {
    return Failure{message, 400};
}

// The match is exact, including case. No value means the part is either an "attachments" file or
// an unsupported field, which the caller tells apart.
std::optional<std::size_t> text_slot(std::string_view name) {
    for (std::size_t i = 0; i < text_fields.size(); ++i)
        if (text_fields[i] == name) return i;
    return std::nullopt;
}

// An absent or blank field means that nothing is kept, while text that is no valid JSON, such as
// "[", or has the wrong shape gets one and the same refusal.
Outcome<std::vector<ExistingBlobRef>> kept_blobs(const std::optional<std::string>& slot) {
    if (!slot || trim(*slot).empty()) return std::vector<ExistingBlobRef>{};
    const auto refused = bad_form("Invalid existing attachment metadata.");
    auto json = parse_browser_json(*slot);
    if (!json) return std::unexpected(refused);
    std::vector<ExistingBlobRef> refs;
    if (!json_read_detail::read_value(*json, refs, "keep_blobs")) return std::unexpected(refused);
    return refs;
}

}  // namespace

Extracted<Draft> draft_body(const Request& request) {
    return json_body<Draft>(request, json_fields(std::type_identity<Draft>{}));
}

Outcome<ComposeForm> parse_compose_multipart(MultipartReader form, ComposeMode mode) {
    // An optional tells a field that never came from one sent empty; both the duplicate check and
    // the send-mode check rely on that.
    std::array<std::optional<std::string>, text_fields.size()> slots;
    ComposeForm out;
    MultipartPart part;
    while (form.next(part)) {
        if (const auto slot = text_slot(part.name)) {
            const auto content = form.content();
            if (!content) return std::unexpected(bad_form("Could not read the message form."));
            const auto charset =
                part.content_type ? part.content_type->parameter("charset") : std::nullopt;
            std::string value = decode_text(*content, charset);
            if (slots[*slot])
                return std::unexpected(bad_form("Message form contains duplicate fields."));
            slots[*slot] = std::move(value);
        } else if (part.name == "attachments") {
            // A file input with no file chosen sends an empty file name.
            if (!part.file_name || part.file_name->empty()) continue;
            auto name = file_name(*part.file_name);
            if (!name) return std::unexpected(bad_form("Each attachment needs a safe file name."));
            std::string type =
                media_type(part.content_type ? std::optional<std::string>(part.content_type->text())
                                             : std::nullopt);
            const auto content = form.content();
            if (!content) return std::unexpected(bad_form("Could not read an attachment."));
            out.attachments.push_back({std::move(*name), std::move(type), std::string(*content)});
        } else {
            return std::unexpected(bad_form("Message form contains an unsupported field."));
        }
    }
    // The loop also ends when the reader fails, so without this check a broken form would pass as
    // a shorter, complete one.
    if (form.failed()) return std::unexpected(bad_form("Could not read the message form."));

    auto refs = kept_blobs(slots[keep_blobs]);
    if (!refs) return std::unexpected(std::move(refs).error());
    // Only presence counts here, so an empty "to" passes. This has to come before `take`, which
    // turns a missing field into an empty text.
    if (mode == ComposeMode::send) {
        if (!slots[to]) return std::unexpected(bad_form("Enter a recipient address."));
        if (!slots[subject]) return std::unexpected(bad_form("Enter a subject."));
        if (!slots[text]) return std::unexpected(bad_form("Enter a message."));
    }
    const auto take = [&](Slot s) { return std::move(slots[s]).value_or(std::string()); };
    // The values are matched to members by position, and nearly all are strings, so a swapped pair
    // would compile and mix up fields.
    out.draft = Draft{take(draft_id),   take(identity_email), take(to),   take(cc),
                      take(bcc),        take(subject),        take(text), take(reply),
                      take(forward_of), std::move(*refs)};
    return out;
}

}  // namespace keldmarch_mail
