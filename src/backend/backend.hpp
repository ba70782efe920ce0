// The platform API client.
#pragma once

#include "model/errors.hpp"

namespace kestro::backend {

class IBackendService {
 public:
  virtual ~IBackendService() = default;
};

}  // namespace kestro::backend
