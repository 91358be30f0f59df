#pragma once
// A gateway state built the way start-up builds it, from an environment and
// the values that start-up reads before the gateway settings, for suites that
// drive the state or its handlers directly (without a listener).
#include <memory>
#include <string>
#include <vector>

#include "startup/config.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail::testing_support {

inline Result<std::shared_ptr<tenant::Gateway>> gateway_from_env(
    std::shared_ptr<UpstreamClient> http_client, boost::urls::url jmap_url,
    std::string listen_address, std::vector<std::string> allowed_to, AttachmentLimits limits,
    const Env& env, std::shared_ptr<const Clock> clock = steady_clock()) {
    auto settings = read_gateway_settings(env, std::move(jmap_url), listen_address,
                                          std::move(allowed_to), limits);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return tenant::Gateway::create(std::move(*settings), std::move(http_client), std::move(clock));
}

}  // namespace keldmarch_mail::testing_support
