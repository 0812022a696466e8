// The factory reset's recursive delete, for its tests.
#pragma once

namespace quern {

// Removes a file, or a folder and everything in it, never following a link (links, devices and
// the folders holding them stay); each failure is an ERROR line. Nothing for NULL.
void delete_tree(const char* path);

}  // namespace quern
