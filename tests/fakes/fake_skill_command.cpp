#include "fakes/fake_skill_command.h"

#include "shared/text.h"

namespace quillmesh::test {
namespace {

constexpr std::string_view kProgram = R"sh(#!/bin/sh
cd "$(dirname "$0")"
{ cat; echo; } >> inputs
. ./script
)sh";

}  // namespace

FakeSkillCommand::FakeSkillCommand() : path_(dir_.script("command", kProgram)) { perform(""); }

void FakeSkillCommand::print(std::string_view output) {
  dir_.write("output", output);
  perform("cat output");
}

void FakeSkillCommand::perform(std::string_view script) { dir_.write("script", script); }

std::vector<Json> FakeSkillCommand::inputs() const {
  std::vector<Json> inputs;
  for (const std::string& line : shared::splitTrimmed(readFile(dir_.path() / "inputs"), '\n')) {
    inputs.push_back(json(line));
  }
  return inputs;
}

}  // namespace quillmesh::test
