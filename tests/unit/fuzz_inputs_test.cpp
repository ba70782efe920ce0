// Replays every fuzz target's seed corpus and every input a fuzzer found
// (fuzz/found/<target>/) through the same entry points the fuzzers call: a
// fault fixed once stays fixed. A broken invariant aborts the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

#include "targets.hpp"

namespace fs = std::filesystem;

namespace kestro::fuzz {
// Test names and failure messages show the target's name.
void PrintTo(const NamedTarget& t, std::ostream* os) { *os << t.name; }
}  // namespace kestro::fuzz

namespace {

std::vector<fs::path> Inputs(const std::string& target) {
  std::vector<fs::path> out;
  for (const char* kind : {"corpus", "found"}) {
    fs::path dir = fs::path(KESTRO_SOURCE_DIR) / "fuzz" / kind / target;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FuzzInputs : public ::testing::TestWithParam<kestro::fuzz::NamedTarget> {};

TEST_P(FuzzInputs, ReplayWithoutFault) {
  const auto& t = GetParam();
  // The extract target works in TMPDIR; keep its sandbox out of /tmp.
  fs::path tmp = fs::temp_directory_path() / ("kestro-fuzz-inputs-" + std::string(t.name));
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  std::string oldTmp = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  auto inputs = Inputs(t.name);
  EXPECT_FALSE(inputs.empty()) << "no seed corpus for " << t.name;
  for (const auto& p : inputs) {
    SCOPED_TRACE(p.string());
    std::ifstream f(p, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(t.run(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  }
  if (old) setenv("TMPDIR", oldTmp.c_str(), 1);
  else unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

INSTANTIATE_TEST_SUITE_P(All, FuzzInputs, ::testing::ValuesIn(kestro::fuzz::AllTargets()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
