#pragma once
// The start-up sequence: the health-check mode, or the serve mode that reads
// the configuration in its fixed order, builds the mail-server client and the
// gateway state, starts the prune ticker, binds 127.0.0.1 and serves.
#include <memory>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/http/runtime.hpp"
#include "core/http/server.hpp"
#include "core/task.hpp"

namespace keldmarch_mail {

namespace tenant {
class Gateway;
}

// A gateway built from its configuration and bound, not yet serving.
struct ServingGateway {
    std::shared_ptr<tenant::Gateway> state;
    std::unique_ptr<HttpServer> server;  // destroy before the runtime
};

// The serve mode up to the bound listener: the whole configuration in its
// order (`read_config`, whose environment then also serves the later reads of
// MAIL_DEBUG), the mail-server client, the gateway state, the prune ticker,
// and the route table behind the request boundary on 127.0.0.1.
[[nodiscard]] Result<ServingGateway> build_gateway(Runtime& runtime, const Env& env);

// Runs the mode chosen by the arguments (those after the program name). The
// health check gives success or its failure; serving gives only a failure.
[[nodiscard]] Task<Result<void>> run_startup(Runtime& runtime, std::vector<std::string> args,
                                             Env env = process_env());

}  // namespace keldmarch_mail
