// The CPU cost of one message-list page inside the gateway, stage by stage,
// on the stand-in's canned Inbox page (about 230 KB of JMAP JSON): parsing,
// sanitizing the Email/get list, writing the answer text, and the three
// together as one GET /api/mail does them for each page it fetches.
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <string>

#include "canned_mailbox.hpp"
#include "core/jmap/app.hpp"
#include "core/json.hpp"
#include "sanitize/email_sanitizer.hpp"

namespace {

const std::string& inbox_page() {
    static const std::string text = [] {
        auto mailbox = bench::make_canned_mailbox("http://127.0.0.1:1");
        return mailbox.page_with_total.at(mailbox.role_ids.at("inbox"));
    }();
    return text;
}

void parse(benchmark::State& state) {
    const auto& text = inbox_page();
    for (auto _ : state) {
        auto doc = keldmarch_mail::parse_json(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(parse);

keldmarch_mail::Json& messages_of(keldmarch_mail::Json& doc) {
    return doc.at("methodResponses").at(1).at(1).at("list");
}

// A sanitized copy of a message list, the list itself left as it is.
keldmarch_mail::JsonArray sanitized_copy(const keldmarch_mail::Json& list) {
    keldmarch_mail::JsonArray out;
    out.reserve(list.as_array().size());
    for (const auto& message : list.as_array())
        out.push_back(keldmarch_mail::sanitize_email_item(message));
    return out;
}

void sanitize(benchmark::State& state) {
    const auto& text = inbox_page();
    auto doc = keldmarch_mail::parse_json(text);
    const auto& list = messages_of(*doc);
    for (auto _ : state) {
        auto out = sanitized_copy(list);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(sanitize);

void write(benchmark::State& state) {
    const auto& text = inbox_page();
    auto doc = keldmarch_mail::parse_json(text);
    const keldmarch_mail::Json list = sanitized_copy(messages_of(*doc));
    for (auto _ : state) {
        auto out = keldmarch_mail::write_json(list);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(write);

// As GET /api/mail does it: the document in an arena of its own, the list
// sanitized in place and written.
void whole_page(benchmark::State& state) {
    const auto& text = inbox_page();
    for (auto _ : state) {
        auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>(
            text.size() + text.size() / 2 + 1024);
        auto doc = keldmarch_mail::parse_json(text, std::move(arena));
        auto& list = messages_of(*doc).get_array();
        for (auto& message : list)
            message = keldmarch_mail::sanitize_email_item(std::move(message));
        auto out = keldmarch_mail::write_json(list);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(whole_page);

// The in-place sanitizing of that list alone (parsing and writing excluded).
void sanitize_in_place(benchmark::State& state) {
    const auto& text = inbox_page();
    for (auto _ : state) {
        state.PauseTiming();
        auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>(
            text.size() + text.size() / 2 + 1024);
        auto doc = keldmarch_mail::parse_json(text, std::move(arena));
        auto& list = messages_of(*doc).get_array();
        state.ResumeTiming();
        for (auto& message : list)
            message = keldmarch_mail::sanitize_email_item(std::move(message));
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(sanitize_in_place);

}  // namespace

BENCHMARK_MAIN();
