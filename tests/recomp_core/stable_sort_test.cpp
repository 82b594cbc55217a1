// The runtime's stable sort: equal items keep their order, and no step outside the list when the
// comparison is no strict weak order (NaN scores from the game).
#include "recomp/stable_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace {

TEST(StableSort, EqualKeysKeepTheirOrderAtEverySize) {
    std::mt19937 rng(7);
    for (size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 64u, 1000u}) {
        std::vector<std::pair<int, size_t>> items(n);
        for (size_t i = 0; i < n; i++) items[i] = {int(rng() % 5), i};
        // Stable: among equal keys the original positions (the second members) stay ascending.
        std::vector<std::pair<int, size_t>> expected = items;
        std::sort(expected.begin(), expected.end(),
                  [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
        recomp::stableSort(items, [](const auto& a, const auto& b) { return a.first > b.first; });
        EXPECT_EQ(items, expected) << n << " items";
    }
}

TEST(StableSort, NaNScoresStayInsideTheList) {
    std::vector<float> scores = {3.0f, NAN, 1.0f, NAN, 2.0f, 5.0f, NAN, 0.5f, 4.0f};
    recomp::stableSort(scores, [](float a, float b) { return a > b; });
    ASSERT_EQ(scores.size(), 9u);
    EXPECT_EQ(std::count_if(scores.begin(), scores.end(), [](float s) { return std::isnan(s); }), 3);
    std::vector<float> numbers;
    for (float s : scores)
        if (!std::isnan(s)) numbers.push_back(s);
    EXPECT_EQ(numbers.size(), 6u) << "every score is still there once";
}

} // namespace
