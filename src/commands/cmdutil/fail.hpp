// The ending of a handler that did not do what was asked and has said so in
// its own words: the error record in the log, the user's text, and a run that
// fails with status 1 and no second report from the parser.
#pragma once

#include <string>
#include <string_view>

#include "commands/cmdutil/factory.hpp"
#include "logger/logger.hpp"
#include "logger/source_location.hpp"
#include "model/errors.hpp"

namespace kestro::commands::cmdutil {

// The failure a handler returns once the user has been told: status 1, no
// report from the parser. The cause is kept for whoever looks at the chain.
inline Err Told(const Err& cause = nullptr) {
  return model::Reported(cause ? cause : model::New("the command failed"));
}

// Logs `cause` under `action` (the record names the caller's file and
// function), prints `text` on standard output, and fails as Told.
inline Err Tell(Factory& f, std::string_view action, const Err& cause, const std::string& text,
                logger::SourceLocation loc = logger::SourceLocation::current()) {
  logger::Error(action, cause, nullptr, loc);
  f.Print(text);
  return Told(cause);
}

// Prints `text` on standard output and fails as Told, with no error record.
inline Err Tell(Factory& f, const std::string& text) {
  f.Print(text);
  return Told();
}

}  // namespace kestro::commands::cmdutil
