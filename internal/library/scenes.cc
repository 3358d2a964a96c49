#include "internal/library/scenes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

constexpr uint64_t kCheapMultiplier = 0xda942042e4dd58b5ULL;
constexpr size_t kMaxPhotos = 100000, kRepresentatives = 1000, kEdgeSources = 20;
constexpr int kIterations = 250, kEarlyIterations = 100;
constexpr double kPerplexity = 30, kLearningRate = 200, kRadius = 8, kJitter = 0.04;
constexpr size_t kMaxTags = 150, kMaxEdges = 200;
constexpr int kNebulaIterations = 100;

double Squared(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  double d = 0;
  for (int k = 0; k < 3; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
  return d;
}

// The affinities of the representatives, calibrated to the perplexity and
// symmetrised, as one n × n matrix.
Result<std::vector<double>> Affinities(const Context& ctx, const std::vector<double>& d, size_t n) {
  std::vector<double> p(n * n, 0);
  const double target = std::log(std::max(1.0, std::min(double(n) - 1, kPerplexity)));
  for (size_t i = 0; i < n; ++i) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    double beta = 1, lower = 0, upper = std::numeric_limits<double>::infinity();
    double* row = &p[i * n];
    for (int attempt = 0; attempt < 40; ++attempt) {
      double sum = 0, weighted = 0;
      for (size_t j = 0; j < n; ++j) {
        row[j] = j == i ? 0 : std::exp(-beta * d[i * n + j]);
        sum += row[j];
        weighted += d[i * n + j] * row[j];
      }
      if (sum == 0) break;
      for (size_t j = 0; j < n; ++j) row[j] /= sum;
      const double entropy = beta * weighted / sum + std::log(sum);
      const double gap = entropy - target;
      if (std::abs(gap) < 0.00001) break;
      if (gap > 0) {
        lower = beta;
        beta = std::isinf(upper) ? beta * 2 : (beta + upper) / 2;
      } else {
        upper = beta;
        beta = (beta + lower) / 2;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const double v = (p[i * n + j] + p[j * n + i]) / (2 * double(n));
      p[i * n + j] = p[j * n + i] = v;
    }
  }
  return p;
}

}  // namespace

Pcg64Dxsm::Pcg64Dxsm(uint64_t seed, uint64_t sequence) {
  increment_ = (static_cast<Uint128>(sequence) << 1) | 1;
  (void)Next();
  state_ += seed;
  (void)Next();
}

uint64_t Pcg64Dxsm::Next() {
  const Uint128 old = state_;
  state_ = state_ * kCheapMultiplier + increment_;
  uint64_t hi = uint64_t(old >> 64);
  const uint64_t lo = uint64_t(old) | 1;
  hi ^= hi >> 32;
  hi *= kCheapMultiplier;
  hi ^= hi >> 48;
  hi *= lo;
  return hi;
}

double Pcg64Dxsm::Uniform() { return double(Next() & ((uint64_t(1) << 53) - 1)) * 0x1p-53; }

double Pcg64Dxsm::Normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u = 0;
  while (u == 0) u = Uniform();
  const double v = Uniform();
  const double r = std::sqrt(-2 * std::log(u));
  spare_ = r * std::sin(2 * M_PI * v);
  has_spare_ = true;
  return r * std::cos(2 * M_PI * v);
}

