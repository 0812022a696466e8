#pragma once

namespace quern {
// Closes the expander's descriptors so that the next use opens them again (tests, new roots).
void expander_close();
}  // namespace quern
