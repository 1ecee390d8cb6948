// Runs the provider-names fuzz target as a test: its seed corpus, then a
// fixed stream of pseudo-random inputs. The target traps when a generated
// statement holds a name that is not the provider's own, so a failure here
// is a crash; replay the input with the fuzz build to see it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

class ProviderNamesReplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LLVMFuzzerInitialize(nullptr, nullptr); }
};

TEST_F(ProviderNamesReplay, SeedCorpus) {
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PEDIDOS_PROVIDER_NAMES_CORPUS)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
}

TEST_F(ProviderNamesReplay, PseudoRandomInputs) {
  std::mt19937 random(20261221);
  std::uniform_int_distribution<int> length(0, 400);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int n = 0; n < 20000; ++n) {
    std::vector<std::uint8_t> input(static_cast<std::size_t>(length(random)));
    for (std::uint8_t& b : input) b = static_cast<std::uint8_t>(byte(random));
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
