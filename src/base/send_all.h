// Writing to a connected socket whose peer may leave at any moment: sendAll of base/socket.h.
#pragma once

#include "base/socket.h"
