#pragma once
// The one way the tool reports a failure: a std::runtime_error whose message names the file
// and the cause. Only main catches it.

#include <functional>
#include <string>
#include <string_view>

namespace qf {

// Throws std::runtime_error carrying `message`.
[[noreturn]] void fail(const std::string& message);

// Throws "cannot <action> '<path>': <strerror(err)>", e.g. "cannot read ledger 'demo.qfl': No such file or directory".
[[noreturn]] void fail_errno(std::string_view action, std::string_view path, int err);

// Receives a warning the moment it arises, so that it is seen even when the command fails later.
// Only the front end prints it; an empty Warn drops it.
using Warn = std::function<void(const std::string&)>;

}  // namespace qf
