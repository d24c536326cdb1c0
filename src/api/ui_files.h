// The interface files, built into the executable.
#pragma once

#include <span>
#include <string_view>

namespace verdok::api {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/vendor/pdf.min.mjs", ...
  std::string_view data;
};

std::span<const EmbeddedFile> uiFiles();

}  // namespace verdok::api
