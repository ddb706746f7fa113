// The catalog's schema as the migration steps that build it. Step N runs on a file at version N
// and ends by setting the version to N + 1, so an interrupted upgrade resumes where it stopped.
// Steps are never edited once released: files in the field were built by them.
#pragma once

#include <span>
#include <string>

namespace oskavel_desktop::catalog::schema {

// Steps 0 to 8, each one batch run inside its own transaction.
std::span<const std::string> migration_steps();

}  // namespace oskavel_desktop::catalog::schema
