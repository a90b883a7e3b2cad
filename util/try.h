// The one way a failure is passed up: ORVOLAN_TRY(expr) returns the error of
// `expr`, a failed std::expected (a call or a variable holding one), from the
// enclosing function; ORVOLAN_CO_TRY does the same from a coroutine.
//
//   auto opened = open_env(path);
//   ORVOLAN_TRY(opened);               // or ORVOLAN_TRY(txn.commit());
//   use(*opened);
#pragma once

#include <expected>
#include <utility>

#define ORVOLAN_TRY(expr)                                              \
  do {                                                                 \
    if (auto&& orvolan_try_ = (expr); !orvolan_try_)                   \
      return std::unexpected(std::move(orvolan_try_.error()));         \
  } while (0)

#define ORVOLAN_CO_TRY(expr)                                           \
  do {                                                                 \
    if (auto&& orvolan_try_ = (expr); !orvolan_try_)                   \
      co_return std::unexpected(std::move(orvolan_try_.error()));      \
  } while (0)
