#include "shared/query.h"

#include <boost/url/pct_string_view.hpp>

#include "shared/text.h"

namespace quillmesh::shared {

QueryValues firstQueryValues(std::string_view target) {
  QueryValues values;
  const std::size_t start = target.find('?');
  if (start == std::string_view::npos) return values;
  std::string_view query = target.substr(start + 1);
  query = query.substr(0, query.find('#'));

  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const std::string_view pair : split(query, '&')) {
    if (pair.empty()) continue;
    const std::size_t equals = std::min(pair.find('='), pair.size());
    const auto name = boost::urls::make_pct_string_view(pair.substr(0, equals));
    const auto value =
        boost::urls::make_pct_string_view(pair.substr(std::min(equals + 1, pair.size())));
    if (!name || !value) continue;
    values.try_emplace(name->decode(form), value->decode(form));
  }
  return values;
}

}  // namespace quillmesh::shared
