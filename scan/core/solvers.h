#pragma once
// Small numeric solvers: a linear system by elimination, and the Nelder–Mead simplex search for
// the least of a function of a few values.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace velunor::scan {

// Solves a·x = b by Gaussian elimination with partial pivoting; false when a is singular.
template <size_t N>
bool solve_linear(std::array<std::array<double, N>, N> a, std::array<double, N> b,
                  std::array<double, N> &x) {
  for (size_t c = 0; c < N; ++c) {
    size_t pivot = c;
    for (size_t r = c + 1; r < N; ++r)
      if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
        pivot = r;
    if (std::abs(a[pivot][c]) < 1e-12)
      return false;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (size_t r = c + 1; r < N; ++r) {
      const double f = a[r][c] / a[c][c];
      for (size_t k = c; k < N; ++k)
        a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (size_t c = N; c-- > 0;) {
    double v = b[c];
    for (size_t k = c + 1; k < N; ++k)
      v -= a[c][k] * x[k];
    x[c] = v / a[c][c];
  }
  return true;
}

// The Nelder–Mead simplex search from `start`, its first simplex stepping `steps` along each
// axis, for at most `iterations` steps or until the simplex's values agree to a relative 1e-7.
// `cost` may give infinity for points out of bounds. Gives the best point found.
template <size_t N, class Cost>
std::array<double, N> nelder_mead(Cost &&cost, const std::array<double, N> &start,
                                  const std::array<double, N> &steps, int iterations) {
  using Point = std::array<double, N>;
  std::array<Point, N + 1> simplex;
  std::array<double, N + 1> value;
  simplex[0] = start;
  for (size_t i = 0; i < N; ++i) {
    simplex[i + 1] = start;
    simplex[i + 1][i] += steps[i];
  }
  for (size_t i = 0; i <= N; ++i)
    value[i] = cost(simplex[i]);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    std::array<size_t, N + 1> order;
    for (size_t i = 0; i <= N; ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return value[a] < value[b]; });
    const size_t worst = order[N], second = order[N - 1], first = order[0];
    if (std::isfinite(value[worst]) && value[worst] - value[first] <= 1e-7 * (1 + value[first]))
      break;
    Point centre{};
    for (size_t i = 0; i <= N; ++i)
      if (i != worst)
        for (size_t k = 0; k < N; ++k)
          centre[k] += simplex[i][k] / N;
    const auto along = [&](double f) {
      Point x;
      for (size_t k = 0; k < N; ++k)
        x[k] = centre[k] + f * (simplex[worst][k] - centre[k]);
      return x;
    };
    const Point reflected = along(-1.0);
    const double r = cost(reflected);
    if (r < value[first]) {
      const Point expanded = along(-2.0);
      const double e = cost(expanded);
      if (e < r)
        simplex[worst] = expanded, value[worst] = e;
      else
        simplex[worst] = reflected, value[worst] = r;
    } else if (r < value[second]) {
      simplex[worst] = reflected, value[worst] = r;
    } else {
      const Point contracted = r < value[worst] ? along(-0.5) : along(0.5);
      const double c = cost(contracted);
      if (c < std::min(r, value[worst])) {
        simplex[worst] = contracted, value[worst] = c;
      } else {
        for (size_t i = 0; i <= N; ++i)
          if (i != first) {
            for (size_t k = 0; k < N; ++k)
              simplex[i][k] = simplex[first][k] + 0.5 * (simplex[i][k] - simplex[first][k]);
            value[i] = cost(simplex[i]);
          }
      }
    }
  }
  return simplex[static_cast<size_t>(std::min_element(value.begin(), value.end()) - value.begin())];
}

} // namespace velunor::scan
