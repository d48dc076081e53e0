// The file a media URL names: the catalogue index and name it carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// "/media/12/a%20b.avi" (or an absolute URL to it, with or without a query):
// the catalogue index and the decoded name.
bool ParseMediaTarget(std::string_view target, std::size_t& index, std::string& name);
