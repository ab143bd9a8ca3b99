#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/support.h"

namespace quillmesh::test {

// A skill finder or installer: a program that records its standard input and then follows a script.
// It prints nothing until it is told otherwise. One run at a time.
class FakeSkillCommand {
 public:
  FakeSkillCommand();

  const std::string& path() const { return path_; }

  void print(std::string_view output);
  // Runs shell commands in place of printing.
  void perform(std::string_view script);

  // What each run so far was given.
  std::vector<Json> inputs() const;

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace quillmesh::test
