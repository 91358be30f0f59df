#pragma once
// Comparing the parser's trees with boost::json::parse's, for the parser
// tests and its fuzz target: `same_tree` is stricter than `==` (kinds must
// match, int64 5 is not uint64 5, members in the same order) and looser for
// doubles, which may differ by a couple of units in the last place between
// two correct-enough decimal conversions. Needs nothing but Boost.JSON, so
// the fuzz targets can use it.
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace json_same {

// Doubles mapped onto integers in their order, so that the distance between
// two of them counts the doubles in between (across zero as well).
[[nodiscard]] inline std::int64_t ordered(double d) {
    std::int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits < 0 ? INT64_MIN - bits : bits;
}

// `ours` against Boost's `boost`. Boost 1.81 turns a zero with an exponent
// of 309 or more ("0e400") into NaN (zero times an infinite power of ten);
// the parser gives the zero.
[[nodiscard]] inline bool close_doubles(double ours, double boost) {
    if (std::isnan(boost)) return ours == 0;
    const double a = ours;
    const double b = boost;
    if (a == b) return std::signbit(a) == std::signbit(b);
    if (std::isnan(a)) return false;
    const std::int64_t x = ordered(a);
    const std::int64_t y = ordered(b);
    return (x > y ? static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(y)
                  : static_cast<std::uint64_t>(y) - static_cast<std::uint64_t>(x)) <= 2;
}

// The tree `a` (ours) against `b` (Boost's).
[[nodiscard]] inline bool same_tree(const boost::json::value& a, const boost::json::value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case boost::json::kind::double_:
            return close_doubles(a.get_double(), b.get_double());
        case boost::json::kind::array: {
            const auto& x = a.get_array();
            const auto& y = b.get_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_tree(x[i], y[i])) return false;
            }
            return true;
        }
        case boost::json::kind::object: {
            const auto& x = a.get_object();
            const auto& y = b.get_object();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->key() != j->key() || !same_tree(i->value(), j->value())) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

// Whether every string, array and object in `v` lives in `storage`.
[[nodiscard]] inline bool all_in(const boost::json::value& v,
                                 const boost::json::storage_ptr& storage) {
    if (v.storage().get() != storage.get()) return false;
    if (v.is_array()) {
        for (const auto& e : v.get_array()) {
            if (!all_in(e, storage)) return false;
        }
    } else if (v.is_object()) {
        for (const auto& m : v.get_object()) {
            if (!all_in(m.value(), storage)) return false;
        }
    }
    return true;
}

}  // namespace json_same
