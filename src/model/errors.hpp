// Errors are values: a shared, immutable error object that may wrap a cause.
// A null Err means success. Nothing is thrown across a module boundary.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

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
}

template <>
struct fmt::formatter<kestro::model::Err> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const kestro::model::Err& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(kestro::model::Text(e), ctx);
  }
};
