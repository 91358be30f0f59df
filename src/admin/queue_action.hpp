#pragma once
// POST /api/admin/queue/action: cancels one message in the mail server's
// outgoing queue with an x:QueuedMessage/set destroy (call id "qmod") that
// the mail server decides on and must confirm. "cancel" is the one action.
#include <string>

#include "core/http/message.hpp"
#include "core/task.hpp"

namespace keldmarch_mail::tenant {
class Gateway;
}

namespace keldmarch_mail::admin {

struct QueueActionInput {
    std::string id;      // the queued message, sent as received
    std::string action;  // exactly "cancel"
};

// The handler (behind the request boundary): {"cancelled": true, "id"}.
[[nodiscard]] Task<Answer> queue_action(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail::admin
