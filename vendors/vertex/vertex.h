#pragma once
// The adapter of LLMs whose vendor is "vertex": Google's Vertex AI, named
// by "project:location". The proxy's pass-through is closed to Vertex LLMs
// (every request is refused by the screening); they are served only where
// the gateway builds a chat model itself.

#include <memory>
#include <string>
#include <string_view>

#include "vendors/provider.h"

namespace pontrel::vendors::vertex {

std::unique_ptr<VendorProvider> New();

// The model a Vertex path names: everything after the last "/models/" that
// reaches the end of the path, method suffix included. Fails with "model
// ID not found in URL".
Result<std::string> ModelFromVertexURL(std::string_view path);

struct ProjectLocation {
  std::string project;
  std::string location;
};
// "project:location"; nullopt unless there are exactly two pieces.
std::optional<ProjectLocation> SplitProjectLocation(std::string_view text);

}  // namespace pontrel::vendors::vertex
