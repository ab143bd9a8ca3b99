#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmesh::shared::net {

// HTTP header fields in order. Names are matched without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`; empty when there is none.
  std::string_view get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;

  // Whether one of the comma-separated values of `name` is `token`, in any case.
  bool hasToken(std::string_view name, std::string_view token) const;

  // Replaces every value of `name`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // Whether no value holds a control character, which could end its line on the wire.
  bool wellFormed() const;

  // Appends the fields as the lines of a message head.
  void appendTo(std::string& head) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace quillmesh::shared::net
