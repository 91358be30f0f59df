/*
 * Reads settings through a replaceable lookup function. env_var adds the UTF-8 check and env_text
 * drops its error, while debug_output_enabled uses the lookup that set_serving_env installed under
 * a mutex, or the process environment before that.
 */
#include "core/env.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/text.hpp"

namespace keldmarch_mail {
namespace {

struct ServingEnv {
    std::mutex mutex;
    std::shared_ptr<const Env> env;
};

ServingEnv& serving() {
    static ServingEnv instance;
    return instance;
}

}  // namespace

Env process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminating null, which a string_view does not promise.
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str())) return std::string(value);
        return std::nullopt;
    };
}

Result<std::string> env_var(const Env& env, std::string_view name) {
    auto value = env(name);
    if (!value) return fail("environment variable not found");
    if (!valid_utf8(*value)) return fail("environment variable was not valid unicode");
    return std::move(*value);
}

std::optional<std::string> env_text(const Env& env, std::string_view name) {
    auto value = env_var(env, name);
    if (!value) return std::nullopt;
    return std::move(*value);
}

bool env_present(const Env& env, std::string_view name) {
    return env(name).has_value();
}

void set_serving_env(Env env) {
    // Allocated before the lock is taken, which keeps the locked part short.
    auto installed = std::make_shared<const Env>(std::move(env));
    std::lock_guard lock(serving().mutex);
    serving().env = std::move(installed);
}

bool debug_output_enabled() {
    std::shared_ptr<const Env> env;
    {
        // Only the pointer is copied under the lock. The lookup then runs unlocked, and the shared
        // ownership keeps it alive even if another thread installs a new one meanwhile.
        std::lock_guard lock(serving().mutex);
        env = serving().env;
    }
    const std::optional<std::string> value =
        env ? (*env)("MAIL_DEBUG") : process_env()("MAIL_DEBUG");
    // An unset variable compares unequal, as do values such as "true" or "01".
    return value == std::optional<std::string>("1");
}

}  // namespace keldmarch_mail
