// Entry points of the fuzz targets. Each takes arbitrary bytes and must
// neither crash, hang nor break the invariant it checks (a broken invariant
// aborts). The libFuzzer drivers in this folder call them, and the unit
// tests replay the seed corpora and every input a fuzzer once found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestro::fuzz {

using Target = int (*)(const uint8_t* data, size_t size);

struct NamedTarget {
  const char* name;  // also the folder name of its corpus
  Target run;
};

int Settings(const uint8_t* data, size_t size);
int Manifest(const uint8_t* data, size_t size);
int KeySet(const uint8_t* data, size_t size);
int Token(const uint8_t* data, size_t size);
int PackageRef(const uint8_t* data, size_t size);
int Properties(const uint8_t* data, size_t size);
int ErrorBody(const uint8_t* data, size_t size);
int GitIgnore(const uint8_t* data, size_t size);
int Extract(const uint8_t* data, size_t size);
int AwsXml(const uint8_t* data, size_t size);
int AwsConfig(const uint8_t* data, size_t size);

const std::vector<NamedTarget>& AllTargets();

}  // namespace kestro::fuzz
