/*
 * Checks SHAKE128 and SHAKE256 against recorded vectors, each holding a name, an input and the
 * expected output, whose length decides how many bytes are squeezed. The vectors run once with
 * input and output whole, then again with both cut at random points, and both ways must give the
 * recorded bytes. Any name other than "shake128" is run as SHAKE256. A last test covers reusing
 * one object after a reset.
 */
#include <gtest/gtest.h>

#include <random>

#include "src/lib/keccak.h"
#include "tests/mldsa/vectors.h"

namespace fenk::mldsa_test {
namespace {

struct ShakeVector {
  std::string name;
  Bytes input, output;
};

std::vector<ShakeVector> shake_vectors() {
  std::vector<ShakeVector> out;
  for (const auto& r : read_records("shake_vectors.txt")) out.push_back({r[0], from_hex(r[1]), from_hex(r[2])});
  return out;
}

template <class Shake>
Bytes one_shot(const Bytes& input, size_t n) {
  Shake h;
  h.absorb(input);
  Bytes out(n);
  h.squeeze(out);
  return out;
}

// Absorbs and squeezes in chunks of random sizes (including empty ones).
template <class Shake>
Bytes in_chunks(const Bytes& input, size_t n, std::mt19937& rng) {
  Shake h;
  // A draw of 0 passes an empty span and leaves i where it is, so the loop simply draws again; the
  // cap at input.size() - i makes the last chunk end exactly at the input's end.
  for (size_t i = 0; i < input.size();) {
    const size_t len = std::min<size_t>(rng() % 200, input.size() - i);
    h.absorb(std::span(input).subspan(i, len));
    i += len;
  }
  Bytes out(n);
  for (size_t i = 0; i < n;) {
    const size_t len = std::min<size_t>(rng() % 200, n - i);
    h.squeeze(std::span(out).subspan(i, len));
    i += len;
  }
  return out;
}

TEST(Shake, MatchesHashlib) {
  const auto vectors = shake_vectors();
  // Without this count a shortened vector file would let the loop pass with little or nothing
  // compared.
  ASSERT_EQ(vectors.size(), 16u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name + " of " + std::to_string(v.input.size()) + " bytes");
    const Bytes got = v.name == "shake128" ? one_shot<keccak::Shake128>(v.input, v.output.size())
                                           : one_shot<keccak::Shake256>(v.input, v.output.size());
    EXPECT_EQ(to_hex(got), to_hex(v.output));
  }
}

TEST(Shake, SplittingInputAndOutputChangesNothing) {
  const uint32_t seed = 2024;
  // One generator with a fixed seed serves all rounds, so the cuts differ from round to round yet
  // repeat from run to run.
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (const auto& v : shake_vectors()) {
    for (int round = 0; round < 4; ++round) {
      const Bytes got = v.name == "shake128" ? in_chunks<keccak::Shake128>(v.input, v.output.size(), rng)
                                             : in_chunks<keccak::Shake256>(v.input, v.output.size(), rng);
      EXPECT_EQ(to_hex(got), to_hex(v.output)) << v.name << " of " << v.input.size() << " bytes";
    }
  }
}

TEST(Shake, ResetStartsAFreshInput) {
  keccak::Shake256 h;
  const Bytes junk(50, 0xAB);
  h.absorb(junk);
  Bytes ignored(10);
  // Squeezing before the reset means the object has already moved on to output, and reset must
  // undo that as well as drop the junk.
  h.squeeze(ignored);
  h.reset();
  Bytes out(32), expected(32);
  h.squeeze(out);
  keccak::shake256(expected, {});
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace fenk::mldsa_test
