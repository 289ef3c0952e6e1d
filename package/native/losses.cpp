#include "package/native/losses.h"
