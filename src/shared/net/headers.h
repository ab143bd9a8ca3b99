#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmesh::shared::net {

// HTTP header fields in order. Names are matched without regard to case. The fields are kept as the
// lines of a message head, in one string, so that a head is a single allocation and a single copy.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using FieldView = std::pair<std::string_view, std::string_view>;

  // The first value of `name`; empty when there is none.
  std::string_view get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  // Whether one of the comma-separated values of `name` is `token`, in any case.
  bool hasToken(std::string_view name, std::string_view token) const;

  // Replaces every value of `name`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Adds the fields that `lines` holds as the lines of a head, each exactly "name: value\r\n", with
  // the lengths of their names and values: a head's fields in one copy.
  struct Lengths {
    std::uint32_t nameBytes;
    std::uint32_t valueBytes;
  };
  void addLines(std::string_view lines, std::span<const Lengths> fields);
  void remove(std::string_view name);
  // Removes every field. The room of a usual head is kept for the next one; more is given back.
  void clear();

  // Whether no value holds a control character, which could end its line on the wire.
  bool wellFormed() const;

  // Appends the fields as the lines of a message head.
  void appendTo(std::string& head) const { head.append(lines_); }

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FieldView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FieldView;

    Iterator() = default;
    FieldView operator*() const { return headers_->field(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const = default;

   private:
    friend class Headers;
    Iterator(const Headers* headers, std::size_t index) : headers_(headers), index_(index) {}
    const Headers* headers_ = nullptr;
    std::size_t index_ = 0;
  };

  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, slots_.size()}; }

 private:
  // Room for the few fields of a usual head, so that most never grow.
  static constexpr std::size_t kUsualBytes = 192;
  static constexpr std::size_t kUsualFields = 6;

  // Where a field's line starts in lines_, and the lengths of its name and value.
  struct Slot {
    std::uint32_t start;
    std::uint32_t nameBytes;
    std::uint32_t valueBytes;
  };

  // Inline and unchecked: every lookup walks the fields, several times for each request.
  FieldView field(std::size_t index) const {
    const Slot& slot = slots_[index];
    const char* const line = lines_.data() + slot.start;
    return {{line, slot.nameBytes}, {line + slot.nameBytes + 2, slot.valueBytes}};
  }

  void reserveUsual();

  std::string lines_;  // "name: value\r\n" for each field
  std::vector<Slot> slots_;
};

}  // namespace quillmesh::shared::net
