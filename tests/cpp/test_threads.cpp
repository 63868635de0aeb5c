// Every routine on several threads at once, and no memory between calls.
//
// A fixed list of calls covers all twelve routines (convol in each kernel
// branch: Gaussian with p = 0 and p < 0, the product factors, the spherical
// kernel with q = 0 and q != 0, one to three coordinates and response
// columns). The inputs are shared and read only; each call writes into a
// result buffer of its own. The results of one single-threaded pass are
// the reference; every later result, on any thread, in any order, must
// have the same bits. Built as its own executable (label "threads") so the
// ThreadSanitizer build runs it alone: there a shared scratch buffer or any
// other write to memory that two calls share is reported as a data race
// even when the values happen to agree.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tavirel.h"
#include "test_util.h"

namespace {

using tvtest::bits;

// Deterministic inputs: a 64-bit LCG mapped to [lo, hi).
struct Lcg {
  std::uint64_t s;
  double next(double lo, double hi) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return lo + (hi - lo) * static_cast<double>(s >> 11) * 0x1p-53;
  }
};

// One call: a name for messages, the number of result doubles, and the
// call itself, which writes only into out[0 .. n_out-1].
struct Call {
  std::string name;
  std::size_t n_out;
  std::function<void(double *out)> run;
};

// Shared read-only inputs of one convol configuration.
struct ConvolInput {
  std::vector<double> par, x, y, g;
  std::size_t n_res;
};

ConvolInput make_convol(int n_obs, int n_grid, int dim, int n_resp, double p,
                        double q, double form, std::uint64_t seed) {
  Lcg r{seed};
  ConvolInput in;
  in.par = {double(n_obs), double(n_grid), double(dim), double(n_resp),
            p, q, form};
  in.x.resize(std::size_t(n_obs) * dim);
  in.g.resize(std::size_t(n_grid) * dim);
  in.y.resize(std::size_t(n_obs) * n_resp);
  for (double &v : in.x) v = r.next(-1.2, 1.2);
  for (double &v : in.g) v = r.next(-1.2, 1.2);
  for (double &v : in.y) v = r.next(-3, 3);
  // The sweep key (column 0) ascending in both matrices; the first column
  // spans a wider range than the window so the sweep start moves.
  for (int j = 0; j < n_obs; ++j) in.x[j] = -12.0 + 24.0 * j / n_obs;
  for (int i = 0; i < n_grid; ++i) in.g[i] = -12.5 + 25.0 * i / n_grid;
  in.n_res = std::size_t(n_grid) * n_resp;
  return in;
}

// The scalar inputs, including the edges: zeros, infinities, NaN, 1 and
// its neighbours, large and tiny values.
std::vector<double> scalar_inputs() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0, -0.0, 1.0, -1.0, std::nextafter(1.0, 2.0),
                           std::nextafter(1.0, 0.0), 0.5, -1.5, 2.0, 10.0,
                           171.0, 172.0, 1e-310, 1e300, inf, -inf,
                           std::nan("")};
  Lcg r{42};
  for (int k = 0; k < 48; ++k) v.push_back(r.next(-8, 40));
  return v;
}

struct Workload {
  std::vector<double> sx;                 // scalar inputs
  std::vector<std::vector<double>> us;    // difference vectors
  std::vector<ConvolInput> conv;
  std::vector<Call> calls;
};

