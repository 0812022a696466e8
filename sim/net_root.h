// The network files of a served root: where the library keeps its network settings, and /proc/net as the
// kernel shows it to the process that reads it (in a network namespace: that namespace's).
#pragma once

namespace quern::sim {

class Board;

void add_network_root(Board& board);

}  // namespace quern::sim
