#pragma once
// Runs a step of this process while it can open no further descriptor (the limit of open files
// lowered to the lowest free one), as where the descriptors ran out.

#include <functional>
#include <string>

namespace kavel::test {

// The text of the ResourceExhaustedError that step throws, "no error", "another error: <text>" for
// any other error, or "no limit" when the limit of open files cannot be lowered. The limit is put
// back before it returns. "no limit" too in the build with AddressSanitizer, which has
// UndefinedBehaviorSanitizer beside it: that one tests whether memory can be read through a pipe of
// its own, and with no descriptor left it calls every object whose type it checks one of no type.
std::string TextWithoutDescriptors(const std::function<void()>& step);

} // namespace kavel::test
