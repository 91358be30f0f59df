#pragma once
// The process environment as an injectable lookup, so that start-up checks can
// be run against a table in tests.
//
// A lookup gives the variable's raw bytes, or nothing when it is not set. A
// variable read "as text" must also be valid UTF-8; one that is not counts as
// absent. A variable that only has to be present is tested with `env_present`,
// whatever its bytes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace keldmarch_mail {

using Env = std::function<std::optional<std::string>(std::string_view name)>;

// getenv(3) of the running process.
[[nodiscard]] Env process_env();

// The variable as text. Fails with "environment variable not found" when it is
// not set, and "environment variable was not valid unicode" when its bytes are
// not UTF-8.
[[nodiscard]] Result<std::string> env_var(const Env& env, std::string_view name);

// The variable as text, or nothing when it is unset or not UTF-8.
[[nodiscard]] std::optional<std::string> env_text(const Env& env, std::string_view name);

// Whether the variable is set at all (an empty or non-UTF-8 value included).
[[nodiscard]] bool env_present(const Env& env, std::string_view name);

// The environment that is read again while the gateway serves: the process
// environment until start-up installs the one it was given, so that a gateway
// run against a table reads that table too. Safe from any thread.
void set_serving_env(Env env);

// Whether the operator's debug output is on: MAIL_DEBUG set to exactly "1" in
// the serving environment, looked up at every call (so it can change while
// the gateway runs).
[[nodiscard]] bool debug_output_enabled();

}  // namespace keldmarch_mail
