// Throughput of reading the compose form: a 25 MiB multipart/form-data body
// with ten files of random bytes and the text fields of a message.
//
// - MultipartReader: the parts and their contents as views, nothing copied;
// - parse_compose_multipart: the whole compose form, each file copied once
//   into its Attachment (the buffer that the upload then sends as it is);
// - decode_text: a text field in UTF-8 (checked, copied) and in windows-1252.
// Floor: at least 1 GB/s on one core for the reader and the compose form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/http/multipart.hpp"
#include "core/text_encoding.hpp"
#include "mail/compose_input.hpp"

namespace {

const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// Random bytes from a fixed seed, so every run reads the same form; CR, LF
// and '-' are as common as in any binary file.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t word = seed ^ (seed >> 29);
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            out[i + k] = static_cast<char>(word >> (8 * k));
    }
    return out;
}

void text_part(std::string& body, std::string_view name, std::string_view value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
}

const std::string& compose_form() {
    static const std::string body = [] {
        std::string b;
        text_part(b, "to", "alice@example.test, bob@example.test");
        text_part(b, "subject", "Quarterly figures");
        std::string text;
        while (text.size() < 20'000)
            text +=
                "Please find the figures attached. Gr\xC3\xBC\xC3\x9F"
                "e\r\n";
        text_part(b, "text", text);
        text_part(b, "keep_blobs", "[]");
        const std::size_t file_size = 25 * 1024 * 1024 / 10 - 256;
        for (int i = 0; i < 10; ++i) {
            b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"attachments\"; " +
                 "filename=\"scan-" + std::to_string(i) +
                 ".pdf\"\r\nContent-Type: " + "application/pdf\r\n\r\n";
            b += random_bytes(file_size, 1234 + i);
            b += "\r\n";
        }
        b += "--" + boundary + "--\r\n";
        return b;
    }();
    return body;
}

void BM_MultipartReader(benchmark::State& state) {
    const auto& body = compose_form();
    for (auto _ : state) {
        keldmarch_mail::MultipartReader form(body, boundary);
        keldmarch_mail::MultipartPart part;
        std::size_t bytes = 0;
        while (form.next(part)) bytes += form.content().value_or("").size();
        if (form.failed()) state.SkipWithError("form not read");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartReader)->Unit(benchmark::kMillisecond);

void BM_ParseComposeMultipart(benchmark::State& state) {
    const auto& body = compose_form();
    for (auto _ : state) {
        auto form = keldmarch_mail::parse_compose_multipart(
            keldmarch_mail::MultipartReader(body, boundary), keldmarch_mail::ComposeMode::send);
        if (!form || form->attachments.size() != 10) state.SkipWithError("form refused");
        benchmark::DoNotOptimize(form);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseComposeMultipart)->Unit(benchmark::kMillisecond);

void BM_DecodeText(benchmark::State& state, const char* label, std::string text) {
    for (auto _ : state) benchmark::DoNotOptimize(keldmarch_mail::decode_text(text, label));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

std::string mixed_utf8() {
    std::string t;
    while (t.size() < 1 << 20)
        t += "Gr\xC3\xBC\xC3\x9F"
             "e aus K\xC3\xB6ln, caf\xC3\xA9 \xE2\x82\xAC 5. ";
    return t;
}
std::string latin1() {
    std::string t;
    while (t.size() < 1 << 20)
        t += "Gr\xFC\xDF"
             "e aus K\xF6ln, caf\xE9 \x80 5. ";
    return t;
}
BENCHMARK_CAPTURE(BM_DecodeText, utf8, "utf-8", mixed_utf8());
BENCHMARK_CAPTURE(BM_DecodeText, windows_1252, "iso-8859-1", latin1());
BENCHMARK_CAPTURE(BM_DecodeText, shift_jis_icu, "shift_jis", std::string(1 << 20, 'a'));

}  // namespace

BENCHMARK_MAIN();
