// Replays the fuzzer's seeds and saved crash inputs, plus deterministic mutations of them,
// through the reply parsers under the sanitizers of the ordinary test build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "../../fuzz/plctag/reply_fuzz_body.hpp"

namespace {

std::vector<std::vector<uint8_t>> load(const char* dir) {
  std::vector<std::vector<uint8_t>> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
    std::ifstream f(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

TEST(ReplyParsers, SurviveSavedAndMutatedInputs) {
  auto inputs = load(PLCTAG_FUZZ_DIR "/corpus");
  auto crashes = load(PLCTAG_FUZZ_DIR "/regressions");
  ASSERT_FALSE(inputs.empty());
  for (const auto& in : crashes) morvane::plctag::fuzz::one_input(in.data(), in.size());
  std::mt19937 gen(12345);
  for (const auto& seed : inputs) {
    morvane::plctag::fuzz::one_input(seed.data(), seed.size());
    for (int round = 0; round < 2000; ++round) {
      std::vector<uint8_t> m = seed;
      const int edits = 1 + static_cast<int>(gen() % 4);
      for (int e = 0; e < edits && !m.empty(); ++e) {
        size_t at = 1 + gen() % std::max<size_t>(1, m.size() - 1);
        switch (gen() % 3) {
          case 0: if (at < m.size()) m[at] = static_cast<uint8_t>(gen()); break;
          case 1: m.resize(at); break;
          case 2: m.insert(m.begin() + static_cast<std::ptrdiff_t>(std::min(at, m.size())), static_cast<uint8_t>(gen())); break;
        }
      }
      morvane::plctag::fuzz::one_input(m.data(), m.size());
    }
  }
}
