// The local sign-in callback server.
#pragma once

#include "model/errors.hpp"

namespace kestro::api {

class IAPIServer {
 public:
  virtual ~IAPIServer() = default;
  // Listens and serves until the process ends; returns only when listening
  // fails.
  virtual Err ListenAndServe() = 0;
};

}  // namespace kestro::api
