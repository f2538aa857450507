#pragma once
// Child programs for the command-runner and command-model tests: Python
// scripts written to a fresh temporary directory and started by their
// command line (python3 <script> <args>), never through a shell.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::llm::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelno-llm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  std::string write(std::string_view name, std::string_view content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  std::string read(std::string_view name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
};

// The model double: `python3 fake.py <log> <plan>`. It appends one JSON line
// per run to <log> (its arguments, its standard input and the two
// environment variables the tests look at), then acts on <plan>: a JSON
// object keyed by the request's "op" (or "default"), each entry holding
// optional "stdout" (text), "stdout_hex", "exit" (code), "signal" (number,
// sent to itself) and "sleep" (seconds).
inline constexpr std::string_view kFakeModel = R"py(import json, os, sys, time
log, plan = sys.argv[1], sys.argv[2]
data = sys.stdin.buffer.read()
with open(log, "a") as f:
    f.write(json.dumps({"argv": sys.argv[3:], "stdin": data.decode("utf-8", "replace"),
                        "secret": os.environ.get("KELNO_TEST_SECRET"),
                        "plain": os.environ.get("KELNO_TEST_PLAIN")}) + "\n")
try:
    op = json.loads(data).get("op")
except Exception:
    op = None
with open(plan) as f:
    steps = json.load(f)
step = steps.get(op, steps.get("default", {}))
time.sleep(step.get("sleep", 0))
out = sys.stdout.buffer
if "stdout" in step:
    out.write(step["stdout"].encode("utf-8"))
if "stdout_hex" in step:
    out.write(bytes.fromhex(step["stdout_hex"]))
out.flush()
if "signal" in step:
    os.kill(os.getpid(), step["signal"])
sys.exit(step.get("exit", 0))
)py";

}  // namespace kelno::llm::testing
