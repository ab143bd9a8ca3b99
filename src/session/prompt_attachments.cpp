#include "session/prompt_attachments.h"

#include "shared/args.h"

namespace quillmesh::session {

std::string AugmentPromptWithAttachments(std::string_view prompt, const shared::Json& params) {
  std::string lines;
  for (const shared::Json& entry : shared::ListArg(params, "attachments")) {
    const std::string path = shared::StringArg(entry, "path");
    if (path.empty()) continue;
    lines += fmt::format("- {}: {}\n", shared::StringArg(entry, "name", "attachment"), path);
  }
  if (lines.empty()) return std::string(prompt);
  return fmt::format("User-selected local attachments:\n{}\n{}", lines, prompt);
}

}  // namespace quillmesh::session
