// Two readings of the arguments that the platform and blueprint commands
// share: the property map of a blueprint, and a package reference split into
// name and version.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "commands/cmdutil/factory.hpp"
#include "model/errors.hpp"

namespace kestro::commands::cmdutil {

// The property map from a property file and/or a JSON object text.
Result<nlohmann::json> getProperties(Factory& f, const std::string& propsFile, const std::string& propsJSON);
// Splits "name@1.2.3" into name and version (empty when there is none).
void extractPackageAndVersion(const std::string& ref, std::string& name, std::string& version);
// Null when the reference names no version or a well-formed one; else the
// error that says the version after its "@" is not one.
Err checkPackageVersion(const std::string& ref);

}  // namespace kestro::commands::cmdutil
