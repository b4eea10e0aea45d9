// The provider implementations active for one run, keyed by provider id. Filled once at start-up,
// read-only afterwards.
#pragma once

#include "plugin/mod.hpp"

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::plugin {

// A plug-in that breaks the interface contract; the message says how.
class RegistrationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class PluginRegistry {
public:
  // Checks the plug-in against the contract (version, id, uniqueness, shell environment of an
  // endpoint, timings) and adds it under its id. Throws RegistrationError and leaves the
  // registry unchanged when a check fails.
  void register_provider(PluginHandle plugin);

  // The plug-in registered under exactly this id, or null.
  PluginHandle get(std::string_view id) const;
  // Ids in ascending byte order.
  std::vector<std::string> sorted_provider_ids() const;
  // (id, plug-in) pairs in ascending byte order of the id.
  std::vector<std::pair<std::string, PluginHandle>> sorted_providers() const;

  // Remembers the segment colour of a built-in provider that this run leaves out, so that its
  // stored default still shows in its own colour.
  void note_left_out(std::string id, std::string_view segment_color);
  // The segment colour of a provider's contexts: its plug-in's when registered, else the one
  // noted for a provider left out, else the interface's default.
  std::string_view segment_color(std::string_view id) const;

private:
  std::map<std::string, PluginHandle, std::less<>> plugins_;
  std::map<std::string, std::string_view, std::less<>> left_out_colors_;
};

} // namespace vantor::plugin
