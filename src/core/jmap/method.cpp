// Looking up parts of a JMAP response.
#include "core/jmap/app.hpp"

namespace keldmarch_mail {

// The pointer returned leads into `response`, which must outlive it and stay unchanged.
Result<const Json*> method(const Json& response, std::string_view call_id, std::string_view name) {
    const auto* obj = response.if_object();
    const auto* responses = obj ? obj->if_contains("methodResponses") : nullptr;
    if (!responses || !responses->is_array()) return fail("response missing");
    for (const auto& element : responses->get_array()) {
        const auto* call = element.if_array();
        // Malformed entries are skipped, not reported. The size check also makes the indexes 0 to
        // 2 below valid.
        if (!call || call->size() < 3) continue;
        const auto* id = (*call)[2].if_string();
        if (!id || *id != call_id) continue;
        // The first response with the call id decides.
        const auto* got = (*call)[0].if_string();
        // For id "g" and name "Email/get", a first entry ["error", {}, "g"] fails here even if an
        // "Email/get" entry with "g" follows.
        if (got && *got == name) return &(*call)[1];
        return fail("mail server rejected method " + std::string(name));
    }
    return fail("method missing");
}

// A member that is null or a number fails just like an absent one. The view borrows from `value`.
Result<std::string_view> str_key(const Json& value, std::string_view name) {
    if (const auto* obj = value.if_object()) {
        if (const auto* member = obj->if_contains(name)) {
            if (const auto* s = member->if_string()) return std::string_view(s->data(), s->size());
        }
    }
    return fail("missing " + std::string(name));
}

}  // namespace keldmarch_mail
