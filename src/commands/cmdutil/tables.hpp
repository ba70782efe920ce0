// The list tables of `env ls` and `clouds ls`.
#pragma once

#include <string>
#include <vector>

#include "model/backend_model.hpp"

namespace kestro::commands::cmdutil {

// The list tables of `env ls` and `clouds ls`: a "total N" line, one row per
// record in the order received, then an empty line. Values are shown with
// their control characters escaped; column widths are the longest value as
// shown, in bytes, plus 3; padding counts characters.
std::string FormatEnvironments(const std::vector<backend_model::GetEnvironmentsResponse>& list);
std::string FormatClouds(const std::vector<backend_model::GetCloudsResponse>& list);

}  // namespace kestro::commands::cmdutil
