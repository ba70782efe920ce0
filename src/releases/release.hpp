// The self-updater.
#pragma once

#include <string>

#include "model/context.hpp"
#include "model/errors.hpp"

namespace kestro::releases {

class IRelease {
 public:
  virtual ~IRelease() = default;
  virtual Err GetLastVersion(model::Context& ctx, std::string& tag) = 0;
  virtual void UpdateToTheLastVersion(model::Context& ctx, const std::string& invocationPath) = 0;
  virtual void ValidateLastVersion(model::Context& ctx, const std::string& invocationPath) = 0;
};

}  // namespace kestro::releases
