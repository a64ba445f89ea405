// Random version-4 UUIDs as 36-character lower-case hyphenated text; the
// task identifiers. Any thread may call it.
#pragma once

#include <string>

namespace velmora {

std::string new_uuid_v4();

}  // namespace velmora
