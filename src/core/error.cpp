/*
 * Renders an error's message chain as text, on one line or indented over several.
 */
#include "core/error.hpp"

namespace keldmarch_mail {

std::string Error::joined(std::string_view separator) const {
    std::string out;
    for (const auto& m : chain_) {
        if (!out.empty()) out += separator;
        out += m;
    }
    return out;
}

std::string Error::describe() const {
    // front() is valid because the constructor stores one message and context() only adds more.
    std::string out = chain_.front();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            out += "\n    ";
            out += chain_[i];
        }
    }
    return out;
}

}  // namespace keldmarch_mail
