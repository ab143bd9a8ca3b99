// The one reader and the one writer of JSON. Never use Json::parse or Json::dump on the wire: their
// number texts, escapes and error behaviour differ from what peers expect.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/json_flat_map.h"

namespace quillmesh::shared {

// Objects keep their members in one sorted array (see FlatMap): a member's reference, pointer or
// iterator does not survive an insertion into or an erasure from the same object.
using Json = nlohmann::basic_json<FlatMap>;

inline constexpr int kMaxJsonDepth = 512;

// Reads a text that holds exactly one JSON value. Every number becomes a double; invalid UTF-8 and
// lone surrogates become U+FFFD; nesting beyond kMaxJsonDepth is an error.
Result<Json> parseJson(std::string_view text);

enum class Trailing { Refuse, Ignore };

// With Keep, a number written without point or exponent stays an integer when it fits 64 bits.
enum class Integers { AsDoubles, Keep };

// Reads a JSON object; null reads as an empty one and any other value is an error. With
// Trailing::Ignore, whatever follows the first value is not looked at.
Result<Json> parseJsonObject(std::string_view text, Trailing trailing = Trailing::Refuse,
                             Integers integers = Integers::AsDoubles);

// Takes the members of an object as readJsonMembers reads them.
class JsonMemberSink {
 public:
  // May move `value` out.
  virtual void take(std::string_view key, Json& value) = 0;
  // Whether the value of `key` is built and handed to take(); one that is not is still read for
  // its faults, which fail the read as they would if it were built.
  virtual bool wants(std::string_view /*key*/) const { return true; }

 protected:
  ~JsonMemberSink() = default;
};

// Reads a text as parseJsonObject does, but hands each member of the object that `sink` wants to
// `sink` as it is read instead of building the object, which spares a small object most of its
// allocations. A key given twice is handed over twice, in the order of the text. On failure the
// members read so far have been handed over.
Result<> readJsonMembers(std::string_view text, JsonMemberSink& sink,
                         Trailing trailing = Trailing::Refuse);

// Compact text with keys in byte order, `<`, `>`, `&`, U+2028 and U+2029 escaped and invalid UTF-8
// replaced. A number that is not finite is written as null.
std::string writeJson(const Json& value);
void appendJson(std::string& out, const Json& value);

// The text of `value`, written as by writeJson into a buffer of the calling thread that keeps its
// size from one text to the next, so that a text is not grown piece by piece. Only one may live on
// a thread at a time, and never across a suspension.
class JsonScratch {
 public:
  explicit JsonScratch(const Json& value);
  ~JsonScratch();
  JsonScratch(const JsonScratch&) = delete;
  JsonScratch& operator=(const JsonScratch&) = delete;

  // Valid while this lives.
  std::string_view text() const;
};

// Frees what `value` holds and leaves it null. nlohmann's destructor moves every child of a tree
// onto a heap stack of its own before it frees them, which costs a small tree more than its
// freeing; this frees a tree in place, down to a bounded depth, and leaves deeper parts to it.
void freeJson(Json& value);

// Roughly the memory that `value` holds.
std::size_t approximateBytes(const Json& value);

// Whether writeJson represents `value` faithfully, i.e. all its numbers are finite.
bool isEncodable(const Json& value);

}  // namespace quillmesh::shared