// Builds the call list. Inputs live in *w and are only read by the calls.
void build(Workload *w) {
  w->sx = scalar_inputs();
  Lcg r{7};
  for (int d = 1; d <= 4; ++d)
    for (int k = 0; k < 6; ++k) {
      std::vector<double> u(d);
      for (double &v : u) v = r.next(-0.9, 0.9) / std::sqrt(double(d));
      w->us.push_back(u);
    }
  w->us.push_back({1.0, -1.0});
  w->us.push_back({0.5, std::nan("")});
  w->us.push_back({1.5, 0.1});

  const std::vector<double> *sx = &w->sx;
  const std::size_t n = sx->size();
  auto scalar2 = [sx, n](const char *name, auto f) {
    return Call{name, n * n, [sx, n, f](double *out) {
                  for (std::size_t a = 0; a < n; ++a)
                    for (std::size_t b = 0; b < n; ++b) {
                      double base = (*sx)[a], e = (*sx)[b];
                      f(&base, &e, &out[a * n + b]);
                    }
                }};
  };
  auto scalar1 = [sx, n](const char *name, auto f) {
    return Call{name, n, [sx, n, f](double *out) {
                  for (std::size_t a = 0; a < n; ++a) f((*sx)[a], &out[a]);
                }};
  };
  w->calls.push_back(scalar2("x_pow", [](double *b, double *e, double *o) {
    x_pow(b, e, o);
  }));
  w->calls.push_back(scalar1("gammln", [](double v, double *o) {
    gammln(&v, o);
  }));
  w->calls.push_back(scalar1("gamm", [](double v, double *o) { gamm(&v, o); }));
  w->calls.push_back(scalar1("i_gammln", [](double v, double *o) {
    *o = i_gammln(v);
  }));
  w->calls.push_back(scalar1("i_gamm", [](double v, double *o) {
    *o = i_gamm(v);
  }));
  w->calls.push_back(scalar1("i_pnorm", [](double v, double *o) {
    *o = i_pnorm(v);
  }));

  // Kernels: every difference vector under a table of codes and forms.
  struct Codes { int p, q; };
  static const Codes codes[] = {{0, 0}, {-3, 2}, {1, 0}, {1, 1}, {2, 1},
                                {2, 2}, {2, 3}, {3, 1}, {2, -1}, {3, 2},
                                {1, 4}, {5, 0}};
  const std::vector<std::vector<double>> *us = &w->us;
  const std::size_t nk = us->size() * (sizeof codes / sizeof codes[0]);
  auto kernels = [us, nk](const char *name, auto f) {
    return Call{name, nk, [us, f](double *out) {
                  std::size_t o = 0;
                  for (const Codes &c : codes)
                    for (const std::vector<double> &u : *us)
                      out[o++] = f(int(u.size()), const_cast<double *>(u.data()),
                                   c.p, c.q);
                }};
  };
  w->calls.push_back(kernels("i_pkernel", [](int d, double *u, int p, int q) {
    return i_pkernel(d, u, p, q);
  }));
  w->calls.push_back(kernels("i_skernel", [](int d, double *u, int p, int q) {
    return i_skernel(d, u, p, q);
  }));
  w->calls.push_back(kernels("i_kernel form 1",
                             [](int d, double *u, int p, int q) {
                               return i_kernel(d, u, p, q, 1);
                             }));
  w->calls.push_back(kernels("i_kernel form 0",
                             [](int d, double *u, int p, int q) {
                               return i_kernel(d, u, p, q, 0);
                             }));
  w->calls.push_back(kernels("pkernel", [](int d, double *u, int p, int q) {
    double dd = d + 0.5, pp = p, qq = q, r;
    pkernel(&dd, u, &pp, &qq, &r);
    return r;
  }));
  w->calls.push_back(kernels("skernel", [](int d, double *u, int p, int q) {
    double dd = d + 0.5, pp = p, qq = q, r;
    skernel(&dd, u, &pp, &qq, &r);
    return r;
  }));

  // convol in each branch. Sizes keep a ThreadSanitizer run short.
  struct Conf { int n_obs, n_grid, dim, n_resp; double p, q, form; };
  static const Conf confs[] = {
      {3000, 300, 1, 2, 0, 0, 1},   // Gaussian, half-width 5
      {3000, 300, 2, 1, -1, 0, 0},  // Gaussian, half-width 1
      {3000, 300, 1, 3, 1, 0, 1},   // uniform
      {3000, 300, 2, 2, 1, 1, 1},   // triangle
      {3000, 300, 3, 1, 2, 1, 1},   // Epanechnikov
      {3000, 300, 1, 1, 2, 2, 1},   // biweight
      {3000, 300, 2, 1, 2, 3, 1},   // triweight
      {3000, 300, 1, 2, 3, 1, 1},   // fallback factor
      {3000, 300, 2, 2, 2, 0, 0},   // spherical, q = 0
      {3000, 300, 3, 1, 2, 1, 0},   // spherical Epanechnikov
      {3000, 300, 2, 3, 3, 2, 2},   // spherical, p = 3, q = 2
      {0, 20, 1, 2, 1, 0, 1},     // no observations: zeros
  };
  std::uint64_t seed = 1;
  w->conv.reserve(sizeof confs / sizeof confs[0]);
  for (const Conf &c : confs)
    w->conv.push_back(make_convol(c.n_obs, c.n_grid, c.dim, c.n_resp, c.p, c.q,
                                  c.form, seed++));
  for (const ConvolInput &in : w->conv) {
    const ConvolInput *pin = &in;
    char name[96];
    std::snprintf(name, sizeof name, "convol(p=%g, q=%g, form=%g, dim=%g)",
                  in.par[4], in.par[5], in.par[6], in.par[2]);
    w->calls.push_back(Call{name, in.n_res, [pin](double *out) {
                              convol(const_cast<double *>(pin->par.data()),
                                     const_cast<double *>(pin->x.data()),
                                     const_cast<double *>(pin->y.data()),
                                     const_cast<double *>(pin->g.data()), out);
                            }});
  }
}

// Runs call k into a fresh buffer.
std::vector<double> run(const Call &c) {
  std::vector<double> out(c.n_out, -7.0);
  c.run(out.data());
  return out;
}

// First mismatch between two result vectors, as text; empty when equal.
std::string compare(const Call &c, const std::vector<double> &got,
                    const std::vector<double> &want) {
  for (std::size_t i = 0; i < want.size(); ++i)
    if (bits(got[i]) != bits(want[i])) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "%s: element %zu is %a, want %a",
                    c.name.c_str(), i, got[i], want[i]);
      return buf;
    }
  return "";
}

std::vector<std::vector<double>> reference(const Workload &w) {
  std::vector<std::vector<double>> ref;
  for (const Call &c : w.calls) ref.push_back(run(c));
  return ref;
}

