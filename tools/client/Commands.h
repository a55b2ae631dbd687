// The client's commands: one command line in, tables, documents or JSON out.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace qel::client {

/// Runs the command line `args` (the program name left out) and answers the exit status: 0 done,
/// 1 a failure (the device's, the network's or the host's, told on `err`), 2 a wrong command line.
/// A set `stop` (Ctrl-C) ends waits and transfers early.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const std::atomic<bool>& stop);

}  // namespace qel::client
