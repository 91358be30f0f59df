/*
 * Keeps raw samples in a plain vector and does the ordering work only when a figure is asked for,
 * so recording stays cheap and sets filled separately can be merged first. It takes no lock
 * itself.
 */
#pragma once
// Latency samples in microseconds and their nearest-rank percentiles.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

class Latencies {
  public:
    void add(std::uint64_t micros) { samples_.push_back(micros); }
    void merge(const Latencies& other) {
        samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
    }
    [[nodiscard]] std::size_t count() const { return samples_.size(); }

    // The smallest sample that at least `p` percent of the samples do not
    // exceed; 0 without samples.
    [[nodiscard]] std::uint64_t percentile(double p) {
        if (samples_.empty()) return 0;
        // Adding just under 1 before the cut rounds up: 50 percent of 5 samples is 2.5, which
        // becomes rank 3.
        std::size_t rank =
            static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples_.size()) + 0.999999);
        rank = std::clamp<std::size_t>(rank, 1, samples_.size());
        auto nth = samples_.begin() + static_cast<std::ptrdiff_t>(rank - 1);
        // Finding one rank needs no full sort, but it reorders samples_, so this method is not
        // const.
        std::nth_element(samples_.begin(), nth, samples_.end());
        return *nth;
    }
    [[nodiscard]] std::uint64_t max() const {
        return samples_.empty() ? 0 : *std::max_element(samples_.begin(), samples_.end());
    }
    [[nodiscard]] double mean() const {
        if (samples_.empty()) return 0;
        double sum = 0;
        for (auto s : samples_) sum += static_cast<double>(s);
        return sum / static_cast<double>(samples_.size());
    }

  private:
    std::vector<std::uint64_t> samples_;
};

}  // namespace bench
