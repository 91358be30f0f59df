#pragma once
// An environment lookup over a table, for start-up checks under test. Values
// are raw bytes, so a non-UTF-8 value is just a string holding such bytes.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.hpp"

namespace keldmarch_mail::testing_support {

using EnvVars = std::map<std::string, std::string, std::less<>>;

inline Env fake_env(EnvVars vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace keldmarch_mail::testing_support
