#pragma once
// Opens the working folder in the system file manager; runs no command.

namespace kavel::gui {

class WorkspaceOpenAction {};

} // namespace kavel::gui
