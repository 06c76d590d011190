// Inputs and independent reference results for the codec tests: random bytes
// from a fixed seed, and what the host's coreutils programs make of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace codec_test {

// inputs[n] holds n random bytes; the seed is fixed, so every run and every
// platform sees the same inputs.
std::vector<std::string> seeded_inputs(size_t max_length);

// Writes each input to its own file in a fresh directory and runs `command`
// there through /bin/sh; "*" lists the files in input order. Returns the
// lines the command printed (reports a test failure when it fails).
std::vector<std::string> run_on_input_files(const std::vector<std::string>& inputs,
                                            const std::string& command);

// Cuts `data` at random points into pieces of 0 to a little over one block.
std::vector<std::string_view> random_pieces(std::string_view data, std::mt19937& rng);

std::string hex(const uint8_t* bytes, size_t count);

}  // namespace codec_test