Result<Scene> Cluster(const Context& ctx, const std::vector<catalog::Embedding>& embeddings,
                      int dimension) {
  Scene scene;
  if (embeddings.empty()) return scene;
  if (embeddings.size() > kMaxPhotos) {
    return Fail("select a category or album to project a collection over 100,000 images");
  }
  std::vector<vision::Vector> vectors;
  std::vector<std::string> group_order;
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    auto decoded = vision::DecodeEmbedding(e.data, size_t(dimension));
    if (!decoded) return Fail(decoded.error());
    auto unit = vision::Unit(*decoded);
    if (!unit) return Fail(unit.error());
    vectors.push_back(std::move(*unit));
    scene.points.push_back({.id = e.id, .label = e.name, .group = e.category});
    auto [it, added] = groups.try_emplace(e.category);
    if (added) group_order.push_back(e.category);
    it->second.push_back(i);
  }

  const size_t n = std::min(embeddings.size(), kRepresentatives);
  std::vector<size_t> reps;
  std::vector<bool> picked(embeddings.size(), false);
  for (size_t round = 0; reps.size() < n; ++round) {
    for (const auto& g : group_order) {
      const auto& members = groups[g];
      if (round < members.size() && reps.size() < n) {
        reps.push_back(members[round]);
        picked[members[round]] = true;
      }
    }
  }

  std::vector<double> d(n * n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    for (size_t j = 0; j < n; ++j) {
      const double dist = vision::Distance(vectors[reps[i]], vectors[reps[j]]);
      d[i * n + j] = dist * dist;
    }
  }
  auto p = Affinities(ctx, d, n);
  if (!p) return Fail(p.error());

  Pcg64Dxsm random(23, 58);
  std::vector<std::array<double, 3>> y(n), velocity(n, {0, 0, 0}), gradient(n);
  for (auto& point : y) {
    for (double& c : point) c = 0.0001 * random.Normal();
  }
  std::vector<double> q(n * n, 0);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    double z = 0;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        q[i * n + j] = 1 / (1 + Squared(y[i], y[j]));
        z += 2 * q[i * n + j];
      }
    }
    if (z == 0) break;
    const double exaggeration = iteration < kEarlyIterations ? 4 : 1;
    const double momentum = iteration < kEarlyIterations ? 0.5 : 0.8;
    for (auto& g : gradient) g = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        const double qij = q[i * n + j];
        const double factor = 4 * qij * (exaggeration * (*p)[i * n + j] - qij / z);
        for (int k = 0; k < 3; ++k) {
          const double term = (y[i][k] - y[j][k]) * factor;
          gradient[i][k] += term;
          gradient[j][k] -= term;
        }
      }
    }
    std::array<double, 3> mean = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) {
        velocity[i][k] = momentum * velocity[i][k] - kLearningRate * gradient[i][k];
        y[i][k] += velocity[i][k];
        mean[k] += y[i][k];
      }
    }
    for (auto& point : y) {
      for (int k = 0; k < 3; ++k) point[k] -= mean[k] / double(n);
    }
  }
  double r = 0;
  for (const auto& point : y) r = std::max(r, std::sqrt(Squared(point, {0, 0, 0})));
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k)
      scene.points[reps[i]].xyz[k] = y[i][k] * kRadius / std::max(r, 1e-9);
  }

  for (size_t i = 0; i < embeddings.size(); ++i) {
    if (picked[i]) continue;
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    size_t best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (size_t r_index = 0; r_index < n; ++r_index) {
      const double dist = vision::Distance(vectors[i], vectors[reps[r_index]]);
      if (dist < best_distance) best_distance = dist, best = r_index;
    }
    const auto& anchor = scene.points[reps[best]].xyz;
    for (int k = 0; k < 3; ++k)
      scene.points[i].xyz[k] = anchor[k] + kJitter * (random.Uniform() - 0.5);
  }

  for (const auto& g : group_order) {
    const auto& members = groups[g];
    for (size_t m = 0; m < std::min(members.size(), kEdgeSources); ++m) {
      int64_t nearest = -1;
      double nearest_distance = 9;
      for (size_t later = m + 1; later < members.size(); ++later) {
        const double dist = Squared(scene.points[members[m]].xyz, scene.points[members[later]].xyz);
        if (dist < nearest_distance) nearest_distance = dist, nearest = int64_t(members[later]);
      }
      if (nearest >= 0)
        scene.edges.push_back({.a = int64_t(members[m]), .b = nearest, .weight = 1});
    }
  }
  return scene;
}

