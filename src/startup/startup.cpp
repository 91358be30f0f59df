/*
 * Runs the program in one of two modes: a health check that queries a gateway already running on
 * this machine, or the gateway itself. For serving, build_gateway reads the configuration, creates
 * the upstream client and the shared gateway state, starts the periodic sweep and binds the
 * server; serve then announces the address and waits on the server. Request handlers share
 * ownership of the state, while the sweep holds only a weak reference. Failures travel up as
 * Result values to the caller of run_startup.
 */
#include "startup/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/audit.hpp"
#include "core/env.hpp"
#include "core/http/server.hpp"
#include "core/http/timer.hpp"
#include "core/http/upstream_client.hpp"
#include "startup/config.hpp"
#include "startup/open_browser.hpp"
#include "startup/routes.hpp"
#include "tenant/gateway.hpp"

namespace keldmarch_mail {
namespace {

// Bodies held at once, over all connections: two of the largest a request may
// send (saturating), so that two full compose forms are read side by side and
// a third waits for one of them.
constexpr std::uint64_t body_memory_limit(std::uint64_t body_limit) {
    constexpr std::uint64_t most = ~std::uint64_t{0};
    // Testing against half the maximum first avoids the wrap-around that doubling a larger limit
    // would cause.
    return body_limit > most / 2 ? most : 2 * body_limit;
}

// Connections open at once; beyond, new ones wait in the listener's queue.
constexpr unsigned max_connections = 1000;

bool has_arg(const std::vector<std::string>& args, std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
}

Task<Result<void>> healthcheck(const Env& env) {
    auto port = read_port(env);
    if (!port) co_return pass_up(port);
    UpstreamClient::Options options;
    // Bounds the wait, so that a gateway that accepts the connection but does not answer counts as
    // a failure.
    options.timeout = std::chrono::seconds(3);
    auto client = UpstreamClient::create(std::move(options));
    if (!client) co_return pass_up(client);
    UpstreamRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(*port) + "/healthz";
    auto response = co_await (*client)->send(std::move(request));
    if (!response) co_return pass_up(response);
    if (response->status == 204) co_return Result<void>{};
    std::string status = std::to_string(response->status);
    if (auto reason = reason_phrase(response->status); !reason.empty()) {
        status += ' ';
        status += reason;
    }
    co_return std::unexpected(Error("healthcheck returned " + status));
}

// Every 15 seconds, sweeps expired sessions and pending sign-ons; ends when
// the gateway is gone or a sweep fails (a poisoned lock).
Task<void> prune_ticker(std::weak_ptr<tenant::Gateway> weak) {
    for (;;) {
        co_await sleep_for(std::chrono::seconds(15));
        // Taken after the sleep and released at the end of each round, so the ticker does not keep
        // the gateway alive while it waits.
        auto state = weak.lock();
        if (!state) co_return;
        try {
            state->prune();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "prune ticker stopped: %s\n", e.what());
            co_return;
        }
    }
}

Task<Result<void>> serve(Runtime& runtime, const std::vector<std::string>& args, const Env& env) {
    auto built = build_gateway(runtime, env);
    if (!built) co_return pass_up(built);

    const std::string address = "127.0.0.1:" + std::to_string(built->server->port());
    const std::string url = "http://" + address;
    tenant::audit_event("gateway.startup", "ok", "listening on " + address);
    std::printf("Mail dashboard: %s\n", url.c_str());
    std::fflush(stdout);
    // The server is bound by now, so the browser is sent to a port already held by this process.
    if (has_arg(args, "--open") || has_arg(args, "--desktop")) open_in_browser(url);

    auto served = co_await built->server->serve();
    co_return served;
}

}  // namespace

Result<ServingGateway> build_gateway(Runtime& runtime, const Env& env) {
    auto config = read_config(env);
    if (!config) return pass_up(config);
    // Set only once the configuration is accepted, and before any request can be served.
    set_serving_env(env);

    UpstreamClient::Options client_options;
    client_options.extra_roots_pem = std::move(config->extra_roots_pem);
    auto client = UpstreamClient::create(std::move(client_options));
    if (!client) return pass_up(client);

    // Must be computed before the next statement, which moves the gateway settings, limits
    // included, out of the config.
    const std::uint64_t body_limit = request_body_limit(config->gateway.limits);
    std::shared_ptr<tenant::Gateway> state =
        tenant::Gateway::create(std::move(config->gateway), std::move(*client));

    runtime.spawn(prune_ticker(state));

    HttpServer::Options server_options;
    server_options.port = config->port;
    server_options.body_limit = body_limit;
    server_options.body_memory = body_memory_limit(body_limit);
    server_options.max_connections = max_connections;
    auto server =
        HttpServer::bind(runtime, server_options, gateway_handler(state, build_routes(state)));
    if (!server) return pass_up(server);
    return ServingGateway{std::move(state), std::move(*server)};
}

// The arguments and the environment are taken by value, so they live in this coroutine's frame
// while the inner tasks use them by reference. The health check wins over every other option and
// builds no gateway.
Task<Result<void>> run_startup(Runtime& runtime, std::vector<std::string> args, Env env) {
    if (has_arg(args, "--healthcheck")) {
        auto checked = co_await healthcheck(env);
        co_return checked;
    }
    auto served = co_await serve(runtime, args, env);
    co_return served;
}

}  // namespace keldmarch_mail
