#include "host_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace codec_test {

std::vector<std::string> seeded_inputs(size_t max_length) {
    std::mt19937 rng(20240607);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::string> inputs;
    for (size_t n = 0; n <= max_length; ++n) {
        std::string input(n, '\0');
        for (char& c : input) c = static_cast<char>(byte(rng));
        inputs.push_back(std::move(input));
    }
    return inputs;
}

namespace {

// A temporary directory that is removed with everything in it.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string name = (std::filesystem::temp_directory_path() / "codec-test-XXXXXX").string();
        if (mkdtemp(name.data()) != nullptr) path = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

std::string file_name(size_t index) {
    char name[24];                                // room for any size_t
    snprintf(name, sizeof name, "%06zu", index);  // zero-padded: "*" sorts them by index
    return name;
}

}  // namespace

std::vector<std::string> run_on_input_files(const std::vector<std::string>& inputs,
                                            const std::string& command) {
    ScratchDir dir;
    if (dir.path.empty()) {
        ADD_FAILURE() << "cannot create a temporary directory";
        return {};
    }
    for (size_t i = 0; i < inputs.size(); ++i)
        std::ofstream(dir.path / file_name(i), std::ios::binary) << inputs[i];

    const std::string line = "cd '" + dir.path.string() + "' && " + command;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << line;
        return {};
    }
    std::string output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << line;

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(output.substr(start, end - start));
    return lines;
}

std::vector<std::string_view> random_pieces(std::string_view data, std::mt19937& rng) {
    std::uniform_int_distribution<size_t> length(0, 70);
    std::vector<std::string_view> pieces;
    while (!data.empty()) {
        const size_t n = std::min(length(rng), data.size());
        pieces.push_back(data.substr(0, n));
        data.remove_prefix(n);
    }
    return pieces;
}

std::string hex(const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

}  // namespace codec_test
