// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// kavrion new-app: a new application project, out of tree, against the installed application kit.
#pragma once

#include <string>
#include <vector>

namespace kavrion::cli {

struct NewApp {
  std::string dir;                 // as given
  std::string name;                // the project's and the image's name: the directory's
  std::string kit_prefix;          // where the kit is installed
  std::vector<std::string> files;  // written, relative to dir
};

// Writes main.c, CMakeLists.txt and README.md from the kit's template into dir, which must not exist
// or be empty. kit_prefix empty: the installation this kavrion belongs to. Throws BadInput.
NewApp WriteNewApp(const std::string& dir, const std::string& kit_prefix);

}  // namespace kavrion::cli
