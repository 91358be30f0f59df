// Throughput of the HTML-to-text converter on generated mail.
//
// Each input comes at scale 1 and 10; the converter is linear, so the time
// per byte (and the reported MB/s) should stay about the same at both.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sanitize/html_to_text.hpp"

namespace {

// A small deterministic generator, so every run converts the same text.
class Words {
  public:
    std::string_view next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return words_[(state_ >> 33) % (sizeof words_ / sizeof words_[0])];
    }

  private:
    std::uint64_t state_ = 42;
    static constexpr std::string_view words_[] = {
        "the",       "newsletter", "offer",
        "members",   "week",       "caf\u00e9",
        "report",    "update",     "r\u00e9sum\u00e9",
        "today",     "event",      "schedule",
        "\u00fcber", "price",      "details",
        "team",      "and",        "for",
        "with",      "your",       "\u4e2d\u6587",
        "news",      "read",       "more",
    };
};

void sentence(Words& w, std::string& out, int words) {
    for (int i = 0; i < words; ++i) {
        if (i) out += ' ';
        out += w.next();
    }
}

// One block of a marketing newsletter: layout tables with inline styles,
// headings, paragraphs, links, a list, a few entities and comments.
void newsletter_block(Words& w, std::string& out, int n) {
    out += "<!-- section ";
    out += std::to_string(n);
    out +=
        " -->\n<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
        "style=\"border-collapse:collapse;background:#ffffff\">\n  <tr>\n    <td class=\"content\" "
        "style=\"padding:24px 32px;font-family:Helvetica,Arial,sans-serif;font-size:16px;"
        "line-height:24px;color:#333333\">\n      <h2 style=\"margin:0 0 12px;font-size:22px\">";
    sentence(w, out, 5);
    out += "</h2>\n      <p style=\"margin:0 0 16px\">";
    sentence(w, out, 40);
    out += " &mdash; ";
    sentence(w, out, 25);
    out += "&nbsp;&amp; <b>";
    sentence(w, out, 3);
    out += "</b>.</p>\n      <ul>\n        <li>";
    sentence(w, out, 8);
    out += "</li>\n        <li>";
    sentence(w, out, 8);
    out += "</li>\n      </ul>\n      <p><a href=\"https://news.example.com/t/";
    out += std::to_string(n * 7919);
    out +=
        "?utm_source=newsletter&amp;utm_medium=email\" style=\"color:#0066cc;"
        "text-decoration:underline\" target=\"_blank\">";
    sentence(w, out, 4);
    out += "</a>&nbsp;&#8594;</p>\n    </td>\n  </tr>\n</table>\n";
}

std::string newsletter(std::size_t target) {
    Words w;
    std::string out =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly news</title><style>"
        "body{margin:0;padding:0}.content{padding:24px}@media "
        "(max-width:600px){.content{padding:12px}}"
        "</style></head><body style=\"margin:0\"><div class=\"wrapper\">\n";
    for (int n = 0; out.size() < target; ++n) newsletter_block(w, out, n);
    out +=
        "<p style=\"font-size:12px;color:#999\">&copy; 2026 Example &bull; "
        "<a href=\"https://news.example.com/unsubscribe\">unsubscribe</a></p></div></body></html>";
    return out;
}

// Markup-dense mail: nested inline tags and entities in nearly every word.
std::string dense(std::size_t target) {
    Words w;
    std::string out;
    while (out.size() < target) {
        out += "<div><span class=\"a\"><font color=\"#123456\">";
        out += w.next();
        out += "</font></span>&nbsp;<i>";
        out += w.next();
        out += "</i>&amp;<b>&lt;";
        out += w.next();
        out += "&gt;</b>&#x263A;&#233;<br/><span>";
        out += w.next();
        out += "</span>&quot;&apos;</div>\n";
    }
    return out;
}

void run(benchmark::State& state, const std::string& html) {
    for (auto _ : state) {
        std::string text = keldmarch_mail::sanitize::html_to_plain_text(html);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(html.size()));
    state.counters["input_KB"] = static_cast<double>(html.size()) / 1024.0;
}

void BM_Newsletter(benchmark::State& state) {
    static const std::string one = newsletter(200 * 1024);
    static const std::string ten = newsletter(2000 * 1024);
    run(state, state.range(0) == 1 ? one : ten);
}
BENCHMARK(BM_Newsletter)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_DenseMessage(benchmark::State& state) {
    static const std::string one = dense(2 * 1024 * 1024);
    static const std::string ten = dense(20 * 1024 * 1024);
    run(state, state.range(0) == 1 ? one : ten);
}
BENCHMARK(BM_DenseMessage)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// Inputs built to defeat a careless converter: runs of entities, of
// ampersands without a name, of white space, of line feeds met by block tags,
// of tags without an end, and a script that never closes.
std::string pathological(std::size_t unit) {
    std::string out;
    for (std::size_t i = 0; i < unit; ++i) out += "&amp;";
    for (std::size_t i = 0; i < unit; ++i) out += "&&&&&";
    out.append(unit * 5, ' ');
    for (std::size_t i = 0; i < unit; ++i) out += "&#10;";
    for (std::size_t i = 0; i < unit; ++i) out += "<p>";
    for (std::size_t i = 0; i < unit; ++i) out += "\u3000";
    out += "<br>";
    for (std::size_t i = 0; i < unit; ++i) out += "<<<<<";
    out += ">";
    out += "<script>";
    for (std::size_t i = 0; i < unit; ++i) out += "</scrip";
    return out;
}

void BM_Pathological(benchmark::State& state) {
    static const std::string one = pathological(20000);
    static const std::string ten = pathological(200000);
    run(state, state.range(0) == 1 ? one : ten);
}
BENCHMARK(BM_Pathological)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
