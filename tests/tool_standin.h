// Stand-ins for the Mac's tools in a temporary directory put first on PATH.
// Each tool prints "<profile>/tools/<tool> <args>.out" and exits with the
// number in the matching ".exit" file (0 without one); without an ".out" file
// it fails with status 1. `xcrun devicectl list devices --json-output <file>`
// copies "tools/xcrun devicectl list devices --json-output.json" to <file>.
// Every run is logged, one "<tool> <args>" line each, to calls().
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

class ToolStandin {
 public:
  explicit ToolStandin(std::initializer_list<const char*> tools = {"system_profiler", "ioreg", "xcrun",
                                                                   "ideviceinfo"}) {
    char tmpl[] = "/tmp/orvanite-standin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "profile" / "tools");
    std::string script = "#!/bin/sh\n"
                         "p='" + (dir_ / "profile").string() + "'\n"
                         "tool=$(basename \"$0\")\n"
                         "echo \"$tool $*\" >> \"$p/calls.log\"\n"
                         "if [ \"$tool\" = xcrun ] && [ \"$*\" = \"devicectl list devices --json-output $5\" ]; then\n"
                         "  f=\"$p/tools/xcrun devicectl list devices --json-output.json\"\n"
                         "  [ -f \"$f\" ] && cat \"$f\" > \"$5\"\n"
                         "fi\n"
                         "key=\"$p/tools/$tool $*\"\n"
                         "if [ -f \"$key.out\" ]; then\n"
                         "  cat \"$key.out\"\n"
                         "  if [ -f \"$key.exit\" ]; then exit \"$(cat \"$key.exit\")\"; fi\n"
                         "  exit 0\n"
                         "fi\n"
                         "if [ \"$tool\" = xcrun ] && [ -f \"$f\" ]; then exit 0; fi\n"
                         "echo \"$tool: no answer for: $*\" >&2\n"
                         "exit 1\n";
    write(dir_ / "bin" / "standin", script);
    std::filesystem::permissions(dir_ / "bin" / "standin", std::filesystem::perms::owner_all);
    for (const char* t : tools) std::filesystem::create_symlink("standin", dir_ / "bin" / t);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~ToolStandin() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ToolStandin(const ToolStandin&) = delete;
  ToolStandin& operator=(const ToolStandin&) = delete;

  // The answer of "<tool> <args>": its output and, when not 0, its exit status.
  void answer(const std::string& command, const std::string& output, int exit_status = 0) const {
    write(dir_ / "profile" / "tools" / (command + ".out"), output);
    if (exit_status != 0) write(dir_ / "profile" / "tools" / (command + ".exit"), std::to_string(exit_status));
  }
  void answer_from_file(const std::string& command, const std::filesystem::path& source) const {
    answer(command, read(source));
  }
  void devicectl_file(const std::string& content) const {
    write(dir_ / "profile" / "tools" / "xcrun devicectl list devices --json-output.json", content);
  }
  // Replaces a tool by a script of its own (a "#!/bin/sh" body).
  void script(const std::string& tool, const std::string& body) const {
    auto p = dir_ / "bin" / tool;
    std::filesystem::remove(p);
    write(p, body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::string tool_path(const std::string& tool) const { return (dir_ / "bin" / tool).string(); }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read(dir_ / "profile" / "calls.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void write(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

// The process ids a stand-in wrote to `path`, one a line.
inline std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Whether a process still runs: gone, or a zombie no one has reaped yet, is
// not running.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}
