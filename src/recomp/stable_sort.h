// A stable sort by merging, for the runtime's ranking and marker lists.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace recomp {

// Sorts `items` by `less`, keeping equal items in their order, as std::stable_sort does. Bottom-up merges
// through std::merge: this standard library's std::stable_sort takes a deprecated temporary buffer, and a
// merge stays inside its ranges even when `less` is no strict weak order (a NaN score from the game).
template <class T, class Less>
void stableSort(std::vector<T>& items, Less less) {
    const size_t n = items.size();
    if (n < 2) return;
    std::vector<T> from = std::move(items), to(n);
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            const auto base = std::make_move_iterator(from.begin());
            std::merge(base + lo, base + mid, base + mid, base + hi, to.begin() + lo, less);
        }
        from.swap(to);
    }
    items = std::move(from);
}

} // namespace recomp
