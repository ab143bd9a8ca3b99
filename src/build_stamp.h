// The build's commit and time, made by the build without compile definitions, so that an unchanged
// tree rebuilds nothing. Empty when the checkout has no history.
#pragma once

namespace quillmesh {

extern const char kBuildCommit[];
extern const char kBuildDate[];

}  // namespace quillmesh
