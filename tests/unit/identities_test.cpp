/*
 * Checks how sender_identities turns the reply to an Identity/get call into the list of addresses
 * a user may send from. The helper answer wraps a list in a full reply, identities runs the
 * function with a fixed login and writes the result as JSON text, and the tests compare that text
 * or the ids in it. They cover the members of an entry, the filter by address and domain, the
 * order, and the single substitute entry given when there is nothing to offer.
 */
#include "mail/identities.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

using namespace keldmarch_mail;

namespace {

constexpr std::string_view login = "Me@Example.com";
constexpr std::optional<std::string_view> domain = "example.com";

// The list is pasted in as raw JSON, so it must be a complete value. The trailing "i" is the call
// id; a reply with another id is treated as a failure further down.
Result<Json> answer(const std::string& list) {
    return boost::json::parse(R"({"methodResponses":[["Identity/get",{"accountId":"A","list":)" +
                              list + R"(},"i"]]})");
}

std::string identities(const Result<Json>& reply,
                       std::optional<std::string_view> org_domain = domain) {
    return write_json(sender_identities(reply, org_domain, login));
}

// The two substitutes differ in one member: primary is there only when the server did answer but
// left no usable identity. After a failed call it is absent, so the two situations can be told
// apart.
const std::string failure_substitute = R"([{"email":"Me@Example.com","id":"","name":""}])";
const std::string empty_substitute =
    R"([{"email":"Me@Example.com","id":"","name":"","primary":true}])";

}  // namespace

// An id or name that isn't a string, such as 7 or null, becomes an empty string and the entry is
// kept. Members outside the four, here x, are dropped.
TEST(SenderIdentities, BuildsMembersWithDefaults) {
    EXPECT_EQ(identities(answer(R"([{"id":"i1","email":"me@example.com","name":"Me","x":1},
                                    {"id":7,"email":"other@example.com","name":null}])")),
              R"([{"email":"me@example.com","id":"i1","name":"Me","primary":true},)"
              R"({"email":"other@example.com","id":"","name":"","primary":false}])");
}

TEST(SenderIdentities, FiltersByAddressAndDomain) {
    const std::string list = R"([
        {"id":"1","email":"a@example.com"},
        {"id":"2","email":"b@other.org"},
        {"id":"3","email":"c@EXAMPLE.COM"},
        {"id":"4","email":"no-at-sign"},
        {"id":"5","email":"d@bad_domain.com"},
        {"id":"6","email":"e@sub.example.com"},
        {"id":"7","email":" f@example.com"},
        {"id":"8"},
        {"id":"9","email":42},
        "junk"])";
    auto ids = [](const JsonArray& out) {
        std::string s;
        for (const auto& o : out) s += std::string(o.at("id").as_string()) + ",";
        return s;
    };
    // The domain is compared without regard to case and as a whole, so 3 passes and the subdomain
    // of 6 does not. Entries 4, 5 and 7 to 10 have no valid address and stay out in both calls; 2
    // and 6 fail only on the domain.
    EXPECT_EQ(ids(sender_identities(answer(list), domain, login)), "1,3,");
    // Without an organization domain every valid address is offered.
    EXPECT_EQ(ids(sender_identities(answer(list), std::nullopt, login)), "1,2,3,6,");
}

// Within the primary and the other entries the order is by bytes, capitals before small letters:
// ME before me, B before a. The at sign sorts before letters, which puts a@ ahead of ab@. Equal
// addresses keep their order in the reply, so me2 precedes me3.
TEST(SenderIdentities, OrdersPrimaryFirstThenByExactAddress) {
    EXPECT_EQ(identities(answer(R"([
        {"id":"b","email":"b@example.com"},
        {"id":"B","email":"B@example.com"},
        {"id":"a","email":"a@example.com"},
        {"id":"ab","email":"ab@example.com"},
        {"id":"me2","email":"ME@example.com","name":"second"},
        {"id":"me1","email":"me@example.com","name":"first"},
        {"id":"me3","email":"ME@example.com","name":"third"}])")),
              R"([{"email":"ME@example.com","id":"me2","name":"second","primary":true},)"
              R"({"email":"ME@example.com","id":"me3","name":"third","primary":true},)"
              R"({"email":"me@example.com","id":"me1","name":"first","primary":true},)"
              R"({"email":"B@example.com","id":"B","name":"","primary":false},)"
              R"({"email":"a@example.com","id":"a","name":"","primary":false},)"
              R"({"email":"ab@example.com","id":"ab","name":"","primary":false},)"
              R"({"email":"b@example.com","id":"b","name":"","primary":false}])");
}

TEST(SenderIdentities, SubstitutesWhenNothingCanBeOffered) {
    // The first two replies are well formed but offer nothing. The rest count as failures: a
    // transport error, a method error, a foreign call id, another method's answer, a list that is
    // an object, and no list at all.
    const std::pair<Result<Json>, std::string> cases[] = {
        {answer("[]"), empty_substitute},
        {answer(R"([{"email":"x@other.org"},{"email":"bad"}])"), empty_substitute},
        {std::unexpected(Error("HTTP status 403")), failure_substitute},
        {boost::json::parse(R"({"methodResponses":[["error",{"type":"forbidden"},"i"]]})"),
         failure_substitute},
        {boost::json::parse(R"({"methodResponses":[["Identity/get",{"list":[]},"x"]]})"),
         failure_substitute},
        {boost::json::parse(R"({"methodResponses":[["Mailbox/get",{"list":[]},"i"]]})"),
         failure_substitute},
        {boost::json::parse(R"({"methodResponses":[["Identity/get",{"list":{}},"i"]]})"),
         failure_substitute},
        {boost::json::parse(R"({"methodResponses":[["Identity/get",{},"i"]]})"),
         failure_substitute},
    };
    for (const auto& [reply, expected] : cases) EXPECT_EQ(identities(reply), expected);
}
