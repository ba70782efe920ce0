// Errors are values: a shared, immutable error object that may wrap a cause.
// A function that only succeeds or fails returns an Err (null means success);
// one that makes something returns a Result<T>, the value or the Err that
// stopped it. Nothing is thrown across a module boundary.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <utility>

#include "util/strings.hpp"

namespace kestro::model {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
  // The wrapped cause, or null.
  virtual std::shared_ptr<const ErrorValue> Unwrap() const { return nullptr; }
};

using Err = std::shared_ptr<const ErrorValue>;

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// An error whose text was made from a context phrase and its cause's text;
// the cause stays reachable for As<T>.
class WrappedError : public ErrorValue {
 public:
  WrappedError(std::string text, Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Error() const override { return text_; }
  Err Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Err cause_;
};

inline Err New(std::string text) { return std::make_shared<TextError>(std::move(text)); }

template <typename... A>
Err Errorf(fmt::format_string<A...> f, A&&... args) {
  return New(fmt::format(f, std::forward<A>(args)...));
}

// Wrapf(cause, "failed to set env config: {}", cause) keeps the cause.
template <typename... A>
Err Wrapf(Err cause, fmt::format_string<A...> f, A&&... args) {
  return std::make_shared<WrappedError>(fmt::format(f, std::forward<A>(args)...), std::move(cause));
}

// A failure the command has already told the user about in its own words:
// the run still ends with status 1, but the command-line parser adds no
// report of its own.
class ReportedError : public WrappedError {
 public:
  explicit ReportedError(Err cause) : WrappedError(cause ? cause->Error() : std::string(), cause) {}
};

inline Err Reported(Err cause) { return std::make_shared<ReportedError>(std::move(cause)); }

// The first error in the chain of the given type, or null.
template <typename T>
const T* As(const Err& e) {
  for (Err cur = e; cur; cur = cur->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(cur.get())) return t;
  }
  return nullptr;
}

inline std::string Text(const Err& e) { return e ? e->Error() : std::string("<nil>"); }

// The value a function made, or the error that stopped it. Read the value
// with * or ->, never with value(): that one throws.
template <typename T>
using Result = tl::expected<T, Err>;

// The failing side of a Result: `return Fail(err);`. A failure always carries
// an error, so a null one (a caller's slip) still reads as a failure.
inline tl::unexpected<Err> Fail(Err e) {
  if (!e) e = New("unknown error");
  return tl::unexpected<Err>(std::move(e));
}

// The error of a Result, or null when it holds a value: for a caller that
// only passes the failure on.
template <typename T>
Err ErrOf(const Result<T>& r) {
  return r ? nullptr : r.error();
}

// The platform's error answer; callers test StatusCode.
class BackStatusError : public ErrorValue {
 public:
  int StatusCode = 0;
  std::string Err;
  std::string Message;
  std::string Error() const override {
    return fmt::format("StatusCode: {}, Error: {}, Message: {}", StatusCode, Err, Message);
  }
};

// An error report of a blueprint command.
struct CmdError {
  std::string Message;
  int Code = 0;
};

}  // namespace kestro::model

namespace kestro {
using model::Err;
using model::ErrOf;
using model::Fail;
using model::Result;
}  // namespace kestro

// An error formatted into a message ("failed to list clouds: {}") shows its text with its
// control characters escaped: much of it comes from outside (a platform's error body, an AWS
// or GitHub answer, a parser's excerpt of a hostile file), and every message built with it is
// meant for a terminal. Its line breaks stay, since its own lines are ours. So a wrapping
// error's text holds its cause escaped, while Error() of the error made from the outside text
// (a BackStatusError, say) keeps it as it came, for the log and for the callers that test it.
template <>
struct fmt::formatter<kestro::model::Err> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const kestro::model::Err& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(
        kestro::util::EscapeControls(kestro::model::Text(e), kestro::util::LineBreaks::Keep), ctx);
  }
};
