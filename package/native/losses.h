#pragma once

// The package's losses, in the argument order users of other libraries expect.
namespace tessaly::additions {}  // namespace tessaly::additions
