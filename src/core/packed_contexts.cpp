/*
 * Packs a provider's list of contexts into one shared byte string plus a table of where each
 * context starts, and unpacks one context on demand. The constructor first adds up packed_size for
 * every context so the buffer is reserved once, then appends each with put_context while recording
 * its start offset. Reader walks the same layout in the same field order as put_context, so the
 * two must change together. Lookups (operator[], find, the iterator) never modify the shared
 * buffer, so copies of a PackedContexts share it.
 */
#include "core/packed_contexts.hpp"

#include <algorithm>
#include <cstdint>

namespace vantor::core {

using plugin::Context;

namespace {

// A context is its texts in the order of its fields, each as its length (7 bits a byte, low
// bits first, the high bit set on all bytes but the last) and its bytes; the lists and the map
// are first their number of elements, as such a length.

void put_length(std::string& out, std::size_t length) {
  // Worked example: 300 is written as 0xAC (its low 7 bits 0x2C with the continuation bit) then
  // 0x02 (300 >> 7); length_size(300) gives 2.
  while (length >= 0x80) {
    out += static_cast<char>((length & 0x7f) | 0x80);
    length >>= 7;
  }
  out += static_cast<char>(length);
}

void put_text(std::string& out, std::string_view text) {
  put_length(out, text.size());
  out += text;
}

// The bytes that put_length writes for `length`.
std::size_t length_size(std::size_t length) {
  std::size_t size = 1;
  for (; length >= 0x80; length >>= 7) {
    ++size;
  }
  return size;
}

// A text costs its length prefix plus its bytes, matching put_text.
std::size_t text_size(std::string_view text) { return length_size(text.size()) + text.size(); }

// The bytes that put_context writes for `context`.
std::size_t packed_size(const Context& context) {
  // Region is counted here but written last by put_context; only the total matters, so the order
  // of the sum is free.
  std::size_t size = text_size(context.provider_id) + text_size(context.id) +
                     text_size(context.display_name) + text_size(context.region);
  size += length_size(context.searchable_fields.size());
  for (const auto& field : context.searchable_fields) {
    size += text_size(field);
  }
  size += length_size(context.tags.size());
  for (const auto& tag : context.tags) {
    size += text_size(tag);
  }
  size += length_size(context.metadata.size());
  for (const auto& [key, value] : context.metadata) {
    size += text_size(key) + text_size(value);
  }
  return size;
}

void put_context(std::string& out, const Context& context) {
  put_text(out, context.provider_id);
  put_text(out, context.id);
  put_text(out, context.display_name);
  put_length(out, context.searchable_fields.size());
  for (const auto& field : context.searchable_fields) {
    put_text(out, field);
  }
  put_length(out, context.tags.size());
  for (const auto& tag : context.tags) {
    put_text(out, tag);
  }
  put_length(out, context.metadata.size());
  for (const auto& [key, value] : context.metadata) {
    put_text(out, key);
    put_text(out, value);
  }
  // Region comes after the metadata; Reader must read it last too.
  put_text(out, context.region);
}

class Reader {
public:
  Reader(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}

  // Inverse of put_length: for the bytes 0xAC 0x02, 0x2C is taken at shift 0 and 2 at shift 7,
  // giving 300; the first byte with a clear high bit ends the value.
  std::size_t length() {
    std::size_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(bytes_[at_++]);
      value |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
  }
  std::string_view text() {
    const std::size_t size = length();
    // The view points into the shared buffer, so it stays valid only while that buffer lives;
    // callers copy it into std::string.
    const std::string_view out = bytes_.substr(at_, size);
    at_ += size;
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(length());
    for (auto& item : out) {
      item = text();
    }
    return out;
  }

private:
  std::string_view bytes_;
  std::size_t at_;
};

} // namespace

// Even the empty list gets a Packed, so size() and the accessors can always dereference packed_.
PackedContexts::PackedContexts() : packed_(std::make_shared<const Packed>()) {}

PackedContexts::PackedContexts(const std::vector<Context>& contexts) {
  Packed packed;
  // Sized exactly once: kept for the daemon's lifetime, never grown.
  std::size_t size = 0;
  for (const auto& context : contexts) {
    size += packed_size(context);
  }
  packed.bytes.reserve(size);
  packed.starts.reserve(contexts.size());
  for (const auto& context : contexts) {
    packed.starts.push_back(packed.bytes.size());
    put_context(packed.bytes, context);
  }
  packed_ = std::make_shared<const Packed>(std::move(packed));
}

// Delegates to the copy of a temporary: a null pointer becomes the empty list, otherwise the
// vector is packed.
PackedContexts::PackedContexts(const std::shared_ptr<const std::vector<Context>>& contexts)
    : PackedContexts(contexts ? PackedContexts(*contexts) : PackedContexts()) {}

Context PackedContexts::operator[](std::size_t index) const {
  // Index must be below size(); starts[index] gives the first byte of that context.
  Reader in(packed_->bytes, packed_->starts[index]);
  Context context;
  context.provider_id = in.text();
  context.id = in.text();
  context.display_name = in.text();
  context.searchable_fields = in.texts();
  context.tags = in.texts();
  for (std::size_t entries = in.length(); entries > 0; --entries) {
    // The key is read into its own variable first because the order in which function arguments
    // are evaluated is unspecified, and the key must be read before the value.
    std::string key(in.text());
    context.metadata.emplace_hint(context.metadata.end(), std::move(key), in.text());
  }
  context.region = in.text();
  return context;
}

// Linear scan that decodes only the provider id and id of each context and unpacks just the first
// match; duplicate ids after it are never seen.
std::optional<Context> PackedContexts::find(std::string_view id) const {
  for (std::size_t i = 0; i < size(); ++i) {
    Reader in(packed_->bytes, packed_->starts[i]);
    in.text(); // provider id
    if (in.text() == id) {
      return (*this)[i];
    }
  }
  return std::nullopt;
}

bool operator==(const PackedContexts& packed, const std::vector<Context>& list) {
  return packed.size() == list.size() && std::equal(list.begin(), list.end(), packed.begin());
}

} // namespace vantor::core