Result<Scene> Nebula(const Context& ctx,
                     const std::map<std::string, std::vector<catalog::TagSummary>>& tags,
                     int64_t min_tag, int64_t min_pair) {
  std::map<std::string, int64_t> counts;
  std::map<std::string, std::string> sources;
  for (const auto& [photo, list] : tags) {
    std::set<std::string> names;
    for (const auto& tag : list) {
      names.insert(tag.name);
      auto [it, added] = sources.try_emplace(tag.name, tag.source);
      if (!added && tag.source < it->second) it->second = tag.source;
    }
    for (const auto& name : names) ++counts[name];
  }
  Scene scene;
  for (const auto& [name, count] : counts) {
    if (count >= min_tag)
      scene.points.push_back({.label = name, .group = sources[name], .weight = double(count)});
  }
  std::sort(scene.points.begin(), scene.points.end(), [](const ScenePoint& a, const ScenePoint& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.label < b.label;
  });
  if (scene.points.size() > kMaxTags) scene.points.resize(kMaxTags);
  Pcg64Dxsm random(41, 7);
  for (auto& point : scene.points) {
    for (double& c : point.xyz) c = (random.Uniform() - 0.5) * 8;
  }
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < scene.points.size(); ++i) position[scene.points[i].label] = i;
  std::map<std::pair<size_t, size_t>, int64_t> pairs;
  for (const auto& [photo, list] : tags) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    std::set<size_t> present;
    for (const auto& tag : list) {
      if (auto it = position.find(tag.name); it != position.end()) present.insert(it->second);
    }
    for (auto i = present.begin(); i != present.end(); ++i) {
      for (auto j = std::next(i); j != present.end(); ++j) ++pairs[{*i, *j}];
    }
  }
  for (const auto& [pair, count] : pairs) {
    if (count >= min_pair)
      scene.edges.push_back({.a = int64_t(pair.first), .b = int64_t(pair.second), .weight = count});
  }
  std::sort(scene.edges.begin(), scene.edges.end(), [](const SceneEdge& x, const SceneEdge& y) {
    if (x.weight != y.weight) return x.weight > y.weight;
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });

  const size_t count = scene.points.size();
  for (int t = 0; t < kNebulaIterations; ++t) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    std::vector<std::array<double, 3>> force(count, {0, 0, 0});
    for (size_t j = 0; j < count; ++j) {
      for (size_t k = j + 1; k < count; ++k) {
        std::array<double, 3> delta;
        for (int c = 0; c < 3; ++c) delta[c] = scene.points[j].xyz[c] - scene.points[k].xyz[c];
        const double d2 = Squared(scene.points[j].xyz, scene.points[k].xyz);
        for (int c = 0; c < 3; ++c) {
          const double push = delta[c] * 1.4 / std::max(d2, 0.03);
          force[j][c] += push;
          force[k][c] -= push;
        }
      }
    }
    for (const auto& edge : scene.edges) {
      auto& a = scene.points[size_t(edge.a)].xyz;
      auto& b = scene.points[size_t(edge.b)].xyz;
      const double length = std::sqrt(Squared(a, b));
      const double pull = -0.03 * length * std::log2(double(edge.weight) + 1);
      for (int c = 0; c < 3; ++c) {
        force[size_t(edge.a)][c] += (a[c] - b[c]) * pull;
        force[size_t(edge.b)][c] -= (a[c] - b[c]) * pull;
      }
    }
    const double limit = 0.3 * (1 - t / 100.0);
    for (size_t i = 0; i < count; ++i) {
      const double magnitude = std::sqrt(Squared(force[i], {0, 0, 0}));
      const double step = std::min(limit, magnitude) / std::max(magnitude, 0.001);
      auto& p = scene.points[i].xyz;
      for (int c = 0; c < 3; ++c) p[c] = p[c] + force[i][c] * step - 0.01 * p[c];
    }
  }
  if (scene.edges.size() > kMaxEdges) scene.edges.resize(kMaxEdges);
  return scene;
}

}  // namespace vellora::library
