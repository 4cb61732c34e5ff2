// Which operating system's rules a module follows. Tests switch it so the
// macOS and Windows rules run on a Linux machine too; the calls that only
// exist on one system stay behind that system's compile-time guard.
#pragma once

#include <optional>

namespace tamberlow::base {

// Every system that is neither macOS nor Windows follows the Linux rules.
enum class Platform { kLinux, kDarwin, kWin32 };

// The system this program was built for, unless a test set another.
Platform platform();
// nullopt restores the build's own system.
void set_platform_for_test(std::optional<Platform> p);

}  // namespace tamberlow::base
