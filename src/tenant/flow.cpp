/*
 * Sweeps and redeems started sign-ins, each under the table's lock and with the same expiry test.
 */
#include "tenant/flow.hpp"

namespace keldmarch_mail::tenant {

void Flow::prune() {
    pending.with([&](PendingTable& table) {
        std::erase_if(table,
                      [&](const auto& entry) { return clock->now() >= entry.second.expires; });
    });
}

std::optional<Pending> Flow::take(std::string_view state) {
    return pending.with([&](PendingTable& table) -> std::optional<Pending> {
        // The key is copied into a std::string because the table's default hash accepts no view.
        auto node = table.extract(std::string(state));
        if (node.empty()) return std::nullopt;
        if (clock->now() >= node.mapped().expires) return std::nullopt;  // wiped with the node
        return std::move(node.mapped());
    });
}

}  // namespace keldmarch_mail::tenant
