#include "core/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace keldmarch_mail {
Env process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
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

}  // namespace keldmarch_mail
