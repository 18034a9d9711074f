#pragma once
// Which snapshots of a space a keep policy keeps: the newest Value of them (Count), or those made
// in the last Value * 24 hours (Days); the rest are deleted.

#include <cstdint>

namespace kavel {

enum class DeleteKeepKind { Count = 0, Days = 1 };

struct DeleteKeepPolicy {
    DeleteKeepKind Kind = DeleteKeepKind::Count;
    std::int32_t Value = 0;
    bool operator==(const DeleteKeepPolicy&) const = default;
};

} // namespace kavel
