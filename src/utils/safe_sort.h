#pragma once
// SafeSort: a merge sort that is safe with any comparison function.
//
// Callers' less functions may be inconsistent (treating equal values as less,
// not-a-number comparing false both ways). std::sort and std::stable_sort do
// not promise anything then; this sort only ever indexes within bounds and
// always ends with a permutation of the input. It sorts positions and moves
// the elements only at the end, so a less function that throws leaves the
// vector as it was. Stable for a consistent less function.
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace ephgate::utils {

template <class T, class Less>
void SafeSort(std::vector<T>& v, Less&& less) {
  const size_t n = v.size();
  if (n < 2) return;
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), size_t(0));
  auto lt = [&](size_t a, size_t b) { return bool(less(v[a], v[b])); };

  // Short runs by insertion.
  constexpr size_t kRun = 16;
  for (size_t lo = 0; lo < n; lo += kRun) {
    const size_t hi = std::min(lo + kRun, n);
    for (size_t i = lo + 1; i < hi; ++i) {
      const size_t x = idx[i];
      size_t j = i;
      while (j > lo && lt(x, idx[j - 1])) {
        idx[j] = idx[j - 1];
        --j;
      }
      idx[j] = x;
    }
  }
  // Then merges of neighbouring runs, bottom up.
  std::vector<size_t> tmp(n);
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = lt(idx[j], idx[i]) ? idx[j++] : idx[i++];
      while (i < mid) tmp[k++] = idx[i++];
      while (j < hi) tmp[k++] = idx[j++];
    }
    idx.swap(tmp);
  }

  std::vector<T> out;
  out.reserve(n);
  for (size_t i : idx) out.push_back(std::move(v[i]));
  v.swap(out);
}

}  // namespace ephgate::utils
