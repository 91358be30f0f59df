// Differential fuzzing of the upstream JSON parser against boost::json::parse:
// both refuse the input, or both build the same tree (doubles within two
// units in the last place). The tree is also built in a monotonic arena,
// which must hold all of it.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_document.hpp"
#include "support/json_same.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    boost::json::parse_options options;
    options.max_depth = keldmarch_mail::json_document_max_depth;
    boost::system::error_code ec;
    const boost::json::value expected = boost::json::parse(text, ec, {}, options);

    std::string error;
    const auto ours = keldmarch_mail::parse_json_document(text, {}, error);
    if (ours.has_value() == static_cast<bool>(ec)) {
        std::fprintf(stderr, "boost: %s, ours: %s\n", ec ? ec.message().c_str() : "accepted",
                     ours ? "accepted" : error.c_str());
        std::abort();
    }
    if (!ours) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (!json_same::same_tree(*ours, expected)) {
        std::fprintf(stderr, "trees differ\n");
        std::abort();
    }

    boost::json::monotonic_resource arena;
    boost::json::storage_ptr storage(&arena);
    const auto in_arena = keldmarch_mail::parse_json_document(text, storage, error);
    if (!in_arena || !json_same::all_in(*in_arena, storage) ||
        !json_same::same_tree(*in_arena, expected)) {
        std::fprintf(stderr, "arena tree differs\n");
        std::abort();
    }
    return 0;
}
