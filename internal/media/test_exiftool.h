#pragma once

// ExifTool, another program's reader of XMP, for tests that check what the
// program writes as others see it.

#include <stdio.h>

#include <string>
#include <vector>

#include "internal/base/json_value.h"

namespace vellora::media::testing {

// The standard output of a shell command, or "" when it could not run.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A path quoted for the shell.
inline std::string Quoted(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Everything ExifTool reads in a file, one JSON object with group-qualified
// names, or null when ExifTool failed.
inline JsonValue ExiftoolFields(const std::string& path) {
  auto parsed =
      ParseJson(CommandOutput("exiftool -j -G1 -struct -n " + Quoted(path) + " 2>/dev/null"));
  if (!parsed || !parsed->is_array() || parsed->empty()) return nullptr;
  return (*parsed)[0];
}

// A list field as ExifTool gives it (a single item as a plain value).
inline std::vector<std::string> ExiftoolList(const JsonValue& fields, const std::string& name) {
  std::vector<std::string> out;
  if (!fields.is_object() || !fields.contains(name)) return out;
  const JsonValue& value = fields[name];
  if (value.is_array()) {
    for (const auto& item : value)
      out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  } else {
    out.push_back(value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

}  // namespace vellora::media::testing
