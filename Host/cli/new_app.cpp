// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/cli/new_app.h"

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "Host/kavrion/errors.h"

namespace kavrion::cli {

namespace fs = std::filesystem;

namespace {

// The kit's files as installed under a prefix (cmake/firmware_install.cmake).
constexpr char kTemplateDir[] = "share/kavrion/kit/template";
// WriteNewApp only tests that it exists, as a sign that a prefix holds the kit.
constexpr char kConfig[] = "share/kavrion/cmake/KavrionConfig.cmake";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A failed open shows on in. An empty file sets the fail bit on text instead, so it passes and
  // gives an empty string.
  if (!in) throw BadInput(fmt::format("new-app: cannot read the kit's {}", path.string()));
  return text.str();
}

std::string Substituted(std::string text, const std::string& name, const std::string& prefix) {
  // The search resumes behind the inserted value, so a value that holds its own key cannot loop
  // forever. The prefix goes in last, so an @NAME@ inside it stays as it is.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"@NAME@", name}, {"@PREFIX@", prefix}})
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  return text;
}

// The prefix this program is installed under: PREFIX/bin/kavrion.
fs::path OwnPrefix() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // /opt/kit/bin/kavrion gives /opt/kit. An empty path tells the caller that the link could not be
  // read.
  return ec ? fs::path() : self.parent_path().parent_path();
}

}  // namespace

// The name, the kit and the target are all checked before the disk is touched. A failure after
// that leaves the directory and the files written so far.
NewApp WriteNewApp(const std::string& dir, const std::string& kit_prefix) {
  NewApp app;
  app.dir = dir;
  const fs::path target = fs::path(dir).lexically_normal();
  // "apps/blink/" has no file name after its last slash, so the name comes from the parent path:
  // "blink".
  app.name = (target.has_filename() ? target.filename() : target.parent_path().filename()).string();
  // A CMake target, a file name and part of a C string alike.
  if (!std::regex_match(app.name, std::regex("[A-Za-z][A-Za-z0-9_-]*")))
    throw BadInput(
        fmt::format("new-app: '{}' cannot name an application: the directory's name is the project's, "
                    "and it takes letters, digits, '_' and '-', a letter first",
                    app.name));

  const fs::path prefix = kit_prefix.empty() ? OwnPrefix() : fs::absolute(kit_prefix).lexically_normal();
  // The empty prefix is ruled out first, since joined to kConfig it would be looked up in the
  // current directory.
  if (prefix.empty() || !fs::exists(prefix / kConfig) || !fs::exists(prefix / kTemplateDir / "main.c"))
    throw BadInput(fmt::format(
        "new-app: no application kit {}{}: install Kavrion (make install, or the Debian package) and run the "
        "installed kavrion, or name the installation with --kit PREFIX",
        kit_prefix.empty() ? "beside this kavrion" : "under ", kit_prefix.empty() ? "" : prefix.string()));
  app.kit_prefix = prefix.string();

  std::error_code ec;
  if (fs::exists(target, ec) && !(fs::is_directory(target, ec) && fs::is_empty(target, ec)))
    throw BadInput(fmt::format("new-app: {} already exists and is not an empty directory; name a new one", dir));
  fs::create_directories(target, ec);
  if (ec) throw BadInput(fmt::format("new-app: cannot create {}: {}", dir, ec.message()));

  const struct {
    const char* from;
    const char* to;
  } files[] = {{"main.c", "main.c"}, {"CMakeLists.txt.in", "CMakeLists.txt"}, {"README.md.in", "README.md"}};
  for (const auto& f : files) {
    const std::string text = Substituted(ReadFile(prefix / kTemplateDir / f.from), app.name, app.kit_prefix);
    std::ofstream out(target / f.to, std::ios::binary);
    out << text;
    // Flushing here brings out a failed open or a full disk; the destructor would drop the error
    // silently.
    if (!out.flush()) throw BadInput(fmt::format("new-app: cannot write {}", (target / f.to).string()));
    app.files.emplace_back(f.to);
  }
  return app;
}

}  // namespace kavrion::cli
