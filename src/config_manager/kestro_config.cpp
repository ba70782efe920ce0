// Placeholder until the manifest lands: keeps the store linkable.
#include "config_manager/config_manager.hpp"

namespace kestro::config_manager {

Err vCfg::SetKestroConfig(const std::string& dir) {
  auto lk = Lock();
  v = Store{};
  configFilePath_.clear();
  SetConfig("kestro", "json", dir);
  return nullptr;
}

Err vCfg::ReadKestroConfig(const std::string& dir, KestroConfig& out) {
  return model::New("reading kestro.json is not available yet");
}

}  // namespace kestro::config_manager
