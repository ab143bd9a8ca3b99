/*
 * Feeds fixed inputs to the shared helpers for JSON, arguments, RPC messages, text, hashing, time
 * stamps and log lines, and compares what comes back with literal results or with a simpler model.
 * The JSON tests lean on each other's functions: parseJson builds a tree, writeJson turns it into
 * one settled text, and texts are easier to compare than trees. Object behaviour is checked
 * against std::map, and partial reading against reading the whole object. Random tests use fixed
 * seeds. Each test builds its own data, so they can run in any order.
 */
#include <gmock/gmock.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "shared/args.h"
#include "shared/crypto.h"
#include "shared/env.h"
#include "shared/rpc.h"
#include "shared/text.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

using namespace shared;
using testing::ElementsAre;
using testing::StartsWith;

TEST(Json, RoundTripsToTheWireForm) {
  // Every input is parsed and written again, so the right column shows what both steps settle:
  // members sorted by byte ("B" before "a"), the last of two equal keys kept, and numbers in their
  // shortest form. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back as
  // 9007199254740992; 1e-999 underflows to 0.
  const std::pair<std::string, std::string> cases[] = {
      {R"( {"b": [1, true, null], "a": {}, "B": []} )", R"({"B":[],"a":{},"b":[1,true,null]})"},
      {"[7, 1.5, 1000000, -0, 2.50, 1E2]", "[7,1.5,1000000,-0,2.5,100]"},
      {"[100000000000000000000, 1e21, 1.25e30]", "[100000000000000000000,1e+21,1.25e+30]"},
      {"[0.000001, 0.0000001, -0.00123, 1e-999]", "[0.000001,1e-7,-0.00123,0]"},
      {"[9007199254740993, 12345678901234567890]", "[9007199254740992,12345678901234567000]"},
      {"[9007199254740991, -9007199254740991, 4503599627370497, -42, 1e15, 0.0]",
       "[9007199254740991,-9007199254740991,4503599627370497,-42,1000000000000000,0]"},
      {"[999999999999999, -999999999999999, 1234567890123456, 0, -0, 10]",
       "[999999999999999,-999999999999999,1234567890123456,0,-0,10]"},
      {R"("<a>&\u2028\u2029\n\u0001\/\"é")", R"("\u003ca\u003e\u0026\u2028\u2029\n\u0001/\"é")"},
      {R"("\ud83e\udd9e")", "\"\xF0\x9F\xA6\x9E\""},
      {R"("\ud83e!\udd9e\ud83e\u0041")", "\"\uFFFD!\uFFFD\uFFFDA\""},
      {"\"a\xFF\xC3\"", "\"a\uFFFD\uFFFD\""},
      {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(writeJson(json(in)), out) << in;
  EXPECT_EQ(writeJson("a\xFFz"), R"("a\ufffdz")");
  // An integer set from code keeps all its digits, unlike a large number that was parsed from
  // text.
  EXPECT_EQ(writeJson(INT64_MAX), "9223372036854775807");
}

// Each byte that needs a look of its own, at every place in strings of up to 40 bytes, where the
// text goes on after the string and where it ends with it: strings are scanned in blocks.
TEST(Json, SeesEveryByteThatNeedsALookWhereverItStands) {
  // Pairs of raw bytes between the quotes and the text they must be read as; nullopt means that
  // the whole document must be refused, as for control bytes below 0x20 that are not escaped.
  const std::pair<std::string, std::optional<std::string>> reads[] = {
      {"\\\"", "\""},         {"\\\\", "\\"},         {"\\n", "\n"},   {"\\u0041", "A"},
      {"\x01", std::nullopt}, {"\n", std::nullopt},   {"\x1F", std::nullopt},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}, {"<", "<"}, {"\x7F", "\x7F"},
  };
  const std::pair<std::string, std::string> writes[] = {
      {"\"", "\\\""},          {"\\", "\\\\"},         {"\n", "\\n"},         {"\x01", "\\u0001"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\\ufffd"},   {"<", "\\u003c"},      {">", "\\u003e"},
      {"&", "\\u0026"},        {"\x7F", "\x7F"},       {"\xE2\x80\xA8", "\\u2028"},
  };
  // Closes an array after a second string of 40 bytes, so that the string under test is followed
  // by more text than its own length.
  const std::string more = R"(, ")" + std::string(40, 'b') + R"("])";
  // The special item takes one place among size - 1 filler bytes: size 5 and at 2 give "aa", the
  // item, "zz". An item of several bytes makes the text longer than size.
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      const std::string before(at, 'a');
      const std::string after(size - at - 1, 'z');
      for (const auto& [raw, read] : reads) {
        const std::string inside = before + raw + after;
        const Result<Json> alone = parseJson('"' + inside + '"');
        const Result<Json> first = parseJson(R"([")" + inside + '"' + more);
        // The same bytes as a key, with another member behind it, since keys may be read on
        // another path than values.
        const Result<Json> key = parseJson(R"({")" + inside + R"(":1,"b":2})");
        ASSERT_EQ(alone.has_value(), read.has_value()) << quote(inside);
        ASSERT_EQ(first.has_value(), read.has_value()) << quote(inside);
        ASSERT_EQ(key.has_value(), read.has_value()) << quote(inside);
        // A refused text has no value, so the results must not be dereferenced below.
        if (!read) continue;
        EXPECT_EQ(*alone, before + *read + after) << quote(inside);
        EXPECT_EQ((*first)[0], before + *read + after) << quote(inside);
        // The default 0 differs from the stored 1, so a key that was read wrongly shows as a
        // mismatch.
        EXPECT_EQ(key->value(before + *read + after, 0), 1) << quote(inside);
      }
      for (const auto& [value, written] : writes) {
        const std::string text = before + value + after;
        const std::string quoted = '"' + before + written + after + '"';
        EXPECT_EQ(writeJson(text), quoted) << quote(value) << " at " << at << " of " << size;
        // As a key and as a text value of an object, first and after another member (the empty
        // key sorts first), beside plain texts of every length up to 40.
        EXPECT_EQ(writeJson(Json{{text, after}}), '{' + quoted + ":\"" + after + "\"}")
            << quote(value) << " at " << at << " of " << size;
        EXPECT_EQ(writeJson(Json{{"", before}, {text, after}}),
                  "{\"\":\"" + before + "\"," + quoted + ":\"" + after + "\"}")
            << quote(value) << " at " << at << " of " << size;
        EXPECT_EQ(writeJson(Json{{after, text}}), "{\"" + after + "\":" + quoted + '}')
            << quote(value) << " at " << at << " of " << size;
        // The 'k' keeps the second key apart from the empty one: with at 0, `before` is empty and
        // both members would otherwise share a key.
        EXPECT_EQ(writeJson(Json{{"", 1}, {'k' + before, text}}),
                  "{\"\":1,\"k" + before + "\":" + quoted + '}')
            << quote(value) << " at " << at << " of " << size;
      }
    }
  }
}

