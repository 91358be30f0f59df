#pragma once
// The health probes: "/healthz" (the process serves) and "/readyz" (the
// gateway is published in production mode).
#include "core/http/message.hpp"
#include "core/task.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {

// Always 204.
[[nodiscard]] Task<Answer> liveness(tenant::Gateway& state, Request& request);
// 204 when the gateway holds single sign-on settings and an organization
// domain (production mode), else 503.
[[nodiscard]] Task<Answer> readiness(tenant::Gateway& state, Request& request);

}  // namespace keldmarch_mail
