// The table of kernel weights and scalar values shared with the R tests
// (tests/testthat/kernel-values.txt; its header says where each expected
// value came from), through the pointer-style entry points, and for the
// kernels also through the value-style routine with the truncated codes.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reference.h"
#include "tavirel.h"
#include "test_util.h"

using namespace tvtest;

namespace {

struct Row {
  int line;
  // cmp is "bits" for an exact match, or a four-character prefix followed by a tolerance: "abs:"
  // makes it absolute, any other prefix relative to want.
  std::string entry, cmp, source, text;
  double d, p, q, want;
  std::vector<double> u;
};

// "-" marks a column the row does not use and reads as 0. Text that strtod cannot parse also gives
// 0, with no error.
double number(const std::string &s) {
  if (s == "-") return 0.0;
  return std::strtod(s.c_str(), nullptr);  // hex floats, NaN, Inf too
}

std::vector<Row> read_table() {
  std::ifstream in(TAVIREL_KERNEL_VALUES);
  std::vector<Row> rows;
  std::string line;
  // n counts skipped comment and blank lines too, so r.line is the line number in the table
  // itself.
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    Row r;
    std::string d, u, p, q, want;
    // Fields are split at whitespace, so the list in u must be written without spaces: "0.3,-0.5"
    // gives two coordinates.
    f >> r.entry >> d >> u >> p >> q >> want >> r.cmp >> r.source;
    r.line = n;
    r.text = line;
    r.d = number(d);
    r.p = number(p);
    r.q = number(q);
    r.want = number(want);
    if (u != "-") {
      std::istringstream us(u);
      for (std::string v; std::getline(us, v, ',');) r.u.push_back(number(v));
    }
    rows.push_back(r);
  }
  return rows;
}

::testing::AssertionResult Matches(const Row &r, double got) {
  if (r.cmp == "bits") return SameBits(got, r.want);
  // Skips the prefix: "abs:1e-12" gives 1e-12.
  const double tol = std::strtod(r.cmp.c_str() + 4, nullptr);
  if (r.cmp.compare(0, 4, "abs:") == 0) return Near(got, r.want, tol);
  return Near(got, r.want, tol * std::fabs(r.want));
}

TEST(KernelValues, TheSharedTable) {
  const std::vector<Row> rows = read_table();
  // An unopened table yields no rows and no error, so without this check the loop below would pass
  // having tested nothing.
  ASSERT_GT(rows.size(), 100u) << "table not read: " << TAVIREL_KERNEL_VALUES;
  for (const Row &r : rows) {
    SCOPED_TRACE("kernel-values.txt:" + std::to_string(r.line) + ": " + r.text);
    std::vector<double> u = r.u;
    u.push_back(-99.0);  // behind the slot, never read for these rows
    double res[2] = {-7.0, 42.0};
    if (r.entry == "pkernel" || r.entry == "skernel") {
      const bool product = r.entry == "pkernel";
      (product ? pkernel : skernel)(&r.d, u.data(), &r.p, &r.q, res);
      EXPECT_TRUE(Matches(r, res[0]));
      // The entry points take d, p and q as doubles, the value routines as int, so the codes are
      // converted here first.
      const int d = ref::to_int(r.d), p = ref::to_int(r.p), q = ref::to_int(r.q);
      EXPECT_TRUE(SameBits(product ? i_pkernel(d, u.data(), p, q)
                                   : i_skernel(d, u.data(), p, q),
                           res[0]));
      EXPECT_TRUE(SameBits(i_kernel(d, u.data(), p, q, product ? 1 : 0),
                           res[0]));
    } else if (r.entry == "gammln") {
      gammln(u.data(), res);
      EXPECT_TRUE(Matches(r, res[0]));
      EXPECT_TRUE(SameBits(i_gammln(u[0]), res[0]));
    } else if (r.entry == "gamm") {
      gamm(u.data(), res);
      EXPECT_TRUE(Matches(r, res[0]));
      EXPECT_TRUE(SameBits(i_gamm(u[0]), res[0]));
    } else if (r.entry == "x_pow") {
      // u[0] is the base and u[1] the exponent, so a row must list both; with one value the -99
      // added above would become the exponent.
      x_pow(&u[0], &u[1], res);
      EXPECT_TRUE(Matches(r, res[0]));
    } else {
      ADD_FAILURE() << "unknown entry " << r.entry;
    }
    EXPECT_EQ(res[1], 42.0);
  }
}

}  // namespace
