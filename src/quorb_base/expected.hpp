// Error propagation for functions that return std::expected.
#pragma once

#include <expected>
#include <utility>

#define QUORB_CONCAT_INNER(a, b) a##b
#define QUORB_CONCAT(a, b) QUORB_CONCAT_INNER(a, b)

/// Evaluates `expr` (a std::expected); on failure returns its error from the enclosing function.
#define QUORB_TRY(expr)                                               \
  do {                                                                \
    auto&& quorb_try_result_ = (expr);                                \
    if (!quorb_try_result_) [[unlikely]]                              \
      return ::std::unexpected(std::move(quorb_try_result_).error()); \
  } while (false)

/// Like QUORB_TRY, but returns `map(error)`: the callable given after `expr` converts the source
/// error (as an rvalue) into the enclosing function's error type.
#define QUORB_TRY_MAPPED(expr, ...)                                                  \
  do {                                                                               \
    auto&& quorb_try_result_ = (expr);                                               \
    if (!quorb_try_result_) [[unlikely]]                                             \
      return ::std::unexpected((__VA_ARGS__)(std::move(quorb_try_result_).error())); \
  } while (false)

#define QUORB_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                                  \
  if (!tmp) [[unlikely]]                              \
    return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

/// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define QUORB_ASSIGN_OR_RETURN(lhs, expr) \
  QUORB_ASSIGN_OR_RETURN_IMPL(QUORB_CONCAT(quorb_assign_result_, __LINE__), lhs, expr)

#define QUORB_ASSIGN_OR_RETURN_MAPPED_IMPL(tmp, lhs, expr, ...)      \
  auto tmp = (expr);                                                 \
  if (!tmp) [[unlikely]]                                             \
    return ::std::unexpected((__VA_ARGS__)(std::move(tmp).error())); \
  lhs = std::move(*tmp)

/// Declares or assigns `lhs` from the value of `expr`, or returns `map(error)`: the callable
/// given after `expr` converts the source error (as an rvalue) into the enclosing function's
/// error type. Taking the callable as the trailing arguments lets a lambda contain commas.
#define QUORB_ASSIGN_OR_RETURN_MAPPED(lhs, expr, ...)                                         \
  QUORB_ASSIGN_OR_RETURN_MAPPED_IMPL(QUORB_CONCAT(quorb_assign_result_, __LINE__), lhs, expr, \
                                     __VA_ARGS__)
