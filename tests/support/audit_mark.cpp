/*
 * Writes a numbered marker into the shared audit log and reads back what follows it.
 */
#include "support/audit_mark.hpp"

#include <atomic>

#include "core/audit.hpp"

namespace keldmarch_test {

void AuditMark::set() {
    // Shared by all AuditMark objects, so no two markers in a process carry the same detail.
    static std::atomic<int> marks = 0;
    mark_ = "mark-" + std::to_string(++marks);
    keldmarch_mail::tenant::audit_event("test.mark", "-", mark_);
}

std::vector<std::string> AuditMark::since() const {
    std::vector<std::string> out;
    for (const auto& record : keldmarch_mail::tenant::recent_audit_events()) {
        const std::string detail(record.at("detail").as_string());
        if (record.at("event").as_string() == "test.mark" && detail == mark_) {
            // Drops everything older; another object's marker fails the comparison and is listed
            // like any record.
            out.clear();
            continue;
        }
        out.push_back(std::string(record.at("event").as_string()) + "/" +
                      std::string(record.at("outcome").as_string()) + "/" + detail);
    }
    return out;
}

}  // namespace keldmarch_test
