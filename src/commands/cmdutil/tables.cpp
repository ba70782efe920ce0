#include "commands/cmdutil/tables.hpp"

#include "util/strings.hpp"
#include "util/table.hpp"

namespace kestro::commands::cmdutil {

namespace bm = backend_model;

namespace {

// One row a record: the columns, then the record's mark, unpadded.
template <typename Rec>
std::string FormatTable(const std::vector<Rec>& list, const std::vector<std::string Rec::*>& columns,
                        std::string (*mark)(const Rec&)) {
  std::string out = fmt::format("total {}\n", list.size());
  util::AppendTable(
      out, list.size(), columns.size() + 1,
      [&](size_t row, size_t column, std::string& scratch) -> std::string_view {
        // Measured and printed as shown: escaped, so a name cannot redraw
        // the screen or break its row.
        if (column < columns.size()) return scratch = util::EscapeControls(list[row].*columns[column]);
        return scratch = mark(list[row]);
      },
      util::LastCell::AsIs);
  out += "\n";
  return out;
}

std::string EnvironmentMark(const bm::GetEnvironmentsResponse& e) {
  if (e.IsDefault) return "[DEFAULT]";
  return e.IsActive ? "" : "[INACTIVE]";
}

std::string CloudMark(const bm::GetCloudsResponse& c) { return c.IsActive ? "" : "[INACTIVE]"; }

}  // namespace

std::string FormatEnvironments(const std::vector<bm::GetEnvironmentsResponse>& list) {
  using R = bm::GetEnvironmentsResponse;
  return FormatTable<R>(list, {&R::Id, &R::Name, &R::CloudAccount, &R::Slug}, &EnvironmentMark);
}

std::string FormatClouds(const std::vector<bm::GetCloudsResponse>& list) {
  using R = bm::GetCloudsResponse;
  return FormatTable<R>(list, {&R::Id, &R::CloudAccount, &R::Slug, &R::AssumeRoleArn}, &CloudMark);
}

}  // namespace kestro::commands::cmdutil
