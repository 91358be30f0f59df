/*
 * Serves management calls from six in-memory collections and one directory flag. `install` binds
 * each served name to `answer`, which checks refusals first, then the arguments, and then picks a
 * collection by the type in the name and an operation by the verb. A query leaves its ids under
 * its call id, and a later get can take them from there, so that query must be answered first. The
 * public members take `lock_` themselves, while the private helpers expect it to be held already.
 * `seed` builds its new contents before it locks, so bad input changes nothing.
 */
#include "support/fake_management_store.hpp"

#include <stdexcept>

namespace keldmarch_test {
namespace {

Json error(std::string_view type) {
    return JsonObject{{"type", type}};
}

// A missing member, a value that is not a string and an empty string all give "", so callers can
// compare the result without checking the type first.
std::string text(const Json* value) {
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

const Json* member(const JsonObject& object, std::string_view name) {
    return object.if_contains(name);
}

// True only for a boolean true: a missing member, the number 1 or the text "true" counts as false.
bool flag(const JsonObject& object, std::string_view name) {
    const auto* value = member(object, name);
    return value && value->is_bool() && value->get_bool();
}

}  // namespace

// `install` and `refuse_all` both walk this list. A new name also needs its type prefix in
// `collection`, which otherwise falls back to the queue, and a verb that `answer` knows, since
// anything but query and get is run as a set.
const std::vector<std::string>& FakeManagementStore::methods() {
    static const std::vector<std::string> names{
        "x:Account/query",     "x:Account/get",         "x:Account/set",
        "x:Domain/query",      "x:Domain/get",          "x:QueuedMessage/query",
        "x:QueuedMessage/get", "x:QueuedMessage/set",   "x:Sharing/get",
        "x:Sharing/set",       "x:DkimSignature/query", "x:DkimSignature/get",
        "x:Certificate/query", "x:OAuthClient/query"};
    return names;
}

// The handlers read the live collections, so objects and refusals added after this call are served
// too.
void FakeManagementStore::install(FakeMailServer& server) {
    for (const auto& name : methods()) {
        server.on_method_responses(name,
                                   [this, name](const Json& arguments, const std::string& call_id) {
                                       return answer(name, arguments, call_id);
                                   });
    }
}

std::string FakeManagementStore::add_domain(std::string name, std::string description) {
    std::lock_guard guard(lock_);
    return add(domains_,
               JsonObject{{"name", std::move(name)}, {"description", std::move(description)}});
}

// Stored as given, without the checks of `creation_error`, so a test can set up an account that
// x:Account/set would refuse, such as one in an unknown domain.
std::string FakeManagementStore::add_account(JsonObject account) {
    std::lock_guard guard(lock_);
    return add(accounts_, std::move(account));
}

std::string FakeManagementStore::add_queued(JsonObject message) {
    std::lock_guard guard(lock_);
    return add(queue_, std::move(message));
}

std::string FakeManagementStore::add_dkim_signature(JsonObject signature) {
    std::lock_guard guard(lock_);
    return add(dkim_, std::move(signature));
}

std::string FakeManagementStore::add_certificate(JsonObject certificate) {
    std::lock_guard guard(lock_);
    return add(certificates_, std::move(certificate));
}

std::string FakeManagementStore::add_oauth_client(JsonObject client) {
    std::lock_guard guard(lock_);
    return add(oauth_clients_, std::move(client));
}

void FakeManagementStore::set_directory_queries(bool allowed) {
    std::lock_guard guard(lock_);
    directory_queries_ = allowed;
}

void FakeManagementStore::seed(const Json& contents) {
    const auto* in = contents.if_object();
    if (!in) throw std::invalid_argument("the management contents are not an object");
    // Copies one named list out of the input and touches no member, so it may throw without harm
    // to the stored objects.
    const auto objects = [&](std::string_view name) {
        std::vector<JsonObject> out;
        const auto* list = member(*in, name);
        if (!list) return out;
        if (!list->is_array())
            throw std::invalid_argument("\"" + std::string(name) + "\" is not a list");
        for (const auto& entry : list->get_array()) {
            if (!entry.is_object())
                throw std::invalid_argument("an entry of \"" + std::string(name) +
                                            "\" is not an object");
            out.push_back(entry.get_object());
        }
        return out;
    };
    auto domains = objects("domains");
    auto accounts = objects("accounts");
    auto queued = objects("queued");
    auto dkim = objects("dkimSignatures");
    auto certificates = objects("certificates");
    auto oauth_clients = objects("oauthClients");
    bool directory = true;
    if (const auto* flag = member(*in, "directoryQueries")) {
        if (!flag->is_bool()) throw std::invalid_argument("\"directoryQueries\" is not a boolean");
        directory = flag->get_bool();
    }

    // Taken only after the last check that throws `std::invalid_argument`, and held over all the
    // refills, so a call from the server's thread sees either the old contents or the new ones,
    // not a mixture.
    std::lock_guard guard(lock_);
    const auto refill = [](Collection& c, std::vector<JsonObject> list) {
        c.objects.clear();
        // Restarts the numbering, so the first object without its own id gets number 1 again, such
        // as "A1", unless that id is already taken.
        c.next = 1;
        for (auto& object : list) add(c, std::move(object));
    };
    refill(domains_, std::move(domains));
    refill(accounts_, std::move(accounts));
    refill(queue_, std::move(queued));
    refill(dkim_, std::move(dkim));
    refill(certificates_, std::move(certificates));
    refill(oauth_clients_, std::move(oauth_clients));
    directory_queries_ = directory;
    refusals_.clear();
    // A "#ids" reference to a query answered before the seeding must not bring back old ids; it
    // now gets invalidResultReference.
    results_.clear();
}

// The id counters are not part of the result. If "A1" and "A3" are left and the result is seeded
// again, the next generated account id is "A2", the first free one.
Json FakeManagementStore::contents() const {
    std::lock_guard guard(lock_);
    const auto list = [](const Collection& c) {
        JsonArray out;
        for (const auto& object : c.objects) out.push_back(object);
        return out;
    };
    return JsonObject{{"domains", list(domains_)},
                      {"accounts", list(accounts_)},
                      {"queued", list(queue_)},
                      {"dkimSignatures", list(dkim_)},
                      {"certificates", list(certificates_)},
                      {"oauthClients", list(oauth_clients_)},
                      {"directoryQueries", directory_queries_}};
}

// Gives a copy, which stays valid when another thread changes or destroys the account after the
// lock is released.
std::optional<JsonObject> FakeManagementStore::account(std::string_view id) const {
    std::lock_guard guard(lock_);
    const auto* found = find(accounts_, id);
    if (!found) return std::nullopt;
    return *found;
}

std::vector<JsonObject> FakeManagementStore::accounts() const {
    std::lock_guard guard(lock_);
    return accounts_.objects;
}

// Credentials are an object keyed by position, not an array: {"credentials": {"0": {"secret":
// "..."}}}. Any step that is missing or has another type gives nullopt.
std::optional<std::string> FakeManagementStore::password_of(std::string_view id) const {
    std::lock_guard guard(lock_);
    const auto* found = find(accounts_, id);
    const auto* credentials = found ? member(*found, "credentials") : nullptr;
    const auto* first =
        credentials && credentials->is_object() ? member(credentials->get_object(), "0") : nullptr;
    if (!first || !first->is_object()) return std::nullopt;
    const auto* secret = member(first->get_object(), "secret");
    if (!secret || !secret->is_string()) return std::nullopt;
    return std::string(secret->get_string());
}

bool FakeManagementStore::queued(std::string_view id) const {
    std::lock_guard guard(lock_);
    return find(queue_, id) != nullptr;
}

bool FakeManagementStore::directory_queries() const {
    std::lock_guard guard(lock_);
    return directory_queries_;
}

// A second refusal of the same method replaces the first. It may be set before or after `install`,
// since `answer` looks it up on each call.
void FakeManagementStore::refuse(std::string method, std::string type, std::string description) {
    std::lock_guard guard(lock_);
    refusals_[std::move(method)] = {std::move(type), std::move(description)};
}

void FakeManagementStore::allow(const std::string& method) {
    std::lock_guard guard(lock_);
    refusals_.erase(method);
}

// `refuse` takes the lock for each name, so it must not be held here: the mutex is not recursive.
// A call served in the middle of the loop may therefore still find its method allowed.
void FakeManagementStore::refuse_all(std::string type, std::string description) {
    for (const auto& name : methods()) refuse(name, type, description);
}

JsonArray FakeManagementStore::answer(const std::string& method, const Json& arguments,
                                      const std::string& call_id) {
    // Held for the whole call, so a set is seen complete or not at all. The helpers called below
    // must not use the public members, which would lock again.
    std::lock_guard guard(lock_);
    auto respond = [&](Json args) {
        return JsonArray{JsonArray{method, std::move(args), call_id}};
    };
    auto refuse_with = [&](Json args) {
        return JsonArray{JsonArray{"error", std::move(args), call_id}};
    };
    // Comes before the argument checks: a refused method gives its refusal even when the call also
    // carries "accountId".
    if (auto it = refusals_.find(method); it != refusals_.end()) {
        JsonObject args{{"type", it->second.type}};
        if (!it->second.description.empty()) args["description"] = it->second.description;
        return refuse_with(std::move(args));
    }
    const auto* args = arguments.if_object();
    if (!args || args->contains("accountId")) return refuse_with(error("invalidArguments"));

    // Sharing is a single flag without a collection, so both its methods must be handled before
    // `collection`, which would give the queue for them.
    if (method == "x:Sharing/get") return respond(sharing_get());
    if (method == "x:Sharing/set") return respond(sharing_set(*args));
    Collection* c = collection(method);
    // The part after the slash: "x:Account/query" has it at index 9, so the verb starts at 10 and
    // is "query".
    const std::string_view verb = std::string_view(method).substr(method.find('/') + 1);
    if (verb == "query") return respond(query(*c, method, *args, call_id));
    if (verb == "get") {
        Json got = get(*c, *args);
        // Null is how `get` reports a back-reference that it could not resolve; a get that
        // succeeds gives an object, even when nothing was found.
        if (got.is_null()) return refuse_with(error("invalidResultReference"));
        return respond(std::move(got));
    }
    return respond(set(*c, *args));
}

// The slash in each prefix makes the whole type name match. The queue is the fallback, not a
// checked case.
FakeManagementStore::Collection* FakeManagementStore::collection(std::string_view method) {
    if (method.starts_with("x:Account/")) return &accounts_;
    if (method.starts_with("x:Domain/")) return &domains_;
    if (method.starts_with("x:DkimSignature/")) return &dkim_;
    if (method.starts_with("x:Certificate/")) return &certificates_;
    if (method.starts_with("x:OAuthClient/")) return &oauth_clients_;
    return &queue_;
}

// Reads only "limit" and "calculateTotal"; a filter, sort or position in the call has no effect on
// the answer.
Json FakeManagementStore::query(Collection& c, const std::string& method, const JsonObject& args,
                                const std::string& call_id) {
    std::size_t limit = c.objects.size();
    // The limit can only lower the count, which keeps the loop below in range: of 5 objects, a
    // limit of 2 gives the first 2 ids and a limit of 10 gives all 5.
    if (const auto* l = member(args, "limit"); l && l->is_number())
        limit = std::min<std::size_t>(limit, l->to_number<std::size_t>());
    JsonArray ids;
    for (std::size_t i = 0; i < limit; ++i) ids.push_back(c.objects[i].at("id"));
    // Copied before `ids` is moved into the answer. The key is the call id alone, so a later query
    // under the same call id replaces this entry, even when it is for another type.
    results_[call_id] = {method, ids};
    JsonObject out{{"ids", std::move(ids)}, {"position", 0}, {"queryState", "q1"}};
    // Counts the whole collection, not the ids returned: 5 objects with a limit of 2 give a total
    // of 5.
    if (flag(args, "calculateTotal")) out["total"] = c.objects.size();
    return out;
}

// Null when a back-reference cannot be resolved.
Json FakeManagementStore::get(Collection& c, const JsonObject& args) {
    // Unset means every object, while an empty list means none, so a back-reference to a query
    // without results gives an empty "list".
    std::optional<JsonArray> ids;
    // An "ids" array wins over "#ids". An "ids" of null is not an array, so it falls through to
    // the reference or, without one, to every object.
    if (const auto* given = member(args, "ids"); given && given->is_array()) {
        ids = given->get_array();
    } else if (const auto* ref = member(args, "#ids"); ref && ref->is_object()) {
        const auto& r = ref->get_object();
        auto it = results_.find(text(member(r, "resultOf")));
        // The method name must match as well, so a reference that names x:Domain/query fails if
        // the call id belongs to an x:Account/query.
        if (it == results_.end() || it->second.first != text(member(r, "name")) ||
            text(member(r, "path")) != "/ids")
            return nullptr;
        ids = it->second.second;
    }
    std::optional<std::set<std::string>> properties;
    if (const auto* p = member(args, "properties"); p && p->is_array()) {
        properties.emplace();
        for (const auto& name : p->get_array()) properties->insert(text(&name));
        properties->insert("id");
    }
    auto shown = [&](const JsonObject& object) {
        JsonObject out;
        for (const auto& m : object) {
            const std::string name(m.key());
            // Tested apart from `properties`, so a hidden member stays out even when the call asks
            // for it by name.
            if (c.hidden.contains(name)) continue;
            if (properties && !properties->contains(name)) continue;
            out[m.key()] = m.value();
        }
        return out;
    };
    JsonArray list, not_found;
    if (!ids) {
        for (const auto& object : c.objects) list.push_back(shown(object));
    } else {
        // Keeps the order of the request, and an id that is asked for twice is listed twice.
        for (const auto& id : *ids) {
            if (const auto* found = find(c, text(&id))) {
                list.push_back(shown(*found));
            } else {
                not_found.push_back(id);
            }
        }
    }
    return JsonObject{
        {"list", std::move(list)}, {"notFound", std::move(not_found)}, {"state", "s1"}};
}

// Gives the error type that stops a creation, or nullopt to let it through.
std::optional<std::string> FakeManagementStore::creation_error(const Collection& c,
                                                               const JsonObject& object) const {
    // Compares addresses, so callers must pass the member `accounts_` itself; a copy of it would
    // skip the checks.
    if (&c != &accounts_) return std::nullopt;
    const auto* name = member(object, "name");
    const std::string domain = text(member(object, "domainId"));
    if (!name || !name->is_string() || !find(domains_, domain)) return "invalidProperties";
    // Names are compared exactly and within one domain: "alice" may exist in both D1 and D2, but
    // not twice in D1.
    for (const auto& existing : c.objects)
        if (text(member(existing, "domainId")) == domain && existing.at("name") == *name)
            return "alreadyExists";
    return std::nullopt;
}

Json FakeManagementStore::set(Collection& c, const JsonObject& args) {
    // The states are fixed strings, not counters, so they don't show whether anything changed.
    JsonObject out{{"newState", "s2"}, {"oldState", "s1"}};
    if (const auto* create = member(args, "create"); create && create->is_object()) {
        JsonObject created, not_created;
        // Each object is stored before the next is checked, so two creations of "alice" in D1 in
        // one call give one created and one alreadyExists.
        for (const auto& [creation_id, value] : create->get_object()) {
            const auto* object = value.if_object();
            std::optional<std::string> problem =
                object ? creation_error(c, *object)
                       : std::optional<std::string>("invalidProperties");
            if (problem) {
                not_created[creation_id] = error(*problem);
                continue;
            }
            created[creation_id] = JsonObject{{"id", add(c, *object)}};
        }
        out["created"] = std::move(created);
        out["notCreated"] = std::move(not_created);
    }
    if (const auto* update = member(args, "update"); update && update->is_object()) {
        JsonObject updated, not_updated;
        for (const auto& [id, patch] : update->get_object()) {
            // Points into the collection's vector, which holds because this loop neither adds nor
            // removes objects.
            JsonObject* object = find(c, id);
            if (!object || !patch.is_object()) {
                not_updated[id] = error(object ? "invalidPatch" : "notFound");
                continue;
            }
            // Keys are taken as plain member names, not as paths, and a value replaces the whole
            // stored member. The checks of `creation_error` are not run on the result.
            for (const auto& m : patch.get_object()) (*object)[m.key()] = m.value();
            updated[id] = nullptr;
        }
        out["updated"] = std::move(updated);
        out["notUpdated"] = std::move(not_updated);
    }
    // Runs after the creations and updates, so it sees their results. An id listed twice is
    // destroyed once and then reported as notFound.
    if (const auto* destroy = member(args, "destroy"); destroy && destroy->is_array()) {
        JsonArray destroyed;
        JsonObject not_destroyed;
        for (const auto& id : destroy->get_array()) {
            const std::string key = text(&id);
            auto it = std::find_if(c.objects.begin(), c.objects.end(), [&](const JsonObject& o) {
                return text(member(o, "id")) == key;
            });
            if (it == c.objects.end()) {
                not_destroyed[key] = error("notFound");
                continue;
            }
            // Keeps the order of the remaining objects. The id counter does not go back, so a
            // destroyed "A2" is not handed out again until the store is seeded anew.
            c.objects.erase(it);
            destroyed.push_back(id);
        }
        out["destroyed"] = std::move(destroyed);
        out["notDestroyed"] = std::move(not_destroyed);
    }
    return out;
}

Json FakeManagementStore::sharing_get() {
    return JsonObject{
        {"list",
         JsonArray{JsonObject{{"id", "singleton"}, {"allowDirectoryQueries", directory_queries_}}}},
        {"notFound", JsonArray{}},
        {"state", "s1"}};
}

// Reads only "update", and gives both result maps even when they are empty, unlike `set`, which
// adds a pair only for an argument that was sent.
Json FakeManagementStore::sharing_set(const JsonObject& args) {
    JsonObject updated, not_updated;
    if (const auto* update = member(args, "update"); update && update->is_object()) {
        for (const auto& [id, patch] : update->get_object()) {
            const auto* allowed =
                patch.is_object() ? member(patch.get_object(), "allowDirectoryQueries") : nullptr;
            // A wrong id is notFound whatever its patch holds; the right id with the flag missing
            // or not a boolean is invalidPatch.
            if (id != "singleton" || !allowed || !allowed->is_bool()) {
                not_updated[id] = error(id == "singleton" ? "invalidPatch" : "notFound");
                continue;
            }
            directory_queries_ = allowed->get_bool();
            updated[id] = nullptr;
        }
    }
    return JsonObject{{"newState", "s2"},
                      {"oldState", "s1"},
                      {"updated", std::move(updated)},
                      {"notUpdated", std::move(not_updated)}};
}

// The pointer leads into the vector, so use it before the next `add` or erase on this collection.
JsonObject* FakeManagementStore::find(Collection& c, std::string_view id) {
    for (auto& object : c.objects)
        if (text(member(object, "id")) == id) return &object;
    return nullptr;
}

const JsonObject* FakeManagementStore::find(const Collection& c, std::string_view id) {
    for (const auto& object : c.objects)
        if (text(member(object, "id")) == id) return &object;
    return nullptr;
}

// Expects the lock to be held by the caller, and returns the id under which the object was stored.
std::string FakeManagementStore::add(Collection& c, JsonObject object) {
    std::string id = text(member(object, "id"));
    if (id.empty()) {
        // Skips ids that seeded objects brought along: with "D1" already stored and the counter at
        // 1, the loop tries "D1", finds it taken and settles on "D2".
        do id = c.prefix + std::to_string(c.next++);
        while (find(c, id));
    }
    // Written back for generated ids, and also replaces an "id" that was not a string, so that
    // `find` and `query` can rely on it.
    object["id"] = id;
    c.objects.push_back(std::move(object));
    return id;
}

}  // namespace keldmarch_test
