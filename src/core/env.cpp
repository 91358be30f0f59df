#include "core/env.hpp"

#include <cstdlib>

namespace keldmarch_mail {
namespace {

// TODO: replace with core/text.hpp
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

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
