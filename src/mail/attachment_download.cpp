// The attachment download handler: the switch, the identifier checks, the
// "chk" Email/get that ties the blob to the message, and the bounded download.
#include "mail/attachment_download.hpp"

#include <string>
#include <string_view>

#include "core/audit.hpp"
#include "core/failure.hpp"
#include "core/helpers.hpp"
#include "core/http/upstream_client.hpp"
#include "core/jmap/app.hpp"
#include "core/json_lookup.hpp"
#include "mail/content_disposition.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {
namespace {

// Kept apart from the general backend failure, so a user whose file is over the limit gets a 413
// that says so.
const Failure too_large{"Attachment exceeds gateway download size limit.", 413};

// Asks for a single message and only for its "id" and "attachments". The tag "chk" and the name
// "Email/get" are what `download` looks the answer up by, so they have to change in both places
// together.
Json check_call(std::string_view account_id, std::string_view email_id) {
    JsonObject arguments;
    arguments["accountId"] = account_id;
    arguments["ids"] = JsonArray{email_id};
    arguments["properties"] = JsonArray{"id", "attachments"};
    return JsonArray{JsonArray{"Email/get", std::move(arguments), "chk"}};
}

// The attachment entry of `message` whose "blobId" is exactly `blob_id`.
const Json* find_attachment(const Json& message, std::string_view blob_id) {
    // A missing "attachments" member and one that is no array both end as null, which `download`
    // answers with 404 just like a list without the blob.
    const auto* attachments = member(message, "attachments");
    const auto* list = attachments ? attachments->if_array() : nullptr;
    if (!list) return nullptr;
    // The first match wins. The returned pointer leads into `message`, so the parsed response must
    // outlive its use.
    for (const auto& entry : *list)
        if (text_member(entry, "blobId") == blob_id) return &entry;
    return nullptr;
}

// Any byte outside visible ASCII and the blank would not survive as a header
// value.
bool header_safe(std::string_view value) {
    // A tab or line break falls below 0x20, and a byte of a multi-byte UTF-8 character lies above
    // 0x7E, so one of them refuses the whole value. An empty value is refused as well.
    for (const unsigned char c : value)
        if (c < 0x20 || c > 0x7E) return false;
    return !value.empty();
}

// `app` is a reference and both ids are views, read again after each suspension, so the caller has
// to keep what they refer to alive until this task has finished.
Task<Answer> download(const App& app, std::string_view email_id, std::string_view blob_id) {
    auto session = co_await app.session();
    if (!session) co_return Failure::backend(std::move(session.error())).answer();
    Json calls = check_call(session->account_id, email_id);
    auto response = co_await session->call(std::move(calls), false);
    if (!response) co_return Failure::backend(std::move(response.error())).answer();
    auto arguments = method(*response, "chk", "Email/get");
    if (!arguments) co_return Failure::backend(std::move(arguments.error())).answer();
    // A missing or non-array "list" is a malformed answer and becomes a backend failure, whereas
    // an empty one means that the mail server has no such message, hence the 404.
    const auto* list = member(**arguments, "list");
    if (!list || !list->is_array()) co_return Failure::backend(Error("missing list")).answer();
    if (list->get_array().empty()) co_return Failure{"Message not found.", 404}.answer();

    // One id was asked for, so the first entry is the message. A blob that it doesn't list ends
    // here, before any download request is made.
    const Json* attachment = find_attachment(list->get_array().front(), blob_id);
    if (!attachment) co_return Failure{"Attachment not found on this message.", 404}.answer();
    // Name and type must be settled before the URL is built, because both go into it and later
    // into the answer's headers. A name that `file_name` refuses becomes "attachment.bin".
    const std::string name = file_name(text_member(*attachment, "name")).value_or("attachment.bin");
    std::string type = media_type(text_member(*attachment, "type"));
    if (!header_safe(type)) type = "application/octet-stream";

    auto url = session->download_url(blob_id, name, type);
    if (!url) co_return Failure::backend(std::move(url.error())).answer();

    UpstreamRequest request;
    // This GET goes straight to the HTTP client instead of through `session->call`, so the body
    // limit and the user's credential have to be put on it here.
    request.method = "GET";
    request.url = std::string(url->buffer());
    request.max_body = request_body_limit(app.limits);
    app.credential.apply(request, app.login_address);
    auto file = co_await app.http_client->send(std::move(request));
    if (!file) {
        // Checked first, since the line below moves the error away and would turn it into a
        // general backend failure.
        if (file.error().kind() == ErrorKind::too_large) co_return too_large.answer();
        co_return Failure::backend(std::move(file.error())).answer();
    }
    // Only a 2xx answer carries the file. A redirect, an interim or any other
    // status holds something else (a login page, a moved notice), which must
    // not reach the browser as the attachment.
    if (file->status < 200 || file->status > 299) {
        // `status_error` may give nothing for a status outside 200 to 299. The fallback makes sure
        // that such an answer still ends as an error: a 302 would then read "unexpected download
        // status 302".
        auto error = status_error(file->status, url->buffer());
        co_return Failure::backend(
            error ? std::move(*error)
                  : Error::http_status(
                        file->status, "unexpected download status " + std::to_string(file->status)))
            .answer();
    }

    // Only the status and body of `file` are used. Its own headers are not copied, so the type and
    // name sent to the browser are the ones checked above.
    Answer answer = Answer::bytes(std::move(type), std::move(file->body));
    answer.headers.set("Content-Disposition", content_disposition(name));
    co_return answer;
}

}  // namespace

// The checks run from the organization's switch to the sign-in to the identifiers, and the mail
// server is contacted only after all three pass. With downloads disabled, even a request without a
// signed-in user is therefore audited and gets the 403.
Task<Answer> download_attachment(tenant::Gateway& state, Request& request) {
    if (!state.allow_attachment_downloads) {
        tenant::audit_event("mail.attachment_download", "blocked",
                            "disabled by MAIL_ALLOW_ATTACHMENT_DOWNLOADS");
        co_return Failure{
            "Attachment downloads in webmail are disabled by your organization\u2019s policy.", 403}
            .answer();
    }
    if (!request.auth || !request.auth->app)
        co_return Failure{"Sign in to your organization.", 401}.answer();
    // Both identifiers must be present and pass `safe_id` before they reach the Email/get call and
    // the download URL.
    const auto email_id = request.param("email_id");
    const auto blob_id = request.param("blob_id");
    if (!email_id || !safe_id(*email_id) || !blob_id || !safe_id(*blob_id))
        co_return Failure{"Invalid attachment identifier.", 400}.answer();
    const auto app = request.auth->app;  // kept alive for the whole request
    // Awaited here so that `app` and the two identifiers, which live in this frame, outlast the
    // work that refers to them.
    auto answer = co_await download(*app, *email_id, *blob_id);
    co_return answer;
}

}  // namespace keldmarch_mail
