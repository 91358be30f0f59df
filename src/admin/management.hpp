#pragma once
// Requests to the mail server's management extension ("urn:stalwart:jmap").
//
// Every management request of the gateway follows one convention:
// - it goes out through a `Session` fetched for this request alone, under the
//   signed-in user's own credential;
// - its capability list is exactly core and "urn:stalwart:jmap", never mail
//   or submission;
// - its calls carry no "accountId", use short fixed call ids, and a later
//   call takes the ids of an earlier one through `ids_of`;
// - the gateway decides nothing about administrative rights itself: the mail
//   server's "error" response to the decisive call (`check_jmap_err`) is the
//   refusal.
//
//     JsonArray calls{invocation("x:Account/query", JsonObject{{"limit", 100}}, "aq"),
//                     invocation("x:Account/get", JsonObject{{"#ids", ids_of("aq",
//                                "x:Account/query")}}, "ag")};
//     auto response = co_await decided_request(session, std::move(calls), "aq", "Denied.");
//     if (!response) co_return response.error().answer();   // 403 "Denied." or 502
//     auto got = method(*response, "ag", "x:Account/get");
//
// A probe that must tell refused calls apart instead of failing on them
// sends `management_request` and reads `error_response` of each call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/failure.hpp"
#include "core/http/message.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::admin {

inline constexpr std::string_view management_capability = "urn:stalwart:jmap";

// The capability list of every management request, in this order.
[[nodiscard]] std::vector<std::string> management_using();

// One method call: [name, arguments, call id].
[[nodiscard]] JsonArray invocation(std::string_view name, JsonObject arguments,
                                   std::string_view call_id);

// The back-reference to the ids of an earlier call of the same request:
// {"name": method, "path": "/ids", "resultOf": call id}.
[[nodiscard]] JsonObject ids_of(std::string_view call_id, std::string_view method);

// One management request with these calls (`Session::call_using` with
// `management_using`). Fails as `Session::call_using` does.
[[nodiscard]] Task<Result<Json>> management_request(const Session& session, JsonArray calls);

// One management request whose call `decisive` decides whether the user may
// do this at all: the whole response, or the failure that ends the request
// (the 403 of `refusal` when the mail server refused that call, its own
// text dropped; `Failure::backend` when the request failed).
[[nodiscard]] Task<Outcome<Json>> decided_request(const Session& session, JsonArray calls,
                                                  std::string_view decisive,
                                                  std::string_view refusal);

// The arguments of the "error" response under `call_id`: the first entry of
// "methodResponses" that is an array of at least three elements whose third
// is that call id decides; nullptr when it is not an "error" response, when
// no entry carries the call id, or when "methodResponses" is not an array.
[[nodiscard]] const Json* error_response(const Json& response, std::string_view call_id);

// The mail server's refusal of the call `call_id` in words: the error's
// "type" (a string, else "error"), followed by ": " and its "description"
// when that is a non-empty string; nothing when the call was not refused
// (see `error_response`). The text is for the operator, never the browser.
[[nodiscard]] std::optional<std::string> check_jmap_err(const Json& response,
                                                        std::string_view call_id);

// One change of the organization: a single /set call, alone in its
// management request, whose success the mail server must confirm for `id`.
struct Change {
    enum class Kind { update, destroy };

    std::string_view method;   // "x:Account/set"
    std::string_view call_id;  // "upd_acc"
    JsonObject arguments;
    Kind kind;
    std::string_view id;        // the id that the answer must list as changed
    std::string_view refusal;   // the 403 text when the mail server refuses the call
    std::string_view rejected;  // the internal error when it does not confirm the change
    std::string_view event;     // the audit event of a confirmed change
    std::string detail;         // and its detail
};

// A change counts only when the mail server confirms it. For the arguments
// of the /set response: "notUpdated" (update) or "notDestroyed" (destroy)
// holding any entry fails with `rejected`; otherwise `id` must be a member of
// the "updated" object, or a string element of the "destroyed" array, else
// it fails with `rejected` followed by " (not confirmed)".
[[nodiscard]] Result<void> confirm_change(const Json& arguments, Change::Kind kind,
                                          std::string_view id, std::string_view rejected);

// Sends the change with a fresh session of `app`. A refused call is the 403
// of `change.refusal` (the server's text is dropped); a failed session or
// request, a missing or misnamed response and an unconfirmed change are
// `Failure::backend`. Only a confirmed change records its audit event.
[[nodiscard]] Task<Outcome<void>> send_change(const App& app, Change change);

// The signed-in user of a gated request; nothing when the boundary put none
// in (the handler then answers `sign_in_refusal`).
[[nodiscard]] std::shared_ptr<const App> signed_in_app(const Request& request);
[[nodiscard]] Answer sign_in_refusal();

}  // namespace keldmarch_mail::admin
