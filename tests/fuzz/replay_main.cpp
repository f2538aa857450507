// Replays kept fuzz inputs through a target's entry point, for the build
// without libFuzzer: `kelno_fuzz_replay <target> <file or folder>...`.
// A target that crashes or trips an assertion fails the ctest; the inputs
// that once failed are kept in the corpus so that the fault stays fixed.
//
// A target with written-down answers (tests/fuzz/answers/<target>.txt, beside
// the corpus folder: one line per kept input, its file name, a tab, and the
// answer with \\, \n and bytes outside printable ASCII escaped) must give
// each input's answer exactly, and every input it answers must have one.
// KELNO_FUZZ_WRITE_ANSWERS=1 writes the file from what the target gives
// instead; read it over before keeping it: it is the oracle.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"

namespace {

struct FuzzTarget {
  std::string_view name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

#include "fuzz_targets.inc"

std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (b < 0x20 || b >= 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else out += c;
  }
  return out;
}

using Answers = std::map<std::string, std::string>;

Answers read_answers(const std::filesystem::path& path) {
  Answers out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

bool replay_file(const FuzzTarget& target, const std::filesystem::path& path, const Answers* answers,
                 Answers* written) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that a read past its end is a
  // read past an allocation (as under libFuzzer), not into a spare capacity.
  std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  exact.shrink_to_fit();
  std::string& given = kelno::fuzz::answer_book().given;
  given.clear();
  target.run(exact.data(), exact.size());
  const std::string name = path.filename().string();
  if (written != nullptr && !given.empty()) (*written)[name] = escape(given);
  if (answers == nullptr || written != nullptr) return true;
  const auto kept = answers->find(name);
  if (given.empty() && kept == answers->end()) return true;
  if (kept == answers->end()) {
    std::fprintf(stderr, "%s: no written-down answer; the target answers\n  %s\n", path.c_str(), escape(given).c_str());
    return false;
  }
  if (kept->second != escape(given)) {
    std::fprintf(stderr, "%s: the answer is not the written-down one\n  want %s\n  got  %s\n", path.c_str(),
                 kept->second.c_str(), escape(given).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto* target = std::find_if(std::begin(kFuzzTargets), std::end(kFuzzTargets),
                                    [&](const FuzzTarget& t) { return t.name == name; });
  if (target == std::end(kFuzzTargets)) {
    std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
    return 2;
  }
  std::size_t replayed = 0;
  bool answered_alike = true;
  const bool write = std::getenv("KELNO_FUZZ_WRITE_ANSWERS") != nullptr;
  for (int i = 2; i < argc; ++i) {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path root = argv[i];
    // A corpus folder's answers lie in answers/<target>.txt beside corpus/.
    std::optional<std::filesystem::path> answer_file;
    Answers answers;
    Answers written;
    if (std::filesystem::is_directory(root)) {
      answer_file = std::filesystem::absolute(root).parent_path().parent_path() / "answers" /
                    (std::string(name) + ".txt");
      if (std::filesystem::exists(*answer_file)) answers = read_answers(*answer_file);
      else if (!write) answer_file.reset();
    }
    if (std::filesystem::is_directory(root)) {
      for (const auto& entry : std::filesystem::directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(root);
    }
    for (const auto& file : files) {
      if (!replay_file(*target, file, answer_file ? &answers : nullptr, write ? &written : nullptr)) {
        if (!std::filesystem::exists(file)) return 1;
        answered_alike = false;
      }
      ++replayed;
    }
    if (write && answer_file && !written.empty()) {
      std::filesystem::create_directories(answer_file->parent_path());
      std::ofstream out(*answer_file, std::ios::trunc);
      for (const auto& [file, text] : written) out << file << '\t' << text << '\n';
      if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", answer_file->c_str());
        return 1;
      }
      std::printf("%s: %zu answers written to %s\n", argv[1], written.size(), answer_file->c_str());
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no inputs for %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], replayed);
  return answered_alike ? 0 : 1;
}
