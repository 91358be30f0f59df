#pragma once
// The route table of the gateway, behind the request boundary.
#include <memory>

#include "core/http/router.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {

// Every route of the gateway, in registration order, each handler given the
// shared gateway state.
[[nodiscard]] std::shared_ptr<const Router> build_routes(std::shared_ptr<tenant::Gateway> state);

// The top-level handler for the HTTP server: the request boundary outermost,
// then the routes.
[[nodiscard]] std::function<Task<Answer>(Request&)> gateway_handler(
    std::shared_ptr<tenant::Gateway> state, std::shared_ptr<const Router> routes);

}  // namespace keldmarch_mail
