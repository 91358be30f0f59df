#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json.hpp"

using keldmarch_mail::write_json;

TEST(JsonWrite, SortsKeysAtEveryDepthAndWritesCompactly) {
    auto v = boost::json::parse(R"({"z":1,"a":{"y":[{"b":2,"a":1}],"x":null},"m":"t"})");
    EXPECT_EQ(write_json(v), R"({"a":{"x":null,"y":[{"a":1,"b":2}]},"m":"t","z":1})");
}

TEST(JsonWrite, KeepsUtf8AndEscapesControlCharacters) {
    keldmarch_mail::Json v =
        keldmarch_mail::JsonObject{{"e", "caf\xc3\xa9 \xe2\x80\x99 \"q\" \\ \n\t\x01"}};
    EXPECT_EQ(write_json(v), "{\"e\":\"caf\xc3\xa9 \xe2\x80\x99 \\\"q\\\" \\\\ \\n\\t\\u0001\"}");
}

TEST(JsonWrite, Numbers) {
    auto v = boost::json::parse(R"([0,-1,18446744073709551615,1.5,true,false])");
    EXPECT_EQ(write_json(v), "[0,-1,18446744073709551615,1.5,true,false]");
}

TEST(JsonWrite, KeysSortByBytes) {
    auto v = boost::json::parse(R"({"b":1,"B":2,"\u00e9":3,"a":4})");
    EXPECT_EQ(write_json(v), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}
