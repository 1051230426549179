// Tests of the error propagation macros.
#include "quorb_base/expected.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

// Two error kinds, converted to `Dest` text by `to_dest` so the mapped macros have a target error
// type.
enum class Source { kShort, kMissing };

struct Dest {
  std::string text;
};

Dest to_dest(Source s) {
  return {s == Source::kShort ? "too short" : "missing"};
}

std::expected<int, Source> source(bool ok, int value = 7) {
  if (!ok) return std::unexpected(Source::kMissing);
  return value;
}

std::expected<void, Source> source_void(bool ok) {
  if (!ok) return std::unexpected(Source::kShort);
  return {};
}

// On success doubles the default value 7 into 14. On failure the macro returns `kMissing` before
// the multiplication.
std::expected<int, Source> twice(bool ok) {
  QUORB_ASSIGN_OR_RETURN(const int v, source(ok));
  return 2 * v;
}

// `reached` is incremented only when both tries succeed. On failure the first `QUORB_TRY` returns
// `kShort`, so `source` never runs and the count stays at 1.
std::expected<int, Source> try_then(bool ok, int& reached) {
  QUORB_TRY(source_void(ok));
  QUORB_TRY(source(ok));
  return ++reached;
}

TEST(ExpectedTest, ValuePassesThroughAndErrorReturnsUnchanged) {
  EXPECT_EQ(twice(true), 14);
  EXPECT_EQ(twice(false), std::unexpected(Source::kMissing));
  int reached = 0;
  EXPECT_EQ(try_then(true, reached), 1);
  EXPECT_EQ(try_then(false, reached), std::unexpected(Source::kShort));
  EXPECT_EQ(reached, 1);
}

// The mapping lambda copies `after` when it is created, and it is only invoked on failure. After
// one success has raised `after` to 1, a failure yields "b, missing1" and leaves `after` at 1. On
// success `v` is 3 + 1 = 4.
std::expected<int, Dest> mapped_assign(bool ok, int& after) {
  const std::string prefix = "b, ";
  // A capture list and a call with commas inside the callable.
  QUORB_ASSIGN_OR_RETURN_MAPPED(int v, source(ok, 3), [&prefix, after](Source s) {
    return Dest{prefix + to_dest(s).text + std::to_string(after)};
  });
  v += 1;
  ++after;
  return v;
}

// Passes a plain function name and a lambda as mappers. A failure stops at the first try, so the
// text comes from `kShort`: "too short".
std::expected<void, Dest> mapped_try(bool ok) {
  QUORB_TRY_MAPPED(source_void(ok), to_dest);
  QUORB_TRY_MAPPED(source(ok), [](Source s) { return to_dest(s); });
  return {};
}

TEST(ExpectedTest, MappedFormsConvertTheErrorAndKeepTheValue) {
  int after = 0;
  EXPECT_EQ(mapped_assign(true, after), 4);
  EXPECT_EQ(after, 1);
  const auto failed = mapped_assign(false, after);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "b, missing1");
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(mapped_try(true));
  const auto failed_try = mapped_try(false);
  ASSERT_FALSE(failed_try);
  EXPECT_EQ(failed_try.error().text, "too short");
}

std::expected<int, Source> counted(int& calls, bool ok) {
  ++calls;
  return source(ok);
}

// Each of the four macro forms must evaluate its expression exactly once, whether it succeeds or
// fails. Four calls per pass is therefore the expected total.
TEST(ExpectedTest, ExpressionIsEvaluatedOnce) {
  for (const bool ok : {true, false}) {
    int calls = 0;
    const auto assign = [&]() -> std::expected<int, Source> {
      QUORB_ASSIGN_OR_RETURN(const int v, counted(calls, ok));
      return v;
    };
    const auto tried = [&]() -> std::expected<int, Source> {
      QUORB_TRY(counted(calls, ok));
      return 0;
    };
    const auto assign_mapped = [&]() -> std::expected<int, Dest> {
      QUORB_ASSIGN_OR_RETURN_MAPPED(const int v, counted(calls, ok), to_dest);
      return v;
    };
    const auto tried_mapped = [&]() -> std::expected<int, Dest> {
      QUORB_TRY_MAPPED(counted(calls, ok), to_dest);
      return 0;
    };
    (void)assign();
    (void)tried();
    (void)assign_mapped();
    (void)tried_mapped();
    EXPECT_EQ(calls, 4) << "ok=" << ok;
  }
}

// A move-only error shows that the macros move the error out of the result instead of copying it.
struct MoveOnlyError {
  std::unique_ptr<std::string> text;
};

std::expected<std::unique_ptr<int>, MoveOnlyError> make(bool ok) {
  if (!ok) return std::unexpected(MoveOnlyError{std::make_unique<std::string>("gone")});
  return std::make_unique<int>(5);
}

// The macro moves the `unique_ptr` out of the result into `p`; the value 5 becomes 6.
std::expected<std::unique_ptr<int>, MoveOnlyError> forward_unique(bool ok) {
  QUORB_ASSIGN_OR_RETURN(auto p, make(ok));
  *p += 1;
  return p;
}

// Assigns into an existing variable rather than declaring one. The mapper takes the error by
// value, which works because the macro passes an rvalue.
std::expected<int, std::string> forward_mapped(bool ok) {
  std::unique_ptr<int> p;
  QUORB_ASSIGN_OR_RETURN_MAPPED(p, make(ok), [](MoveOnlyError e) { return *e.text; });
  return *p;
}

// A mapper taking an rvalue reference can move the text out of the error.
std::expected<void, std::string> try_mapped(bool ok) {
  QUORB_TRY_MAPPED(make(ok), [](MoveOnlyError&& e) { return std::move(*e.text); });
  return {};
}

TEST(ExpectedTest, MoveOnlyValuesAndErrors) {
  const auto ok = forward_unique(true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, 6);
  const auto bad = forward_unique(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(*bad.error().text, "gone");
  const auto good = forward_mapped(true);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, 5);
  const auto bad_mapped = forward_mapped(false);
  ASSERT_FALSE(bad_mapped);
  EXPECT_EQ(bad_mapped.error(), "gone");
  EXPECT_TRUE(try_mapped(true));
  const auto bad_try = try_mapped(false);
  ASSERT_FALSE(bad_try);
  EXPECT_EQ(bad_try.error(), "gone");
}

}  // namespace
