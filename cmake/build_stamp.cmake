# Writes OUTPUT, the source of the program's build stamp: the commit that COMMIT_FILE holds and the
# time of this build. Run only when the commit or the program has changed.
file(READ ${COMMIT_FILE} commit)
string(STRIP "${commit}" commit)
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUTPUT} "#include \"build_stamp.h\"

namespace quillmesh {

const char kBuildCommit[] = \"${commit}\";
const char kBuildDate[] = \"${date}\";

}  // namespace quillmesh
")
