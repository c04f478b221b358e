#include "reply_fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvane::plctag::fuzz::one_input(data, size);
  return 0;
}
