#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/providers/provider.h"

namespace quillmesh::session::providers {

// One adapter for each enabled provider, in catalog order. Immutable, so it needs no lock.
class ProviderTable {
 public:
  struct Entry {
    std::string id;
    std::string label;
    std::unique_ptr<ProviderCompat> adapter;
  };

  ProviderTable(std::span<const syncedProvider> catalog, const shared::net::Dialer& dialer);

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> getAvailableProviderIDs() const;

  // Null when there is no such provider. An adapter lives as long as the table.
  ProviderCompat* find(std::string_view id) const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace quillmesh::session::providers
