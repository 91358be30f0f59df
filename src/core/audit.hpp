#pragma once
// The audit log: one JSON record per line on standard error, the last 100
// records kept in memory for the account list of the administrators.
//
// Record: {"component":"keldmarch-mail-gateway","detail":...,"event":...,
//          "outcome":...,"ts":<whole seconds since the epoch>}
//
// The ring's lock is the innermost lock of the process: callers may hold the
// session, login or OAuth lock while they record an event.
//
// Every layer records events, so the log sits at the bottom; its two
// functions keep the names by which the whole gateway knows them,
// `tenant::audit_event` and `tenant::recent_audit_events`.
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace keldmarch_mail::tenant {

// Records one event. Never fails towards the caller; a poisoned ring is
// skipped while the line still goes to standard error.
void audit_event(std::string_view event, std::string_view outcome, std::string_view detail);

// The ring's records, oldest first (at most 100); empty once its lock is poisoned.
std::vector<JsonObject> recent_audit_events();

}  // namespace keldmarch_mail::tenant