// Runs the calls in the given order in a child process that has made no
// library call before (the parent makes none before forking), with the
// results in a shared mapping. Empty when the child did not finish.
std::vector<std::vector<double>> in_fresh_process(
    const Workload &w, const std::vector<std::size_t> &order) {
  std::vector<std::size_t> offset(w.calls.size() + 1, 0);
  for (std::size_t k = 0; k < w.calls.size(); ++k)
    offset[k + 1] = offset[k] + w.calls[k].n_out;
  const std::size_t bytes = (offset.back() + 1) * sizeof(double);
  void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return {};
  double *out = static_cast<double *>(m);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (std::size_t k : order) w.calls[k].run(out + offset[k]);
    _exit(0);
  }
  int status = 0;
  std::vector<std::vector<double>> res;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
      WEXITSTATUS(status) == 0)
    for (std::size_t k = 0; k < w.calls.size(); ++k)
      res.emplace_back(out + offset[k], out + offset[k + 1]);
  munmap(m, bytes);
  return res;
}

// No routine keeps anything from an earlier call (a constant cached at the
// first call, a reused accumulator, a remembered sweep start): two fresh
// processes that make the same calls in opposite orders get the same bits,
// and so does this process afterwards, calling each one twice in a row.
TEST(NoStateBetweenCalls, HistoryDoesNotMatter) {
  Workload w;
  build(&w);
  std::vector<std::size_t> forward(w.calls.size()), backward;
  for (std::size_t k = 0; k < forward.size(); ++k) forward[k] = k;
  backward.assign(forward.rbegin(), forward.rend());
  // Interleave: each convol configuration right after a different one.
  std::vector<std::size_t> mixed;
  for (std::size_t k = 0; k < forward.size(); k += 2) mixed.push_back(k);
  for (std::size_t k = forward.size(); k-- > 0;)
    if (k % 2) mixed.push_back(k);

  const auto a = in_fresh_process(w, forward);
  const auto b = in_fresh_process(w, backward);
  const auto c = in_fresh_process(w, mixed);
  ASSERT_EQ(a.size(), w.calls.size()) << "child process failed";
  ASSERT_EQ(b.size(), w.calls.size()) << "child process failed";
  ASSERT_EQ(c.size(), w.calls.size()) << "child process failed";
  for (std::size_t k = 0; k < w.calls.size(); ++k) {
    std::string m = compare(w.calls[k], b[k], a[k]);
    EXPECT_TRUE(m.empty()) << m << " (fresh process, reverse order)";
    m = compare(w.calls[k], c[k], a[k]);
    EXPECT_TRUE(m.empty()) << m << " (fresh process, interleaved order)";
  }
  for (std::size_t k = w.calls.size(); k-- > 0;)
    for (int rep = 0; rep < 2; ++rep) {
      const std::string m = compare(w.calls[k], run(w.calls[k]), a[k]);
      EXPECT_TRUE(m.empty()) << m << " (this process, repetition " << rep << ")";
    }
  // The inputs (finite, no NaN) are still what they were.
  Workload fresh;
  build(&fresh);
  for (std::size_t k = 0; k < w.conv.size(); ++k) {
    EXPECT_TRUE(w.conv[k].par == fresh.conv[k].par) << k;
    EXPECT_TRUE(w.conv[k].x == fresh.conv[k].x) << k;
    EXPECT_TRUE(w.conv[k].y == fresh.conv[k].y) << k;
    EXPECT_TRUE(w.conv[k].g == fresh.conv[k].g) << k;
  }
}

// Eight threads start together and each runs the whole call list several
// times, each thread in its own order, so that different routines and
// different convol configurations overlap. Every result has the bits of
// the single-threaded pass.
TEST(Threads, ConcurrentCallsGiveTheSingleThreadedBits) {
  Workload w;
  build(&w);
  const auto ref = reference(w);
  const int kThreads = 8;
  const int kRounds = 6;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> failure(kThreads);
  std::vector<long> checked(kThreads, 0);

  auto worker = [&](int t) {
    // Each thread's order: a rotation and, for odd threads, a reversal.
    std::vector<std::size_t> order(w.calls.size());
    for (std::size_t k = 0; k < order.size(); ++k)
      order[k] = (k + std::size_t(t) * 5) % order.size();
    if (t % 2) std::reverse(order.begin(), order.end());
    // Result buffers of this thread only, allocated before the start.
    std::vector<std::vector<double>> out(w.calls.size());
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k].assign(w.calls[k].n_out, 0.0);
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < kRounds; ++round)
      for (std::size_t k : order) {
        std::fill(out[k].begin(), out[k].end(), -7.0);
        w.calls[k].run(out[k].data());
        const std::string m = compare(w.calls[k], out[k], ref[k]);
        if (!m.empty() && failure[t].empty())
          failure[t] = m + " (thread " + std::to_string(t) + ", round " +
                       std::to_string(round) + ")";
        ++checked[t];
      }
  };

  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) pool.emplace_back(worker, t);
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (std::thread &th : pool) th.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(failure[t].empty()) << failure[t];
    EXPECT_EQ(checked[t], long(kRounds) * long(w.calls.size()));
  }
}

}  // namespace
