#include "session/providers/provider_table.h"

namespace quillmesh::session::providers {

ProviderTable::ProviderTable(std::span<const syncedProvider> catalog,
                             const shared::net::Dialer& dialer) {
  for (const syncedProvider& provider : catalog) {
    if (!provider.Enabled()) continue;
    entries_.push_back({provider.ProviderID, provider.Label, newProviderCompat(provider, dialer)});
  }
}

std::vector<std::string> ProviderTable::getAvailableProviderIDs() const {
  std::vector<std::string> ids;
  for (const Entry& entry : entries_) ids.push_back(entry.id);
  return ids;
}

ProviderCompat* ProviderTable::find(std::string_view id) const {
  const auto found = std::ranges::find(entries_, id, &Entry::id);
  return found == entries_.end() ? nullptr : found->adapter.get();
}

}  // namespace quillmesh::session::providers
