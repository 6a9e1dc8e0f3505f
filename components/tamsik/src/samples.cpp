// The harmless samples behind the built-in signatures. The "families" are generated text:
// deterministic, so every build and every machine derives the same signatures from them,
// and nothing in them can run.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelto/components/tamsik.hpp"

namespace zelto::components {

namespace {

// xorshift64*: a tiny deterministic generator; the samples only need to be reproducible.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 32> kWords = {
    "alder",  "birch",   "cedar",   "dune",   "ember",   "fjord",  "grove",   "heath",
    "inlet",  "juniper", "kelp",    "lagoon", "marsh",   "nettle", "oasis",   "prairie",
    "quarry", "reed",    "savanna", "tundra", "upland",  "vale",   "willow",  "yarrow",
    "zephyr", "basalt",  "cinder",  "delta",  "estuary", "flint",  "glacier", "hollow"};

// About `size` bytes of lines of generated words, headed by a notice of what it is.
std::string generated_family(std::string_view label, std::uint64_t seed, std::size_t size) {
  std::string text = "# Zelto Duvero synthetic threat fixture " + std::string(label) +
                     ": generated words, harmless, not a program\n";
  Generator gen(seed);
  while (text.size() < size) {
    const std::uint64_t r = gen.next();
    const int words = 3 + static_cast<int>(r % 9);
    for (int w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      text += kWords[gen.next() % kWords.size()];
      if (gen.next() % 5 == 0) text += std::to_string(gen.next() % 1000);
    }
    text += '\n';
  }
  return text;
}

}  // namespace

std::vector<ThreatSample> builtin_samples() {
  // The EICAR string is assembled from two halves so this library's bytes never carry it.
  std::string eicar =
      std::string(R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$)") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return {
      {"EICAR-Test-File", "test_file", 1.0, std::move(eicar)},
      {"Synthetic.Dropper.A", "synthetic_family", 0.8,
       generated_family("Synthetic.Dropper.A", 1, 48 * 1024)},
      {"Synthetic.Miner.B", "synthetic_family", 0.6,
       generated_family("Synthetic.Miner.B", 2, 64 * 1024)},
      {"Synthetic.Wiper.C", "synthetic_family", 0.9,
       generated_family("Synthetic.Wiper.C", 3, 32 * 1024)},
  };
}

}  // namespace zelto::components
