#pragma once

#include <string_view>

#include "shared/json.h"

namespace quillmesh::front {

// What `acp.capabilities` answers. It is filled at bootstrap, before any request can read it, and
// never changes afterwards, so it needs no lock.
class CapabilityCatalog {
 public:
  // Lists a single-agent provider with the outcome of its start-up probe.
  void addProvider(std::string_view id, std::string_view label, bool available,
                   std::string_view status);

  shared::Json Get() const;

 private:
  // Null while empty, which is how clients are told that there is none.
  shared::Json providerCatalog_;
  shared::Json providerProbeSummary_;
};

}  // namespace quillmesh::front
