/*
 * Gives each device the name it is shown under. Devices are grouped by the skeleton of their
 * names; a group of one keeps the plain name, and in a larger group fingerprint tags of one common
 * length are added. Nothing is cached, so looking up a single device works through the whole list
 * too.
 */
#include "core/app/display_names.hpp"

#include <map>
#include <set>

#include "core/skeleton.hpp"

namespace holvane_core::app {
namespace {

constexpr std::string_view kTagSeparator = " \u00B7 ";

// The first of 4, 8, …, 60 at which the group's tags all differ; 64 when none does.
size_t tag_length(const std::vector<const registry::Device*>& group) {
  for (size_t n = 4; n <= 60; n += 4) {
    std::set<std::string> tags;
    for (const registry::Device* d : group) tags.insert(skeleton::fingerprint_tag_of_len(d->fingerprint, n));
    // The set drops repeated tags, so equal sizes mean that all of them differ at this length.
    if (tags.size() == group.size()) return n;
  }
  return 64;
}

}  // namespace

std::unordered_map<registry::DeviceId, std::string> display_names(const std::vector<registry::Device>& devices) {
  std::map<std::string, std::vector<const registry::Device*>> groups;
  for (const registry::Device& d : devices) groups[skeleton::name_skeleton(d.name)].push_back(&d);

  std::unordered_map<registry::DeviceId, std::string> names;
  for (const auto& [skeleton, group] : groups) {
    if (group.size() == 1) {
      names.emplace(group.front()->id, group.front()->name);
      continue;
    }
    const size_t n = tag_length(group);
    for (const registry::Device* d : group) {
      std::string shown = d->name;
      shown += kTagSeparator;
      shown += skeleton::fingerprint_tag_of_len(d->fingerprint, n);
      names.emplace(d->id, std::move(shown));
    }
  }
  return names;
}

std::string display_name(const std::vector<registry::Device>& devices, const registry::Device& device) {
  auto names = display_names(devices);
  auto it = names.find(device.id);
  // names is local to this call, so its text can be moved out.
  return it == names.end() ? device.name : std::move(it->second);
}

}  // namespace holvane_core::app
