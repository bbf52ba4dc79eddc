#include "platform/platform.h"

namespace qor::platform {

// A Windows process may hold millions of handles and sockets; there is no lower limit to raise.
Status raiseOpenFileLimit() { return {}; }

}  // namespace qor::platform
