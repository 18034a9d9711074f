#pragma once
// Runs a step of this process while it can open no further descriptor (the limit of open files
// lowered to the lowest free one), as where the descriptors ran out.

#include <functional>
#include <string>

namespace kavel::test {

// The text of the ResourceExhaustedError that step throws, "no error", "another error: <text>" for
// any other error, or "no limit" when the limit of open files cannot be lowered. The limit is put
// back before it returns.
std::string TextWithoutDescriptors(const std::function<void()>& step);

} // namespace kavel::test
