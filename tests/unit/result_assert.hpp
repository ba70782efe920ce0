// For tests of functions that return a Result: take the value, or fail the
// assertion with the error's own text.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "model/errors.hpp"

namespace kestro::testing {

// ASSERT_TRUE(Took(ReadSomething(), value)) stores the value, or fails
// showing why there is none.
template <typename T, typename U>
::testing::AssertionResult Took(Result<T> r, U& out) {
  if (!r) return ::testing::AssertionFailure() << model::Text(r.error());
  out = std::move(*r);
  return ::testing::AssertionSuccess();
}

}  // namespace kestro::testing

namespace kestro::testing {

// Stores the value, when there is one, and gives back the error (null on
// success): for tables of calls whose answers are checked afterwards.
template <typename T, typename U>
Err Into(Result<T> r, U& out) {
  if (!r) return r.error();
  out = std::move(*r);
  return nullptr;
}

}  // namespace kestro::testing
