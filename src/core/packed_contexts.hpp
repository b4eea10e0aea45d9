// The daemon's contexts of one provider, packed into one buffer: a large organisation's list
// then costs about the length of its texts, instead of the strings, vectors and map nodes of
// every Context, which kept the daemon's memory growing with the organisation.
#pragma once

#include "plugin/mod.hpp"

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::core {

// Read-only and cheap to copy (the buffer is shared). A context is unpacked when it is read. It
// reads like the pointer to a list of contexts it stands in for (`list->size()`, `*list`).
class PackedContexts {
public:
  class iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = plugin::Context;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = plugin::Context;

    iterator() = default;
    plugin::Context operator*() const { return (*list_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

  private:
    friend class PackedContexts;
    iterator(const PackedContexts* list, std::size_t index) : list_(list), index_(index) {}
    const PackedContexts* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using const_iterator = iterator;
  using value_type = plugin::Context;

  PackedContexts();
  explicit PackedContexts(const std::vector<plugin::Context>& contexts);
  // A list made elsewhere, packed (a null pointer as the empty list).
  PackedContexts(const std::shared_ptr<const std::vector<plugin::Context>>& contexts);

  std::size_t size() const { return packed_->starts.size(); }
  bool empty() const { return size() == 0; }
  plugin::Context operator[](std::size_t index) const;
  plugin::Context front() const { return (*this)[0]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  // The first context with this id, unpacking no other.
  std::optional<plugin::Context> find(std::string_view id) const;

  const PackedContexts* operator->() const { return this; }
  const PackedContexts& operator*() const { return *this; }

  friend bool operator==(const PackedContexts& packed, const std::vector<plugin::Context>& list);

private:
  struct Packed {
    std::string bytes;
    std::vector<std::size_t> starts; // where each context begins in `bytes`
  };
  std::shared_ptr<const Packed> packed_;
};

} // namespace vantor::core