// Wide and deep trees, objects and arrays in turn, deeper than what is freed in place; the sanitizers
// see what is freed twice or not at all.
TEST(Json, FreesTreesOfAnyDepth) {
  std::string deep;
  // Even depths open an object and odd ones an array, so three levels give {"a":[{"a":"leaf"}]}.
  // The closing loop runs from the innermost depth outwards so that each bracket meets its own
  // kind.
  for (int depth = 0; depth < kMaxJsonDepth; ++depth) deep += depth % 2 == 0 ? R"({"a":)" : "[";
  deep += R"("leaf")";
  for (int depth = kMaxJsonDepth - 1; depth >= 0; --depth) deep += depth % 2 == 0 ? "}" : "]";
  const std::string texts[] = {
      deep,
      R"({"a":"x","b":[1,"two",{"c":null,"d":["e",{"f":"a text longer than fifteen bytes"}]}],"g":{}})",
      R"(["x",[],{},[[["y"]]]])",
      R"("only a text")",
      "{}",
  };
  for (const std::string& text : texts) {
    Result<Json> tree = parseJson(text);
    ASSERT_TRUE(tree) << text.substr(0, 40);
    // Copied before the tree is freed and written afterwards, which fails or trips the sanitizers
    // if the copy still shares nodes with the original.
    Json copy = *tree;
    freeJson(*tree);
    EXPECT_TRUE(tree->is_null());
    // The text is parsed afresh for the comparison because the first tree is null by now.
    EXPECT_EQ(writeJson(copy), writeJson(*parseJson(text)));
  }
}

