// The libFuzzer entry point of one target, chosen at compile time.
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return KESTRO_FUZZ_TARGET(data, size); }
