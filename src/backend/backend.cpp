#include "backend/backend.hpp"

namespace kestro::backend {

Err InvalidServerResponse() {
  // One shared value, so callers may also compare by identity.
  static const Err e = model::New("Invalid server response");
  return e;
}

bool Answered(const Err& e) { return model::As<ErrorAnswer>(e) || model::As<model::BackStatusError>(e); }

}  // namespace kestro::backend