TEST(Json, RefusesWhatIsNotJson) {
  // Among these are numbers that JSON's grammar forbids, such as 01, 1. and +1, and one that it
  // allows but a double cannot hold: 1e999 is refused, while 1e-999 is read as 0.
  for (const char* text :
       {"",       " ",       "{",         "[1,]",        "{\"a\":1,}", "{a:1}", "01",
        "1.",     "-",       "1e",        "+1",          "1e999",      "nul",   "\"a",
        "\"\n\"", "\"\\x\"", "\"\\u12\"", "\"\\u-123\"", "\"\\",       "{} {}", "[1 2]"}) {
    EXPECT_FALSE(parseJson(text)) << text;
  }
  // The length is given so that the NUL byte belongs to the text; taken as a C string, the view
  // would end before it and hold a valid object.
  EXPECT_FALSE(parseJson(std::string_view("{}\0", 3)));
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: kMaxJsonDepth nested arrays are read and one more is refused. The
  // million levels must fail in the same orderly way, without using up the stack.
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parseJson(nested(1'000'000)));
  EXPECT_TRUE(parseJsonObject("{} trailing", Trailing::Ignore));
}

// Members that are not built are still read: a text fails where and as the whole object fails, and
// the members handed over are those the whole object holds.
TEST(Json, ReadsTheMembersItWantsAsTheWholeObjectHoldsThem) {
  struct Wanted final : JsonMemberSink {
    bool wants(std::string_view key) const override { return key == "a" || key == "b"; }
    void take(std::string_view key, Json& value) override {
      // Assignment rather than emplace, so that if a key is handed over twice the later value
      // stays, as in the whole object: {"a":4,"a":5} must end with 5.
      taken[std::string(key)] = std::move(value);
    }
    std::map<std::string, Json> taken;
  };
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string plain(40, 'p');
  // Faults are placed mostly inside "x", which the sink does not want, to show that skipped values
  // are checked as strictly as built ones. The enclosing object counts as one level: kMaxJsonDepth
  // - 1 arrays inside it just fit and kMaxJsonDepth are too many.
  const std::string texts[] = {
      "", " ", "null", "[1]", "\"s\"", "1", "{}", " {} ", "{} trailing", "{\"a\":1} {\"b\":2}",
      "{\"a\":1", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":1]",
      R"({"x":{"a":1},"a":[{"b":"\u00e9\ud83d\ude00"}],"b":"\/"})",
      R"({"b":1,"x":{"a":3,"b":[]},"a":4,"a":5})",
      R"({"\u0061":1,"x":"\u0061","b\"":2})",
      R"({"x":"\ud800","y":"\udc00\ud800x","z":"\ud800\u0041","a":true})",
      "{\"x\":\"\xff\xfe\xc3\",\"a\":\"\xff\"}",
      R"({"x":[-0.5e+3,1E2,0,-0,12345678901234567890,1e-999],"a":-1.25e3})",
      R"({"x":[true,false,null,[],{}],"a":null})",
      R"({"a":1,"x":)", R"({"x":})", R"({"x":[1,]})", R"({"x":[1 2]})", R"({"x":{"y":1,}})",
      R"({"x":{y:1}})", R"({"x":{"y" 1}})", R"({"x":{"y":1]})", "{\"x\":\"\x01\"}",
      R"({"x":"\q"})", R"({"x":"\u12"})", R"({"x":"\u12g4"})", R"({"x":"\ud800\u00"})",
      R"({"x":"\)", R"({"x":"abc)", R"({"x":")" + plain, R"({"x":")" + plain + "\x1f\"}",
      R"({"x":1e999})", R"({"x":-1e999})", R"({"x":-})", R"({"x":01})", R"({"x":1.})",
      R"({"x":1e})", R"({"x":+1})", R"({"x":nul})", R"({"x":tru})", R"({"x":falsy})",
      R"({"a":1,"x":tru})", R"({"x":[1],"a":[1,})",
      R"({"x":)" + nested(kMaxJsonDepth - 1) + "}", R"({"x":)" + nested(kMaxJsonDepth) + "}",
      R"({"a":)" + nested(kMaxJsonDepth - 1) + "}", R"({"a":)" + nested(kMaxJsonDepth) + "}",
      R"({"x":{"y":)" + nested(kMaxJsonDepth - 2) + "}}",
      R"({"x":{"y":)" + nested(kMaxJsonDepth - 1) + "}}",
  };
  // Texts such as "{} trailing" are refused in one mode and read in the other, so both readers
  // have to agree in each.
  for (const Trailing trailing : {Trailing::Refuse, Trailing::Ignore}) {
    for (const std::string& text : texts) {
      Wanted sink;
      const Result<> read = readJsonMembers(text, sink, trailing);
      const Result<Json> whole = parseJsonObject(text, trailing);
      ASSERT_EQ(read.has_value(), whole.has_value()) << text;
      // On failure only the messages are compared. What the sink took before the fault is left
      // open, as with "a" in {"a":1,"x":tru}.
      if (!whole) {
        EXPECT_EQ(read.error().message, whole.error().message) << text;
        continue;
      }
      // Built from the top level alone, so an "a" or "b" nested in another member, as in
      // {"x":{"a":1}}, must not reach the sink.
      std::map<std::string, Json> held;
      for (const char* key : {"a", "b"}) {
        if (whole->contains(key)) held[key] = whole->at(key);
      }
      EXPECT_EQ(sink.taken, held) << text;
    }
  }
}

// An object's members against a std::map given the same changes: the same members in the same order
// after each, whatever the order of the keys, their bytes above 0x7F or their common prefixes.
TEST(Json, ObjectsKeepTheMembersAndOrderOfAMap) {
  const std::vector<std::string> keys = {
      "", "a", "ab", "abc", "b", "B", "\x7F", "\xC3\xA9", "\xFF", "a\xFF", "zz", "resolvedModel",
      // Keys of one length that differ only inside, where keys are compared word by word.
      "abcd", "abxd", "abcdefg", "abcxefg", "resolvedMxdel", "resolvedModeL", "abcdefghijklmnop",
      "abcdefgXijklmnop", "abcdefghijklmnopq", "abcdefghXjklmnopq"};
  // The fixed seed repeats the same sequence of changes in each run, so a failure can be
  // reproduced.
  std::mt19937 random(17);
  // Gives an index from 0 to count - 1. The count must not be 0, because count - 1 would wrap
  // round to the largest size.
  const auto any = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  for (int round = 0; round < 200; ++round) {
    Json object = Json::object();
    std::map<std::string, int> model;
    for (int step = 0; step < 40; ++step) {
      const std::string& key = keys[any(keys.size())];
      const int value = static_cast<int>(any(1000));
      switch (any(6)) {
        case 0:
          object[key] = value;
          model[key] = value;
          break;
        case 1:
          // Unlike the assignment in case 0, emplace leaves the value of a key that is already
          // there, in the map and so in the object too.
          object.emplace(key, value);
          model.emplace(key, value);
          break;
        case 2:
          EXPECT_EQ(object.erase(key), model.erase(key));
          break;
        case 3:
          // Erases through an iterator instead of by key; a missing key changes nothing on either
          // side.
          if (const auto found = object.find(key); found != object.end()) {
            object.erase(found);
            model.erase(key);
          }
          break;
        case 4: {
          // A run of keys from `key` on, in order, at their place or anywhere.
          auto& members = object.get_ref<Json::object_t&>();
          // The set puts the names in order and drops repeats, so a run holds one to three
          // different keys before some are left out.
          std::set<std::string> run = {key, keys[any(keys.size())], keys[any(keys.size())]};
          std::vector<Json::object_t::value_type> added;
          for (const std::string& name : run) {
            // Names already present are always added, to exercise the clash; absent ones are
            // dropped one time in four, so the run can also be empty.
            if (any(4) != 0 || model.contains(name)) added.emplace_back(name, value);
          }
          // Half the runs arrive in falling order, so insertRun cannot rely on sorted input.
          if (any(2) == 0) std::ranges::reverse(added);
          // The hint is either the right place for `key` or any position at all; the + 1 lets the
          // random one be the end. A wrong hint must not change the result.
          const auto hint = any(2) == 0 ? members.lower_bound(key)
                                        : members.begin() + static_cast<long>(any(members.size() + 1));
          // emplace keeps the old value where the name exists, which makes that the expected
          // behaviour of insertRun as well.
          for (const auto& [name, item] : added) model.emplace(name, value);
          members.insertRun(hint, added.begin(), added.end());
          break;
        }
        default:
          EXPECT_EQ(object.contains(key), model.contains(key));
          if (model.contains(key)) {
            EXPECT_EQ(object.at(key), model.at(key));
          }
      }
      // Compared after every step and with ASSERT, because later steps build on this state and
      // would only repeat the first difference.
      ASSERT_EQ(object, Json(model));
      std::vector<std::string> order;
      for (const auto& [name, item] : object.items()) order.push_back(name);
      std::vector<std::string> expected;
      for (const auto& [name, item] : model) expected.push_back(name);
      ASSERT_EQ(order, expected);
    }
    const Json copy = object;
    EXPECT_EQ(writeJson(copy), writeJson(Json(model)));
  }
}

// A member given twice keeps its last value, in small objects and in large ones out of order.
TEST(Json, ReadsObjectsInAnyOrder) {
  std::mt19937 random(5);
  for (const int count : {3, 17, 5000}) {
    std::vector<int> order;
    // Adds every number once and the lower ones again: a count of 3 gives 0, 0, 1, 0, 2, 1, so k0
    // occurs three times, k1 twice and k2 once, before the shuffle.
    for (int at = 0; at < count; ++at) order.insert(order.end(), {at, at / 2});
    std::shuffle(order.begin(), order.end(), random);
    std::string text = "{";
    std::map<std::string, int> model;
    for (std::size_t at = 0; at < order.size(); ++at) {
      const std::string key = fmt::format("k{}", order[at]);
      text += fmt::format("{}\"{}\":{}", at == 0 ? "" : ",", key, at);
      // The value is the position in the text, so the model ends up with the last occurrence of
      // each key, and a reader that kept an earlier one would show another number.
      model[key] = static_cast<int>(at);
    }
    const Result<Json> read = parseJson(text + "}");
    ASSERT_TRUE(read) << count;
    EXPECT_EQ(writeJson(*read), writeJson(Json(model))) << count;
    EXPECT_EQ(read->size(), model.size());
  }
}

TEST(Args, StringArgRendersAndTrims) {
  // The fallback starts with a space to show that it is returned as given, while found texts are
  // trimmed, Unicode spaces included. Blank text, null and "<nil>" count as missing. Parsed
  // numbers turn to exponent form at large and small sizes: 123456 stays, 1000000 becomes 1e+06.
  const std::pair<const char*, const char*> cases[] = {
      {R"(" \u00a0word\u3000\n")", "word"},
      {R"("  ")", " fallback"},
      {R"("<nil>")", " fallback"},
      {"null", " fallback"},
      {"true", "true"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {R"([1,{"a":"b"}])", "[1 map[a:b]]"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(StringArg({{"k", json(value)}}, "k", " fallback"), text) << value;
  }
  // The same number set from code as an integer is printed in full, not as 1e+06.
  EXPECT_EQ(StringArg({{"k", 1000000}}, "k"), "1000000");
  // Arguments that are not an object hold no members, so the fallback applies.
  EXPECT_EQ(StringArg(json("[1]"), "k", "x"), "x");
}

TEST(Args, NumbersAndFlags) {
  // The fallback is -1, so -1 here means that nothing was accepted. Leading digits are read up to
  // the first other character: "3.9" gives 3 and "2.5e+06" gives 2. A leading space is passed over
  // but a newline is not, and 9223372036854775808, one above INT64_MAX, falls back instead of
  // wrapping.
  const std::pair<const char*, int> integers[] = {
      {"1920px", 1920},
      {"+7", 7},
      {" 7", 7},
      {"\n7", -1},
      {"3.9", 3},
      {"007", 7},
      {"2.5e+06", 2},
      {"0x10", -1},
      {"wide", -1},
      {"-5", -1},
      {"+-5", -1},
      {"", -1},
      {"9223372036854775808", -1},
  };
  for (const auto& [raw, value] : integers) EXPECT_EQ(IntArg(raw, -1), value) << raw;

  // Fractions are cut off, not rounded; negative numbers and booleans give 0, and 1e30 is held at
  // INT64_MAX.
  const std::pair<const char*, std::int64_t> positives[] = {
      {"5.7", 5}, {"0.4", 0}, {"-3", 0}, {"true", 0}, {R"("12 apples")", 12}, {"1e30", INT64_MAX}};
  for (const auto& [raw, value] : positives) EXPECT_EQ(parsePositiveInt(json(raw)), value) << raw;

  // Non-zero numbers are true, and texts are compared trimmed and without regard to case; "y"
  // alone is not accepted.
  for (const char* raw : {"2", "true", R"(" YES ")"}) EXPECT_TRUE(parseBool(json(raw))) << raw;
  for (const char* raw : {"0.0", "[1]", "null", R"("y")"})
    EXPECT_FALSE(parseBool(json(raw))) << raw;
  // The default is true, so the false result can only come from "Off" itself.
  EXPECT_FALSE(BoolArg("Off", true));
  EXPECT_TRUE(BoolArg("2", true));
}

TEST(Args, ListsAndCredentials) {
  // Items are trimmed, empty and null ones dropped, and the number 3 becomes text; a value that is
  // not a list gives no result at all.
  EXPECT_THAT(*parseGatewayRuntimeStringSlice(json(R"([" a ","",null,3,"b"])")),
              ElementsAre("a", "3", "b"));
  EXPECT_FALSE(parseGatewayRuntimeStringSlice("a"));

  // A blank credential stays empty instead of becoming a bare scheme, a plain token gets "Bearer
  // ", and one that has the scheme in any case is left alone.
  EXPECT_EQ(normalizeAuthorizationHeader(" "), "");
  EXPECT_EQ(normalizeAuthorizationHeader(" t "), "Bearer t");
  EXPECT_EQ(normalizeAuthorizationHeader("BEARER t"), "BEARER t");

  const Env env({{"BLANK", "  "}, {"SET", " v "}});
  // A variable that is set but blank counts as unset, and a real value is trimmed.
  EXPECT_EQ(env.EnvOrDefault("BLANK", "d"), "d");
  EXPECT_EQ(env.EnvOrDefault("SET", "d"), "v");
}

TEST(Rpc, DecodesLoosely) {
  // Member names match in any case, but the exact spelling wins, so "id" beats "ID". Null params
  // become an empty object, unknown members are ignored, and the method keeps its spaces.
  const RPCRequest request =
      must(DecodeRPCRequest(R"({"METHOD":" m ","ID":1,"id":"a","params":null,"extra":[]})"));
  EXPECT_EQ(request.Method, " m ");
  EXPECT_EQ(request.ID, "a");
  EXPECT_EQ(request.Params, Json::object());

  for (const char* body : {"", "x", "[]", "{} 1", R"({"method":1})",
                           R"({"method":"m","params":[]})", R"({"method":"m","jsonrpc":2})"}) {
    EXPECT_THAT(DecodeRPCRequest(body).error().message, StartsWith("invalid json: ")) << body;
  }
  // These are readable but name no method: null is treated like an empty object, and a method of
  // spaces counts as missing.
  for (const char* body : {"null", "{}", R"({"method":" "})"}) {
    EXPECT_EQ(DecodeRPCRequest(body).error().message, "missing method") << body;
  }
}

// Members are found as a lookup in the decoded object finds them, and errors read as the reader's.
TEST(Rpc, DecodesMembersAsTheObjectHoldsThem) {
  // The exact "id" wins wherever it stands, with the last of equal keys counting. Failing that,
  // the first spelling in byte order is used: "ID" sorts before "Id", hence 3 in the third row,
  // and "Id" before "iD", hence 2 in the fourth. An id nested in params does not count.
  const std::pair<const char*, Json> ids[] = {
      {R"({"id":1,"id":2})", 2},
      {R"({"ID":3,"id":4,"Id":5})", 4},
      {R"({"Id":1,"Id":2,"ID":3})", 3},
      {R"({"iD":5,"Id":1,"Id":2})", 2},
      {R"({"params":{"id":9}})", nullptr},
  };
  for (const auto& [members, id] : ids) {
    std::string body = members;
    // Goes in just after the opening brace. The comma at its end relies on each row having a
    // member of its own.
    body.insert(1, R"("method":"m",)");
    EXPECT_EQ(must(DecodeRPCRequest(body)).ID, id) << body;
  }
  const RPCRequest request = must(DecodeRPCRequest(
      R"({"Method":"b","METHOD":"a","PARAMS":{"x":[1]},"JsonRpc":"2.0","type":"t","TYPE":1})"));
  EXPECT_EQ(request.Method, "a");
  EXPECT_EQ(request.Params, json(R"({"x":[1]})"));
  EXPECT_EQ(request.JSONRPC, "2.0");
  EXPECT_EQ(request.Type, "t");

  // The expected message is taken from parseJsonObject itself, so the two readers must word each
  // fault alike.
  for (const char* body : {"", "x", "[]", "1", "{} 1", R"({"method":"m",})", R"({"method":"m"])",
                           R"({"method":"m","a":[1,}})", R"({"method" "m"})", R"({"a":")" "\x01" R"("})"}) {
    EXPECT_EQ(DecodeRPCRequest(body).error().message,
              "invalid json: " + parseJsonObject(body).error().message)
        << body;
  }
}

TEST(Rpc, Encodes) {
  const Json result = json(R"({"a":"<"})");
  EXPECT_EQ(encodeResponse(7, result), writeJson(ResultEnvelope(7, result)));
  EXPECT_EQ(encodeResponse("i", rpcFail(-1, "m", {{"code", "X"}})),
            R"({"error":{"code":-1,"data":{"code":"X"},"message":"m"},"id":"i","jsonrpc":"2.0",)"
            R"("ok":false,"payload":null,"seq":0,"type":"res"})");
  EXPECT_EQ(writeJson(NotificationEnvelope("n", Json::object())),
            R"({"event":"n","jsonrpc":"2.0","method":"n","params":{},"payload":{},"seq":0,)"
            R"("type":"event"})");
  // Requests have a fixed member order, jsonrpc, type, id, method, params, not the sorted order of
  // the envelopes above; members left unset are omitted.
  EXPECT_EQ(encodeRPCRequest({"2.0", "req", 1, "m", result}),
            R"({"jsonrpc":"2.0","type":"req","id":1,"method":"m","params":{"a":"\u003c"}})");
  EXPECT_EQ(encodeRPCRequest({.Method = "m"}), R"({"method":"m"})");
}

TEST(Text, TrimsWhiteSpaceAtEitherEndAlone) {
  // U+0085 is white space only as the bytes C2 85; a lone 85 is kept. The no-break space literal
  // is split before "a" because a hex escape would otherwise take that letter as another digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"~", "~"},
      {"a b", "a b"},
      {" a", "a"},
      {"a ", "a"},
      {"\ta\r\n", "a"},
      {"\xc2\xa0" "a", "a"},
      {"a\xe3\x80\x80", "a"},
      {"a\xc2\x85", "a"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\x85", "a\x85"},
      {"\x1f\x7f", "\x1f\x7f"},
      {" \t ", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimView(text), trimmed) << quote(text);
}

TEST(Text, QuoteKeepsAValueOnOneLine) {
  // Control bytes and invalid ones become \x escapes, and U+2028 is escaped because it separates
  // lines, while the printable é stays.
  EXPECT_EQ(quote("a\"\\\n\x01\xFF\u2028é"), R"("a\"\\\n\x01\xff\u2028é")");
}

// The standard's test messages: one block, the padding spilling into a second block, several blocks.
TEST(Crypto, Sha256GivesTheStandardDigests) {
  // Blocks have 64 bytes, and padding takes at least 9. The 56-byte message therefore needs 65 and
  // spills over, and the million bytes fill exactly 15625 blocks, leaving the padding a block of
  // its own.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : cases) {
    EXPECT_EQ(hexEncode(sha256(message)), digest) << message.size();
    // The digest as an array must hold the same bytes as the string form.
    const Sha256Digest raw = sha256Digest(message);
    EXPECT_EQ(hexEncode({raw.data(), raw.size()}), digest) << message.size();
  }
  EXPECT_TRUE(constantTimeEqualDigests(sha256Digest("abc"), sha256Digest("abc")));
  EXPECT_FALSE(constantTimeEqualDigests(sha256Digest("abc"), sha256Digest("abd")));
}

TEST(Clock, FormatsInstants) {
  const SystemTime time(1'780'272'000s);
  EXPECT_EQ(formatRFC3339Nano(time), "2026-06-01T00:00:00Z");
  // Zeros at the end of the fraction are dropped: 50 ms gives .05, and a whole second has no
  // fraction.
  EXPECT_EQ(formatRFC3339Nano(time + 10s + 50ms), "2026-06-01T00:00:10.05Z");

  // Seconds are rounded down, not towards zero, so -1ns falls in 1969. The clock's minimum is
  // -9223372036.854775808 s, whose whole second, -9223372037, is out of range; one second later it
  // is -9223372036, which fits.
  const struct {
    std::chrono::nanoseconds sinceEpoch;
    const char* seconds;
    const char* nano;
  } cases[] = {
      {0s, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {-1ns, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {-500ms, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {951'782'399s + 1ns, "2000-02-28T23:59:59Z", "2000-02-28T23:59:59.000000001Z"},
      {951'782'400s, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {1'709'251'199s + 120us, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.00012Z"},
      {4'102'444'800s, "2100-01-01T00:00:00Z", "2100-01-01T00:00:00Z"},
      // The earliest whose whole second is an instant too.
      {SystemTime::min().time_since_epoch() + 1s, "1677-09-21T00:12:44Z",
       "1677-09-21T00:12:44.145224192Z"},
      {SystemTime::max().time_since_epoch(), "2262-04-11T23:47:16Z",
       "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& instant : cases) {
    const SystemTime at(std::chrono::duration_cast<SystemTime::duration>(instant.sinceEpoch));
    EXPECT_EQ(formatRFC3339(at), instant.seconds);
    EXPECT_EQ(formatRFC3339Nano(at), instant.nano);
  }
}

TEST(Clock, StampsAreUniqueAcrossThreads) {
  Recorder<std::int64_t> stamps;
  {
    // Leaving this scope joins the threads, so all 20000 stamps are recorded before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 5000; ++n) stamps.add(uniqueStamp());
      });
    }
  }
  const auto all = stamps.all();
  // The set drops repeats, so equal sizes mean that no stamp was given out twice.
  EXPECT_EQ(std::set(all.begin(), all.end()).size(), all.size());
}

TEST(LogRing, KeepsTheNewestLines) {
  // With room for two lines, the third append pushes out "a", the oldest.
  LogRingBuffer ring(2);
  for (const char* line : {"a", "b", "c"}) ring.append(line);
  EXPECT_THAT(ring.GetLines(), ElementsAre("b", "c"));
}

}  // namespace
}  // namespace quillmesh::test
