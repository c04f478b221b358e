#pragma once
// Early return of the error of a Result-returning expression.
#define MV_TRY(expr)                                              \
  do {                                                            \
    if (auto r_ = (expr); !r_) return Err{std::move(r_).error()}; \
  } while (0)
#define MV_TRY_ASSIGN(var, expr)                          \
  auto var##_r_ = (expr);                                 \
  if (!var##_r_) return Err{std::move(var##_r_).error()}; \
  auto var = std::move(*var##_r_)
