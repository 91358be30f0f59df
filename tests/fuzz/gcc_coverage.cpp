// Coverage feedback for libFuzzer in a g++ build.
//
// g++ 12 has no -fsanitize=fuzzer: with -fsanitize-coverage=trace-pc it calls
// __sanitizer_cov_trace_pc() at the start of every basic block, which the
// libFuzzer of clang 14 no longer reads (its own handler only reports that
// and exits; the build links a copy of libFuzzer in which that handler is a
// weak symbol, so this one is taken). Here each call counts the edge from
// the previous block to this one, hashed into 64 Ki counters in the section
// that libFuzzer reads as "extra counters" after every run. The comparison
// hooks of -fsanitize-coverage=trace-cmp are libFuzzer's own, except the two
// for floating-point values, which g++ emits and libFuzzer lacks.
//
// This file is built without coverage and without the sanitizers: the
// handler runs on every block of the instrumented code and must not call
// into itself.
#include <cstddef>
#include <cstdint>

namespace {
constexpr unsigned edge_bits = 16;
constexpr std::uintptr_t edge_mask = (std::uintptr_t{1} << edge_bits) - 1;
thread_local std::uintptr_t previous_block = 0;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t keldmarch_fuzz_edges[std::size_t{1} << edge_bits];

__attribute__((visibility("default"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t block = pc ^ (pc >> edge_bits);
    std::uint8_t& counter = keldmarch_fuzz_edges[(block ^ previous_block) & edge_mask];
    // Saturating: a counter that wrapped to zero would look like an edge
    // not taken.
    if (counter != 0xFF) ++counter;
    // Shifted, so that A to B and B to A count apart.
    previous_block = block >> 1;
}

__attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
