// An API answer read from its DOM finds what the tree finds.
#include "core/jmap/api_answer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/jmap/app.hpp"

namespace {

namespace km = keldmarch_mail;

// Each text is parsed both ways and searched for the same call id and method name. The two results
// must agree on success, then on the written JSON or on the error message, so neither reader can
// drift from the other unnoticed.
TEST(ApiAnswer, MethodOfTheDomIsMethodOfTheTree) {
    const std::string answers[] = {
        R"({"methodResponses":[["Email/get",{"list":[1]},"g"]]})",
        R"({"methodResponses":[["Email/query",{"ids":[]},"q"],["Email/get",{"list":[]},"g"]]})",
        // The first response with the call id decides.
        R"({"methodResponses":[["error",{"type":"serverFail"},"g"],["Email/get",{},"g"]]})",
        R"({"methodResponses":[["Email/get",{"a":1},"g"],["Email/get",{"a":2},"g"]]})",
        // Short or odd entries are passed over.
        R"({"methodResponses":[["Email/get",{}],"g",7,{"g":1},["Email/get",{"b":1},"g",4]]})",
        R"({"methodResponses":[["Email/get",{},7],[null,{},"g"]]})",
        R"({"methodResponses":[]})",
        R"({"methodResponses":[["Email/query",{},"q"]]})",
        // A repeated member counts with its last value.
        R"({"methodResponses":[],"methodResponses":[["Email/get",{"c":1},"g"]]})",
        R"({"methodResponses":[["Email/get",{"x":1,"x":2},"g"]]})",
        R"({"methodResponses":{"g":1}})",
        R"({"other":[]})",
        R"([["Email/get",{},"g"]])",
        R"("methodResponses")",
    };
    for (const auto& text : answers) {
        SCOPED_TRACE(text);
        const auto dom = km::JsonDom::parse(text);
        ASSERT_TRUE(dom);
        const auto tree = km::parse_json(text);
        ASSERT_TRUE(tree);
        const auto from_dom = km::method(dom->root(), "g", "Email/get");
        const auto from_tree = km::method(*tree, "g", "Email/get");
        // This has to stop the test on a mismatch: the branches below look at from_tree alone and
        // then read the same side of from_dom.
        ASSERT_EQ(from_dom.has_value(), from_tree.has_value());
        if (from_tree) {
            std::string written;
            // The two results have different types, so they are compared as written text. The tree
            // result needs two dereferences, one for the result and one for what it points to.
            km::write_json(*from_dom, written);
            EXPECT_EQ(written, km::write_json(**from_tree));
        } else {
            EXPECT_EQ(from_dom.error().message(), from_tree.error().message());
        }
    }
}

// An answer normally keeps its DOM; dom tests false when the reader fell back to the tree, and the
// content is then in tree.
TEST(ApiAnswer, ReadsTheDomOrTheTreeAndFailsAsTheCallDoes) {
    const auto dom = km::read_api_answer(R"({"methodResponses":[]})");
    ASSERT_TRUE(dom);
    EXPECT_TRUE(dom->dom);

    // A number that only the tree reads exactly.
    const auto tree = km::read_api_answer(R"({"methodResponses":[],"n":18446744073709551616})");
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->dom);
    EXPECT_TRUE(tree->tree.at("methodResponses").is_array());

    // The last text carries the oversized number as well, so the shape check is also exercised on
    // the way through the tree. Message and kind must be the same on both ways.
    for (const std::string text : {R"({"methodResponses":{}})", R"({"a":1})", R"([1])",
                                   R"({"methodResponses":1,"n":18446744073709551616})"}) {
        const auto refused = km::read_api_answer(text);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().message(), "invalid JMAP response") << text;
        EXPECT_EQ(refused.error().kind(),
                  km::check_api_answer(*km::parse_json(text)).error().kind());
    }
    // Text that is cut off reports the parser's own message, the same one parse_json gives.
    const auto broken = km::read_api_answer(R"({"methodResponses":[)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(),
              km::parse_json(R"({"methodResponses":[)").error().message());
}

}  // namespace
