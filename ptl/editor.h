#pragma once
// The editing step of the filter commands: a text goes into a new
// temporary file, the user's editor runs on it attached to ptl's terminal,
// and the file's text comes back. The temporary file is removed on every
// way out, failures included.

#include <string>
#include <string_view>

#include "ptl/error.h"

namespace pontrel::ptl {

struct EditRequest {
  // The program to run, not split into words and not run through a shell
  // (looked up in PATH when it holds no "/").
  std::string editor;
  // Where the temporary file "filter-<unique>.tengo" is made.
  std::string temp_dir;
  // The text the file starts with.
  std::string initial;
  // Names the write in its failure: "failed to write template: %w" rather
  // than "failed to write initial content: %w".
  bool initial_is_template = false;
};

// The edited text with surrounding white space stripped. Failures:
// "failed to create temp file: %w", "failed to write initial content: %w"
// or "failed to write template: %w", "editor failed: %w" (the editor could
// not start or ended with a non-zero status), "failed to read edited
// content: %w".
Result<std::string> EditText(const EditRequest& request);

// Keeps `text` in a new file of mode 0600 in `dir`, named
// "filter-kept-<unique>.tengo", and returns its path.
Result<std::string> KeepText(const std::string& dir, std::string_view text);

// The script a new filter starts from: how a filter script reads its
// request and answers, with an example.
extern const char kFilterTemplate[];

}  // namespace pontrel::ptl
