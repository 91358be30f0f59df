/*
 * Turns each event into a JSON record that goes two ways: into a bounded in-memory ring and, as
 * one line, to standard error. audit_event feeds both, and recent_audit_events reads back the ring
 * alone.
 */
#include "core/audit.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>

#include "core/guarded.hpp"

namespace keldmarch_mail::tenant {
namespace {

constexpr std::size_t ring_capacity = 100;

// The process-wide ring, created on first use. Its lock is the innermost lock.
Guarded<std::deque<JsonObject>>& audit_ring() {
    static Guarded<std::deque<JsonObject>> ring("audit lock");
    return ring;
}

std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// One write(2) per record, so concurrent records never interleave within a line.
void write_line(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            // A signal came before any byte was written, so the same bytes are tried again; any
            // other error drops the rest of the line.
            if (errno == EINTR) continue;
            return;
        }
        // After a short write, say 120 of 200 bytes, the loop goes on with the remaining 80.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void audit_event(std::string_view event, std::string_view outcome, std::string_view detail) {
    JsonObject record;
    record.reserve(5);
    record["component"] = "keldmarch-mail-gateway";
    record["detail"] = detail;
    record["event"] = event;
    record["outcome"] = outcome;
    record["ts"] = unix_seconds();

    // Serialized first, because the record is moved into the ring below.
    std::string line = write_json(record);
    line.push_back('\n');

    auto& ring = audit_ring();
    if (!ring.poisoned()) {
        try {
            ring.with([&](std::deque<JsonObject>& records) {
                // The 101st record pushes out the first, so the size never passes ring_capacity.
                if (records.size() >= ring_capacity) records.pop_front();
                records.push_back(std::move(record));
            });
        } catch (...) {
            // A poisoned ring only stops the keeping in memory.
        }
    }
    // Written after the ring's lock is released, so a slow standard error does not block other
    // threads at the ring.
    write_line(line);
}

std::vector<JsonObject> recent_audit_events() {
    auto& ring = audit_ring();
    try {
        return ring.with([](const std::deque<JsonObject>& records) {
            return std::vector<JsonObject>(records.begin(), records.end());
        });
    } catch (...) {
        return {};
    }
}

}  // namespace keldmarch_mail::tenant
